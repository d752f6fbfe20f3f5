/*
 * Checks the reading of a YAML entry into a Hysteria2Option, ahead of the checks that judge its
 * values. One table pairs bad entries with their exact error text, and another reads the stored
 * fields of good ones. They show where the reader is lenient, as with quoted numbers, null and the
 * spelling of keys, and where it is strict, as with tags, wrong types and numbers too large for
 * their field.
 */
#include "outbound/hysteria2/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::hysteria2 {
namespace {

using entry_test::entry_record;

// A missing port or rate is not an error at this stage. It is left as zero or an empty text for
// prepare_hysteria2 to judge.
TEST(Hysteria2Option, OnlyNameAndServerAreRequired) {
  const auto r = entry_record<Hysteria2Option>("{name: h, server: s.example}");
  EXPECT_EQ(r.name, "h");
  EXPECT_EQ(r.server, "s.example");
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(r.hop_interval, 0);
  EXPECT_TRUE(r.ports.empty() && r.up.empty() && r.down.empty() && r.password.empty() && r.obfs.empty() &&
              r.obfs_password.empty() && r.sni.empty() && r.fingerprint.empty() && r.certificate.empty() &&
              r.private_key.empty());
  EXPECT_FALSE(r.skip_cert_verify);
  // Empty optionals mean that the key was absent, which the later step needs to know before it
  // applies the "h3" default.
  EXPECT_FALSE(r.alpn.has_value());
  EXPECT_FALSE(r.ech_opts.has_value());
  EXPECT_EQ(r.cwnd, 0);
  EXPECT_EQ(r.udp_mtu, 0);
  EXPECT_EQ(r.initial_stream_receive_window + r.max_stream_receive_window + r.initial_connection_receive_window +
                r.max_connection_receive_window,
            0U);
  EXPECT_EQ(r.basic, options::BasicOption{});

  // A null document reads like an empty mapping, so the first missing field is told. The port is
  // limited to 16 bits while reading, before any check of its use. A quoted "true" is refused for
  // a bool although the number 1 is accepted. A tagged value fails even under an unknown key,
  // whereas an untagged unknown key is ignored in the next test.
  const entry_test::EntryError cases[] = {
      {"{port: 1}", "missing field `name`"},
      {"{name: h, ports: 1-2}", "missing field `server`"},
      {"~", "missing field `name`"},
      {"[h]", "invalid type: sequence, expected struct Hysteria2Option"},
      {"{name: h, server: s, up: 1, !t up: 2}", "duplicate field `up`"},
      {"{name: h, server: s, 5: x}", "invalid type: integer `5`, expected field identifier"},
      {"{name: h, server: s, foo: !t x}", "untagged and internally tagged enums do not support enum input"},
      {"{name: h, server: s, ech-opts: x}", "invalid type: string \"x\", expected struct EchOptionsDto"},
      {"{name: h, server: s, port: 70000}", "value out of range for uint16: 70000"},
      {"{name: h, server: s, hop-interval: ten}", "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"{name: h, server: s, udp-mtu: [1]}", "expected type 'int64', got unconvertible type 'slice'"},
      {"{name: h, server: s, tfo: \"true\"}", "expected type 'bool', got unconvertible type 'string'"},
  };
  entry_test::expect_entry_errors<Hysteria2Option>(cases);
}

TEST(Hysteria2Option, ValuesAsWritten) {
  struct Case {
    // The name and server are put in front by the loop below.
    std::string keys;  // after "name: h, server: s, "
    std::function<void(const Hysteria2Option&)> check;
  };
  const Case cases[] = {
      {"ports: '443,8443-8445'", [](const auto& r) { EXPECT_EQ(r.ports, "443,8443-8445"); }},
      {"up: 100, down: 1.5",
       [](const auto& r) {
         // An integer keeps its digits as text, but an unquoted 1.5 is a float and comes back in
         // exponent form.
         EXPECT_EQ(r.up, "100");
         EXPECT_EQ(r.down, "1.5E+00");
       }},
      {"port: '8443', hop-interval: '30'",
       [](const auto& r) {
         EXPECT_EQ(r.port, 8443);
         EXPECT_EQ(r.hop_interval, 30);
       }},
      {"udp-mtu: -5, cwnd: 0x10",
       [](const auto& r) {
         // A negative number passes here; prepare_hysteria2 replaces it with its default.
         EXPECT_EQ(r.udp_mtu, -5);
         // Hex notation is understood, so 0x10 is 16.
         EXPECT_EQ(r.cwnd, 16);
       }},
      {"alpn: ~, ech-opts: ~",
       [](const auto& r) {
         // Null counts as left out for an optional field, while for a text such as password it
         // gives the empty string.
         EXPECT_FALSE(r.alpn.has_value());
         EXPECT_FALSE(r.ech_opts.has_value());
       }},
      {"alpn: [], ech-opts: {}",
       [](const auto& r) {
         // Unlike null, an empty list or mapping counts as present.
         ASSERT_TRUE(r.alpn.has_value());
         EXPECT_TRUE(r.alpn->empty());
         ASSERT_TRUE(r.ech_opts.has_value());
         EXPECT_EQ(*r.ech_opts, options::EchOptionsDto{});
       }},
      {"Skip_Cert_Verify: 1, OBFS_PASSWORD: p",
       [](const auto& r) {
         // Upper case and underscores match the hyphenated lower-case key names.
         EXPECT_TRUE(r.skip_cert_verify);
         EXPECT_EQ(r.obfs_password, "p");
       }},
      {"password: ~, max-stream-receive-window: -1",
       [](const auto& r) {
         EXPECT_EQ(r.password, "");
         // The field is unsigned, so -1 wraps to 2^64 - 1 and does not fail.
         EXPECT_EQ(r.max_stream_receive_window, 18446744073709551615U);  // the weak reading of -1
       }},
      {"tfo: true, routing-mark: -1, foo: [1], udp: 1",
       [](const auto& r) {
         EXPECT_TRUE(r.basic.tfo);
         // The sign is still kept here; the change to an unsigned mark comes when the settings are
         // made.
         EXPECT_EQ(r.basic.routing_mark, -1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    c.check(entry_record<Hysteria2Option>("{name: h, server: s, " + c.keys + "}"));
  }
  // A null name is a name, the empty one.
  EXPECT_EQ(entry_record<Hysteria2Option>("{name: ~, server: s}").name, "");
}

}  // namespace
}  // namespace vexa::outbound::hysteria2
