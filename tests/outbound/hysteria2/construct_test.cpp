/*
 * Follows a hysteria2 entry from YAML text through prepare_hysteria2 to its settings, or to the
 * exact text of its refusal. The tables cover hop ports and their interval, the order of the
 * checks, the defaults and the values an entry can set. Unlike the hysteria entries, these may
 * leave out the port and the rates, and an unreadable rate does not refuse the entry. The last
 * test calls build_hysteria2 twice, once to its closing error and once with a context that hands
 * the prepared settings back for inspection.
 */
#include "outbound/hysteria2/construct.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "build_context_fixture.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::hysteria2 {
namespace {

using options::block_test::Context;
using entry_test::entry_record;
using entry_test::refusal_of;
using Ports = std::vector<std::uint16_t>;

// 64 hex digits, the 32 bytes of a SHA-256 digest. Its first bytes differ, so a test can tell that
// they were decoded in order.
constexpr std::string_view kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// An entry of `keys` beside a name and a server, through the checks.
base::Result<Hysteria2Settings> prepare(const std::string& keys, const Context& c) {
  // No port is added here, because several cases are about entries without one.
  return prepare_hysteria2(entry_record<Hysteria2Option>("{name: h, server: s.example, " + keys + "}"), c.ctx);
}
base::Result<Hysteria2Settings> prepare(const std::string& keys) { return prepare(keys, Context("hysteria2")); }

// With hop ports a missing interval becomes 30 and a smaller one than 5 is raised to 5, so 3 and
// -7 both give 5 while 10 stays.
TEST(Hysteria2Construct, PortsAndTheirHopInterval) {
  struct Case {
    std::string keys;
    Ports ports;
    std::uint64_t hop_interval;
  };
  // A reversed range is put in order, and brackets around the list are ignored. "*" and a blank
  // text mean no hop ports at all, so the interval then follows the rule without hops.
  const Case cases[] = {
      {"port: 443, ports: '443,8443-8445'", {443, 8443, 8444, 8445}, 30},
      {"port: 443, ports: 8445-8443, hop-interval: 3", {8443, 8444, 8445}, 5},
      {"port: 443, ports: '[443]', hop-interval: 10", {443}, 10},
      {"port: 443, ports: 80, hop-interval: -7", {80}, 5},
      // Without hops the interval is passed on, a negative one as none.
      {"port: 443, hop-interval: 12", {}, 12},
      {"port: 443, ports: '*', hop-interval: -7", {}, 0},
      {"port: 443, ports: '  '", {}, 0},
      // With hops the port is not needed; it still makes the address.
      {"ports: 1000-1001", {1000, 1001}, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto got = prepare(c.keys);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The ranges are expanded before the comparison, so the test depends on the ports covered and
    // not on how the ranges are stored.
    EXPECT_EQ(proto::hysteria::expand_ports(got->ports), c.ports);
    EXPECT_EQ(got->hop_interval, c.hop_interval);
  }
  // With no port in the entry the address ends in 0, which is accepted because the hop ports are
  // there.
  EXPECT_EQ(prepare("ports: 1000-1001")->base.addr, "s.example:0");
}

// The checks run in one order; with two faults the earlier one is told.
TEST(Hysteria2Construct, ChecksInOrder) {
  // The two window refusals end differently, so each has its own full text. The option's value is
  // part of the message.
  const std::string init_stream =
      "hysteria2: initial-stream-receive-window=1 not supported (deferred [L-HYSTERIA2-INITWIN-NOSEAM]; the QUIC "
      "layer has no separate initial window, only a maximum, so ramp-start tuning cannot be honoured and the option "
      "fails closed)";
  const std::string init_connection =
      "hysteria2: initial-connection-receive-window=7 not supported (deferred [L-HYSTERIA2-INITWIN-NOSEAM]; the QUIC "
      "layer has no separate initial window, only a maximum)";
  struct Case {
    std::string keys;
    std::string error;
  };
  // The port texts are judged before the fingerprint, and ECH before it too. The client
  // certificate and the fingerprint come before the initial windows, stream before connection,
  // then obfs and last the port. So "obfs: salamander" without a port reports the missing
  // password, and only with a password does it report the port. The long list has 29 entries, one
  // over the limit of 28. ECH without a config and ECH with one are refused with different texts,
  // and the obfs type is compared with case.
  const Case cases[] = {
      {"port: 443, ports: 1-2-3, fingerprint: abcd",
       "hysteria2: invalid ports 1-2-3: invalid port range segment 1-2-3"},
      // The text as configured, untrimmed, before the inner message.
      {"port: 443, ports: ' +80'", "hysteria2: invalid ports  +80: invalid port value +80"},
      {"ports: '1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29'",
       "hysteria2: invalid ports 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29: too "
       "many ranges, maximum support 28 ranges"},
      {"ports: 70000", "hysteria2: invalid ports 70000: invalid port value 70000"},
      {"ports: 1-2, ech-opts: {enable: true}, fingerprint: abcd",
       "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred [L-ECH-DNS-QUERY]; "
       "inline base64 ECHConfigList only)"},
      {"port: 443, ech-opts: {enable: true, config: AAEC}, fingerprint: abcd",
       "hysteria2: outbound not built yet (ECH)"},
      {"port: 443, fingerprint: abcd, initial-stream-receive-window: 1",
       "hysteria2: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"port: 443, certificate: c.pem, private-key: k.pem, initial-stream-receive-window: 1",
       "hysteria2: outbound not built yet (client certificate)"},
      {"port: 443, initial-stream-receive-window: 1, initial-connection-receive-window: 7", init_stream},
      {"port: 443, initial-connection-receive-window: 7, obfs: nope", init_connection},
      // The password is asked for first, whatever the type.
      {"obfs: salamander", "missing obfs password"},
      {"obfs: xplus", "missing obfs password"},
      {"port: 443, obfs: Salamander, obfs-password: p", "unknown obfs type: Salamander"},
      {"obfs: salamander, obfs-password: p", "invalid port"},
      {"port: 0", "invalid port"},
      {"ports: '*'", "invalid port"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(prepare(c.keys)), c.error) << c.keys;
  // A downloaded entry names no certificate file, even a valid-looking one.
  EXPECT_EQ(refusal_of(prepare("port: 443, certificate: /etc/c.pem", Context("hysteria2", false, true))),
            "certificate: file paths are not accepted from a downloaded provider");
}

// The entry sets the keys shared between outbounds and leaves the QUIC and TLS ones out, so that
// the defaults show.
TEST(Hysteria2Construct, DefaultsOfWhatTheEntryLeftOut) {
  const auto got = prepare(
      "port: 443, password: pw, obfs-password: unused, tfo: true, mptcp: true, "
      "interface-name: eth1, routing-mark: -2, ip-version: ipv6, dialer-proxy: up");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Hysteria2Settings& s = *got;
  EXPECT_EQ(s.base.kind, AdapterType::Hysteria2);
  EXPECT_EQ(s.base.name, "h");
  EXPECT_EQ(s.base.addr, "s.example:443");
  EXPECT_TRUE(s.base.udp);
  // A QUIC dial has no TCP options.
  EXPECT_FALSE(s.base.tfo);
  // The hysteria settings differ here: they drop tfo but keep mptcp.
  EXPECT_FALSE(s.base.mptcp);
  EXPECT_EQ(s.base.interface, "eth1");
  // The mark is read as a signed number and stored as 32 unsigned bits, so -2 becomes 2^32 - 2.
  EXPECT_EQ(s.base.routing_mark, 0xFFFFFFFEU);
  EXPECT_EQ(s.base.dialer_proxy, "up");
  EXPECT_EQ(s.ip_version, constant::DnsPrefer::Ipv6);
  EXPECT_EQ(s.server, "s.example");
  EXPECT_EQ(s.password, "pw");
  EXPECT_FALSE(s.salamander_password.has_value()) << "no obfuscation without `obfs`";
  // Zero stands for no configured rate. Here the rates may be left out, while a hysteria entry
  // must give them.
  EXPECT_EQ(s.up, 0U);
  EXPECT_EQ(s.down, 0U);
  // Without sni the server's name is used, and without alpn the list holds just "h3".
  EXPECT_EQ(s.tls.server_name, "s.example");
  EXPECT_EQ(s.tls.alpn, std::vector<std::string>{"h3"});
  EXPECT_FALSE(s.tls.skip_cert_verify);
  EXPECT_FALSE(s.tls.pin.has_value());
  EXPECT_FALSE(s.tls.ech_config.has_value());
  EXPECT_EQ(s.udp_mtu, 1197U);
  // The defaults are 8 MiB for a stream and 20 MiB for the connection.
  EXPECT_EQ(s.max_stream_receive_window, 8388608U);
  EXPECT_EQ(s.max_connection_receive_window, 20971520U);
}

TEST(Hysteria2Construct, ValuesTheEntryGives) {
  struct Case {
    std::string keys;
    std::function<void(const Hysteria2Settings&)> check;
  };
  // A disabled ECH block is not decoded, so its broken config does no harm. An udp-mtu is taken up
  // to 4294967295, the largest 32-bit value; one more, or a negative number, falls back to 1197
  // without a refusal.
  const Case cases[] = {
      {"up: 100, down: 1 GBps",
       [](const auto& s) {
         // A bare 100 means megabits, so 100 * 1000000 / 8 = 12500000 bytes per second. The
         // capital B in GBps counts bytes, so 1 GBps is not divided by 8.
         EXPECT_EQ(s.up, 12500000U);
         EXPECT_EQ(s.down, 1000000000U);
       }},
      {"up: fast, down: 100 kbps",
       [](const auto& s) {  // unreadable rates are no rates, not refusals
         // prepare_hysteria refuses both of these texts, so the two outbounds cannot share one
         // rule for bad rates.
         EXPECT_EQ(s.up, 0U);
         EXPECT_EQ(s.down, 0U);
       }},
      {"obfs: salamander, obfs-password: secret",
       [](const auto& s) { EXPECT_EQ(s.salamander_password, std::optional<std::string>("secret")); }},
      {"sni: tls.example, alpn: [], skip-cert-verify: true",
       [](const auto& s) {
         EXPECT_EQ(s.tls.server_name, "tls.example");
         // The empty list replaces the "h3" default and does not fall back to it.
         EXPECT_TRUE(s.tls.alpn.empty());
         EXPECT_TRUE(s.tls.skip_cert_verify);
       }},
      {"fingerprint: '" + std::string(kPin) + "'",
       [](const auto& s) {
         // This stops the lambda before an empty pin is read; the loop around it still goes on to
         // the next case.
         ASSERT_TRUE(s.tls.pin.has_value());
         EXPECT_EQ((*s.tls.pin)[1], 0x11);
       }},
      {"ech-opts: {enable: false, config: '%%%'}", [](const auto& s) { EXPECT_FALSE(s.tls.ech_config.has_value()); }},
      {"udp-mtu: 1400", [](const auto& s) { EXPECT_EQ(s.udp_mtu, 1400U); }},
      {"udp-mtu: 4294967295", [](const auto& s) { EXPECT_EQ(s.udp_mtu, 4294967295U); }},
      {"udp-mtu: 4294967296", [](const auto& s) { EXPECT_EQ(s.udp_mtu, 1197U); }},
      {"udp-mtu: -5", [](const auto& s) { EXPECT_EQ(s.udp_mtu, 1197U); }},
      {"max-stream-receive-window: 1, max-connection-receive-window: 2",
       [](const auto& s) {
         // Even tiny windows are kept as given, with no lower bound applied.
         EXPECT_EQ(s.max_stream_receive_window, 1U);
         EXPECT_EQ(s.max_connection_receive_window, 2U);
       }},
      {"cwnd: -3", [](const auto&) {}},  // read, and of no use to this outbound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const auto got = prepare("port: 443, " + c.keys);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    c.check(*got);
  }
  const auto v6 = prepare_hysteria2(entry_record<Hysteria2Option>("{name: h, server: '::1', port: 8443}"),
                                    Context("hysteria2").ctx);
  ASSERT_TRUE(v6.has_value());
  // An IPv6 literal gets brackets in the address, where the colon before the port would otherwise
  // be ambiguous, but not in the TLS server name.
  EXPECT_EQ(v6->base.addr, "[::1]:8443");
  EXPECT_EQ(v6->tls.server_name, "::1");
}

TEST(Hysteria2Construct, EndsWithItsOwnStubOrTheKeptSettings) {
  const auto option = entry_record<Hysteria2Option>("{name: h, server: s, port: 443, up: 10}");
  EXPECT_EQ(refusal_of(build_hysteria2(option, Context("hysteria2").ctx)), "hysteria2: outbound not built yet");

  // With the second argument set, the build hands its settings to the hook and succeeds. It also
  // lets through the client certificate and ECH, which the plain context refuses.
  Context keep("hysteria2", true);
  std::shared_ptr<const void> kept;
  // The hook runs during the build and takes over the shared pointer, so the settings live on
  // after the build returns.
  keep.keep_hook = [&](std::shared_ptr<const void> s) { kept = std::move(s); };
  const auto built =
      build_hysteria2(entry_record<Hysteria2Option>(
                          "{name: h, server: s, ports: 5-6, certificate: c, ech-opts: {enable: 1, config: AA==}}"),
                      keep.ctx);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_NE(kept, nullptr);
  // The pointer has lost its type, so the cast is right only because build_hysteria2 was the one
  // that filled it. The null check above must come first.
  const auto& s = *static_cast<const Hysteria2Settings*>(kept.get());
  EXPECT_EQ(proto::hysteria::expand_ports(s.ports), (Ports{5, 6}));
  EXPECT_EQ(s.tls.certificate, "c");
  // "AA==" is base64 for a single zero byte, so a config of length one is expected and not an
  // empty one.
  EXPECT_EQ(s.tls.ech_config, base::Bytes{0});
}

}  // namespace
}  // namespace vexa::outbound::hysteria2
