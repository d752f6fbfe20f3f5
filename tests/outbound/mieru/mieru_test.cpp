// Mieru entries: the record as written, the record's and the profile's
// checks in order, the settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outbound/entry_fixture.hpp"
#include "outbound/mieru/construct.hpp"
#include "outbound/options/build_context_fixture.hpp"
#include "support/hex.hpp"

namespace vexa::outbound::mieru {
namespace {

using options::block_test::Context;

// There is no closing brace, because rows add their keys to it; a row that starts with a brace of
// its own is a whole entry and does not use it.
const std::string kEntry = "{name: a, server: s, transport: TCP, username: u, password: p";

TEST(MieruRecord, ReadsEntries) {
  using Case = entry_test::RecordCase<MieruOption>;
  // Required here means only that the key is written. password: ~ is read as an empty password,
  // and the profile's check in the settings refuses it later. When several keys are missing, the
  // first in the record's order is named: {server: s} lacks four and reports name. The port is
  // range-checked, so 70000 is refused and does not wrap to 4464.
  const Case cases[] = {
      // The port is not required: the constructor wants it or a range.
      {"", [](MieruOption&) {}},
      {"port-range: 1000-2000", [](MieruOption& o) { o.port_range = "1000-2000"; }},
      {"{name: a, server: s, username: u, password: p}", nullptr, "missing field `transport`"},
      {"{name: a, server: s, transport: TCP}", nullptr, "missing field `username`"},
      {"{server: s}", nullptr, "missing field `name`"},
      {"{name: a, server: s, transport: TCP, username: u, password: ~}", [](MieruOption& o) { o.password = ""; }},
      {"{name: a, server: s, transport: 5, username: u, password: p, port: '443', udp: 1}",
       [](MieruOption& o) {
         o.port = 443;
         o.udp = true;
         o.transport = "5";
       }},
      {"Multiplexing: MULTIPLEXING_HIGH, handshake_mode: x, TRAFFIC-PATTERN: t, interface-name: eth0",
       [](MieruOption& o) {
         o.multiplexing = "MULTIPLEXING_HIGH";
         o.handshake_mode = "x";
         o.traffic_pattern = "t";
         o.basic.interface_name = "eth0";
       }},
      {"port: 70000", nullptr, "value out of range for uint16: 70000"},
  };
  entry_test::check_record_cases<MieruOption>(
      kEntry, MieruOption{.name = "a", .server = "s", .transport = "TCP", .username = "u", .password = "p"}, cases);
}

// The defaults lack a port, so a row must bring port or port-range to get past the record's
// checks. The host name is handed in, which keeps the settings the same on whichever machine the
// test runs.
base::Result<MieruSettings> prepare(const std::string& keys, std::string host_name = "box") {
  auto record = entry_test::read_entry<MieruOption>(
      entry_test::entry_over({"name: a", "server: s", "transport: TCP", "username: u", "password: p"}, keys));
  EXPECT_TRUE(record.has_value()) << record.error().message();
  if (!record) return base::fail(base::BaseError::message(record.error().reason()));
  const Context ctx("mieru");
  return prepare_mieru(std::move(*record), ctx.ctx, std::move(host_name));
}

// The record's checks come first, in their order; the profile's after them,
// each inside one wrapper text.
TEST(MieruSettings, RefusesInOrder) {
  // A row with several faults shows which check comes first: a port-range is refused before the
  // unknown transport beside it, and the user name is checked before the password. Port 0 counts
  // as not set. Names are compared exactly, neither trimmed nor folded in case, so ' TCP' and tcp
  // are both refused. UDP is a valid transport for the record and fails only in the profile.
  const entry_test::EntryRefusal cases[] = {
      {"name: '', server: '', port: 0", "name is empty"},
      {"server: '', port: 0", "server is empty"},
      {"port: 0", "either port or port-range must be set"},
      {"port: 8964, port-range: 1-2", "port and port-range cannot be set at the same time"},
      {"port-range: 1-2, transport: nope",
       "port-range (port hopping) is not supported yet [L-MIERU-PORTRANGE-DEFERRED]"},
      {"port: 1, transport: tcp, handshake-mode: nope", "transport must be TCP or UDP, got tcp"},
      {"port: 1, transport: ' TCP'", "transport must be TCP or UDP, got  TCP"},
      {"port: 1, handshake-mode: handshake_no_wait", "invalid handshake mode: handshake_no_wait"},
      {"port: 1, traffic-pattern: x, multiplexing: nope",
       "user-provided traffic-pattern is not supported yet [L-MIERU-USER-TRAFFIC-PATTERN]"},
      {"port: 1, multiplexing: multiplexing_low", "invalid multiplexing level: multiplexing_low"},
      {"port: 1, transport: UDP",
       "mieru client config invalid: [L-MIERU-UDP-DEFERRED] UDP(packet) transport is not supported yet"},
      {"port: 1, username: '', password: ''", "mieru client config invalid: user name is not set"},
      {"port: 1, password: ~", "mieru client config invalid: user password is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto s = prepare(c.entry);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.error);
  }
}

TEST(MieruSettings, ProfileValues) {
  struct Case {
    std::string keys;
    std::uint8_t multiplexing;
    HandshakeMode handshake;
  };
  // No value and MULTIPLEXING_DEFAULT both give level 1, the same as MULTIPLEXING_LOW; only OFF
  // reaches 0. An absent handshake-mode likewise equals HANDSHAKE_DEFAULT.
  const Case cases[] = {
      {"", 1, HandshakeMode::Default},
      {"multiplexing: MULTIPLEXING_DEFAULT, handshake-mode: HANDSHAKE_DEFAULT", 1, HandshakeMode::Default},
      {"multiplexing: MULTIPLEXING_OFF", 0, HandshakeMode::Default},
      {"multiplexing: MULTIPLEXING_LOW, handshake-mode: HANDSHAKE_NO_WAIT", 1, HandshakeMode::NoWait},
      {"multiplexing: MULTIPLEXING_MIDDLE", 2, HandshakeMode::Default},
      {"multiplexing: MULTIPLEXING_HIGH", 3, HandshakeMode::Default},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto s = prepare("port: 8964" + (c.keys.empty() ? "" : ", " + c.keys));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->multiplexing, c.multiplexing);
    EXPECT_EQ(s->handshake, c.handshake);
  }

  const auto s = prepare("server: '2001:db8::1', port: 8964, udp: true, routing-mark: -1, ip-version: ipv6", "host-a");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->base.kind, AdapterType::Mieru);
  EXPECT_EQ(s->base.name, "a");
  EXPECT_EQ(s->base.addr, "[2001:db8::1]:8964");
  EXPECT_TRUE(s->base.udp);
  // The signed mark -1 keeps its 32 bits when it becomes unsigned, which gives 0xFFFFFFFF.
  EXPECT_EQ(s->base.routing_mark, 0xFFFFFFFFu);
  EXPECT_EQ(s->ip_version, constant::DnsPrefer::Ipv6);
  // The endpoint keeps the bare address, while base.addr above has it in brackets with the port.
  EXPECT_EQ(s->endpoints, (std::vector<MieruEndpoint>{{"2001:db8::1", 8964, MieruTransport::Tcp}}));
  EXPECT_EQ(s->mtu, 1400);
  EXPECT_EQ(s->username, "u");
  EXPECT_EQ(s->host_name, "host-a");
  // SHA-256 over the password, one zero byte and the user name.
  const auto want = testing::hex("3fd4316eb6dc7ae66eb3ef021f691c4967ba4ff4314c7f1e2289a9d1b4fbc2e1");
  // std::equal with both ends given also fails on different lengths.
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s->hashed_password.begin(), s->hashed_password.end()));
}

// Through the dispatch: the UDP refusal a user sees, and a right entry
// reaching the type's own temporary refusal.
TEST(MieruEntries, ThroughTheDispatch) {
  // The rows differ only in transport, so the second shows that nothing but UDP stood in the way
  // of the first.
  const entry_test::EntryRefusal cases[] = {
      {"{name: a, type: mieru, server: s, port: 1, transport: UDP, username: u, password: p}",
       "mieru client config invalid: [L-MIERU-UDP-DEFERRED] UDP(packet) transport is not supported yet"},
      {"{name: a, type: mieru, server: s, port: 1, transport: TCP, username: u, password: p}",
       "mieru: outbound not built yet"},
  };
  entry_test::expect_refusals(cases);
}

}  // namespace
}  // namespace vexa::outbound::mieru
