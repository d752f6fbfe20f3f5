/*
 * Checks how a YAML-style entry turns into a `TuicOption`. Each input is a flow mapping handed to
 * `entry_record`, which gives back the record to compare, or to `expect_entry_errors`, which pairs
 * a bad entry with its error text. The first test fixes the required keys, the defaults and the
 * refusals; the second fixes how accepted values are converted. The cases share no state, so their
 * order is free.
 */
#include "outbound/tuic/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::tuic {
namespace {

using entry_test::entry_record;

TEST(TuicOption, NameServerAndPortAreRequired) {
  const auto r = entry_record<TuicOption>("{name: t, server: s, port: 443}");
  EXPECT_EQ(r.port, 443);
  EXPECT_TRUE(r.token.empty() && r.uuid.empty() && r.password.empty() && r.ip.empty() && r.udp_relay_mode.empty() &&
              r.congestion_controller.empty() && r.fingerprint.empty() && r.certificate.empty() &&
              r.private_key.empty() && r.sni.empty());
  EXPECT_EQ(r.heartbeat_interval + r.request_timeout + r.max_udp_relay_packet_size + r.max_open_streams + r.cwnd +
                r.recv_window_conn + r.recv_window + r.max_datagram_frame_size + r.udp_over_stream_version,
            0);
  EXPECT_FALSE(r.reduce_rtt || r.disable_sni || r.fast_open || r.skip_cert_verify || r.disable_mtu_discovery ||
               r.udp_over_stream);
  EXPECT_FALSE(r.alpn.has_value());
  EXPECT_FALSE(r.ech_opts.has_value());
  EXPECT_EQ(r.basic, options::BasicOption{});

  // With several required keys absent, one is reported: `{name: t}` lacks both server and port,
  // yet the error names server. The tagged `!t cwnd` still counts as the same key as the plain
  // `cwnd`, hence the duplicate.
  const entry_test::EntryError cases[] = {
      {"{name: t}", "missing field `server`"},
      {"{name: t, server: s, uuid: u}", "missing field `port`"},
      {"{server: s, port: 1}", "missing field `name`"},
      {"{name: t, server: s, port: 1, heartbeat-interval: ten}",
       "cannot parse as int: invalid syntax: invalid digit found in string"},
      {"{name: t, server: s, port: 1, alpn: h3}", "is not a slice, got 'string'"},
      {"{name: t, server: s, port: 1, !t cwnd: 1, cwnd: 2}", "duplicate field `cwnd`"},
      {"5", "invalid type: integer `5`, expected struct TuicOption"},
  };
  entry_test::expect_entry_errors<TuicOption>(cases);
}

TEST(TuicOption, ValuesAsWritten) {
  struct Case {
    std::string keys;  // after "name: t, server: s, port: 1, "
    std::function<void(const TuicOption&)> check;
  };
  const Case cases[] = {
      {"heartbeat-interval: '10000', max-open-streams: -4",
       [](const auto& r) {
         // A quoted number is still accepted for an integer field.
         EXPECT_EQ(r.heartbeat_interval, 10000);
         EXPECT_EQ(r.max_open_streams, -4);
       }},
      {"cwnd: ~, fast-open: ~, uuid: ~, alpn: ~",
       [](const auto& r) {
         // An explicit null acts like an absent key: `alpn` stays disengaged and is not an empty
         // list.
         EXPECT_EQ(r.cwnd, 0);
         EXPECT_FALSE(r.fast_open);
         EXPECT_EQ(r.uuid, "");
         EXPECT_FALSE(r.alpn.has_value());
       }},
      {"Udp_Relay_Mode: quic, SKIP_CERT_VERIFY: true, udp-over-stream-version: 2",
       [](const auto& r) {
         // Letter case and underscores in place of hyphens don't stop a key from reaching its
         // field.
         EXPECT_EQ(r.udp_relay_mode, "quic");
         EXPECT_TRUE(r.skip_cert_verify);
         EXPECT_EQ(r.udp_over_stream_version, 2);
       }},
      // Keys of other records go where the unknown ones go.
      {"udp: [1], network: {a: b}, interface-name: eth0",
       [](const auto& r) {
         EXPECT_EQ(r.basic.interface_name, "eth0");
         EXPECT_FALSE(r.udp_over_stream);
       }},
      {"token: 123, password: 4.5, ip: 10.0.0.1",
       [](const auto& r) {
         EXPECT_EQ(r.token, "123");
         // An unquoted float is rewritten in exponent form, so 4.5 loses its spelling while the
         // integer 123 keeps it.
         EXPECT_EQ(r.password, "4.5E+00");
         EXPECT_EQ(r.ip, "10.0.0.1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // `keys` is spliced in before the closing brace, so it must be bare `key: value` pairs.
    c.check(entry_record<TuicOption>("{name: t, server: s, port: 1, " + c.keys + "}"));
  }
}

}  // namespace
}  // namespace vexa::outbound::tuic
