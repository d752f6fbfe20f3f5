/*
 * Checks how a YAML entry is read into a HysteriaOption, before its values are judged. Good
 * entries go through entry_record and are read field by field; bad ones are paired with the exact
 * error text. Together they fix which keys are required, what a missing key leaves behind and how
 * freely one scalar type is taken for another. Values that the later checks refuse still pass
 * here.
 */
#include "outbound/hysteria/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::hysteria {
namespace {

using entry_test::entry_record;

// Left without braces so that a case can append its own keys before closing the mapping.
const std::string kRequired = "name: h, server: s, port: 443, up: 10, down: 20";

// Missing keys are told in the order name, server, port, up, down, whatever else is present. The
// ports key does not stand in for port, nor up-speed and down-speed for up and down.
TEST(HysteriaOption, FiveRequiredKeysInTheirOrder) {
  const auto r = entry_record<HysteriaOption>("{" + kRequired + "}");
  EXPECT_EQ(r.port, 443);
  // The entry has a bare number, but the rate is kept as text because it may carry a unit; it is
  // turned into a rate later.
  EXPECT_EQ(r.up, "10");
  EXPECT_EQ(r.down, "20");
  EXPECT_TRUE(r.ports.empty() && r.protocol.empty() && r.obfs_protocol.empty() && r.auth.empty() &&
              r.auth_str.empty() && r.obfs.empty() && r.sni.empty() && r.fingerprint.empty() && r.certificate.empty() &&
              r.private_key.empty());
  EXPECT_EQ(r.up_speed + r.down_speed + r.recv_window_conn + r.recv_window + r.hop_interval, 0);
  EXPECT_FALSE(r.skip_cert_verify || r.disable_mtu_discovery || r.fast_open);
  // An optional keeps a key that was left out apart from an empty list or mapping, and the default
  // for alpn depends on that difference.
  EXPECT_FALSE(r.alpn.has_value());
  EXPECT_FALSE(r.ech_opts.has_value());
  EXPECT_EQ(r.basic, options::BasicOption{});

  // The duplicate is found even though one of the two keys carries a tag.
  const entry_test::EntryError cases[] = {
      {"{}", "missing field `name`"},
      {"{name: h, port: 1}", "missing field `server`"},
      {"{name: h, server: s, ports: '1-2', up: 1, down: 1}", "missing field `port`"},
      {"{name: h, server: s, port: 1, up-speed: 10, down-speed: 10}", "missing field `up`"},
      {"{name: h, server: s, port: 1, up: 10, down-speed: 10}", "missing field `down`"},
      {"{" + kRequired + ", recv-window: x}", "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"{" + kRequired + ", ech-opts: [1]}", "invalid type: sequence, expected struct EchOptionsDto"},
      {"{" + kRequired + ", !t protocol: a, protocol: b}", "duplicate field `protocol`"},
  };
  entry_test::expect_entry_errors<HysteriaOption>(cases);
}

TEST(HysteriaOption, ValuesAsWritten) {
  struct Case {
    std::string entry;
    std::function<void(const HysteriaOption&)> check;
  };
  const Case cases[] = {
      // Null satisfies a required key: an empty text, port 0.
      {"{name: h, server: s, port: ~, up: ~, down: ~}",
       [](const auto& r) {
         EXPECT_EQ(r.port, 0);
         EXPECT_EQ(r.up, "");
         EXPECT_EQ(r.down, "");
       }},
      {"{name: h, server: s, port: '443', up: 100, down: 1 Mbps, up-speed: '100'}",
       [](const auto& r) {
         // A quoted number is accepted for a numeric key, here and for up-speed below.
         EXPECT_EQ(r.port, 443);
         EXPECT_EQ(r.up, "100");
         EXPECT_EQ(r.down, "1 Mbps");
         EXPECT_EQ(r.up_speed, 100);
       }},
      {"{" + kRequired + ", protocol: udp, obfs-protocol: faketcp}",
       [](const auto& r) {
         EXPECT_EQ(r.protocol, "udp");
         EXPECT_EQ(r.obfs_protocol, "faketcp");
       }},
      {"{" + kRequired + ", alpn: [], ech-opts: {}}",
       [](const auto& r) {
         // Both keys are present but empty, so each optional holds an empty value and not nothing.
         EXPECT_EQ(r.alpn, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
         EXPECT_EQ(r.ech_opts, std::optional<options::EchOptionsDto>(options::EchOptionsDto{}));
       }},
      {"{" + kRequired + ", Recv_Window_Conn: 7, DISABLE_MTU_DISCOVERY: 1, fast-open: true, hop-interval: -5}",
       [](const auto& r) {
         // Key names match without regard to case, and an underscore counts as a hyphen.
         EXPECT_EQ(r.recv_window_conn, 7);
         EXPECT_TRUE(r.disable_mtu_discovery);
         EXPECT_TRUE(r.fast_open);
         // A negative interval is stored as it is; prepare_hysteria later treats it as no
         // interval.
         EXPECT_EQ(r.hop_interval, -5);
       }},
      {"{" + kRequired + ", tfo: 1, mptcp: true, foo: bar}",
       [](const auto& r) {
         // The number 1 is taken as true, and the unknown key foo is passed over without an error.
         EXPECT_TRUE(r.basic.tfo);
         EXPECT_TRUE(r.basic.mptcp);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    c.check(entry_record<HysteriaOption>(c.entry));
  }
}

}  // namespace
}  // namespace vexa::outbound::hysteria
