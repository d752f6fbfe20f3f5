/*
 * Decodes YAML entry texts into TrustTunnelOption and checks the fields as they stand before any
 * preparation. The first test covers defaults, nulls and decoding errors; the second runs a table
 * in which each row adds keys to a minimal entry and carries its own check of the result. Values
 * that prepare_trusttunnel later refuses, such as quic: true or a negative limit, are still
 * accepted at this stage.
 */
#include "outbound/trusttunnel/option.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::trusttunnel {
namespace {

using entry_test::entry_record;

TEST(TrustTunnelOption, OnlyNameServerAndPortAreRequired) {
  const auto r = entry_record<TrustTunnelOption>("{name: t, server: s.example, port: 443}");
  EXPECT_EQ(r.name, "t");
  EXPECT_EQ(r.server, "s.example");
  EXPECT_EQ(r.port, 443);
  EXPECT_TRUE(r.username.empty() && r.password.empty() && r.sni.empty() && r.fingerprint.empty() &&
              r.certificate.empty() && r.private_key.empty() && r.client_fingerprint.empty());
  EXPECT_FALSE(r.alpn.has_value());
  EXPECT_FALSE(r.ech_opts.has_value());
  EXPECT_FALSE(r.skip_cert_verify || r.udp || r.quic);
  EXPECT_EQ(r.max_connections, 0);
  EXPECT_EQ(r.min_streams, 0);
  EXPECT_EQ(r.max_streams, 0);
  EXPECT_EQ(r.basic, options::BasicOption{});

  // Null counts as written.
  const auto nulls = entry_record<TrustTunnelOption>("{name: ~, server: s, port: ~}");
  // A null satisfies the required-field check and decodes to the empty value of its type, whereas
  // leaving the key out is an error.
  EXPECT_EQ(nulls.name, "");
  EXPECT_EQ(nulls.port, 0);

  // With several required fields absent the first one is reported, so {port: 1} names `name` and
  // not `server`. The tagged key in the duplicate row still counts as ech-opts, even though its
  // value is null.
  const entry_test::EntryError cases[] = {
      {"{port: 1}", "missing field `name`"},
      {"{name: t, port: 1}", "missing field `server`"},
      {"{name: t, server: s}", "missing field `port`"},
      {"[t]", "invalid type: sequence, expected struct TrustTunnelOption"},
      {"{name: t, server: s, port: 1, ech-opts: {}, !t ech-opts: ~}", "duplicate field `ech-opts`"},
      {"{name: t, server: s, port: 1, alpn: h2}", "is not a slice, got 'string'"},
      {"{name: t, server: s, port: 1, max-streams: many}",
       "cannot parse as int: invalid syntax: invalid digit found in string"},
  };
  entry_test::expect_entry_errors<TrustTunnelOption>(cases);
}

TEST(TrustTunnelOption, ValuesAsWritten) {
  struct Case {
    std::string keys;  // after the required ones
    std::function<void(const TrustTunnelOption&)> check;
  };
  // A null alpn is the same as no list, but [] is a list with no items. Quoted digits are read as
  // a number, nonzero integers as true, and an unknown key such as nonsense is ignored.
  const Case cases[] = {
      {"alpn: ~", [](const auto& r) { EXPECT_FALSE(r.alpn.has_value()); }},
      {"alpn: []", [](const auto& r) { EXPECT_EQ(r.alpn, std::vector<std::string>{}); }},
      {"max-streams: '8', max-connections: -3, min-streams: 2",
       [](const auto& r) {
         EXPECT_EQ(r.max_streams, 8);
         EXPECT_EQ(r.max_connections, -3);
         EXPECT_EQ(r.min_streams, 2);
       }},
      {"udp: 1, quic: true, skip-cert-verify: 2",
       [](const auto& r) {
         EXPECT_TRUE(r.udp);
         EXPECT_TRUE(r.quic);
         EXPECT_TRUE(r.skip_cert_verify);
       }},
      {"username: u, password: ~, ech-opts: {enable: true}",
       [](const auto& r) {
         EXPECT_EQ(r.username, "u");
         EXPECT_EQ(r.password, "");
         // The assertion guards the dereference below; on failure it returns from this lambda
         // only, so later rows still run.
         ASSERT_TRUE(r.ech_opts.has_value());
         EXPECT_TRUE(r.ech_opts->enable);
       }},
      {"dialer-proxy: up, nonsense: 1", [](const auto& r) { EXPECT_EQ(r.basic.dialer_proxy, "up"); }},
  };
  for (const auto& c : cases) {
    // The checks do not know which keys they were given, so the trace names the row in a failure.
    SCOPED_TRACE(c.keys);
    c.check(entry_record<TrustTunnelOption>("{name: t, server: s, port: 1, " + c.keys + "}"));
  }
}

}  // namespace
}  // namespace vexa::outbound::trusttunnel
