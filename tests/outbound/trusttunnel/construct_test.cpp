/*
 * Runs entries written as short YAML texts through prepare_trusttunnel and compares either the
 * refusal text or the settings that come out. Each text is first decoded into a TrustTunnelOption
 * and then prepared under a build context; prepare hands back the raw result, while kept unwraps a
 * success for tests that look at values. Many rows of the first test break two rules at once, so
 * the text that comes back shows which check runs first. The other tests fix the defaults and
 * conversions of an accepted entry.
 */
#include "outbound/trusttunnel/construct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_context_fixture.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::trusttunnel {
namespace {

using options::block_test::Context;
using entry_test::entry_record;
using entry_test::refusal_of;
using Alpn = std::vector<std::string>;

// With empty `keys` the text ends in ", }", which a YAML flow mapping allows, so the bare entry
// needs no special case.
base::Result<TrustTunnelSettings> prepare(const std::string& keys, const Context& c) {
  return prepare_trusttunnel(entry_record<TrustTunnelOption>("{name: t, server: s.example, port: 443, " + keys + "}"),
                             c.ctx);
}

// A refusal is recorded as a test failure and default settings are returned, so the caller's
// comparison still runs and the remaining rows are still tried. The streamed text is evaluated
// only when the check fails, so error() is not called on a success.
TrustTunnelSettings kept(const std::string& keys) {
  const Context keep("trusttunnel", true);
  auto got = prepare(keys, keep);
  EXPECT_TRUE(got.has_value()) << keys << ": " << got.error().message();
  return got ? std::move(*got) : TrustTunnelSettings{};
}

TEST(TrustTunnelConstruct, ChecksInOrder) {
  struct Case {
    std::string keys;
    std::string error;
  };
  // Neighbouring rows overlap: quic is refused before client-fingerprint, that before certificate,
  // then fingerprint, then ech-opts. Moving a check changes the text a row gets. The fingerprint
  // abcd is four hex digits, hence the 2 bytes in its message, where a SHA-256 digest has 32.
  const Case cases[] = {
      {"quic: true, client-fingerprint: chrome",
       "trusttunnel: quic (h3 carrier) not supported (deferred [L-TRUSTTUNNEL-QUIC]; h2 is default)"},
      {"client-fingerprint: chrome, certificate: c.pem",
       "trusttunnel: client-fingerprint (uTLS ja3) not supported (deferred [L-TRUSTTUNNEL-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {"certificate: c.pem, fingerprint: abcd", "trusttunnel: outbound not built yet (client certificate)"},
      {"fingerprint: abcd, ech-opts: {enable: true}",
       "trusttunnel: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"ech-opts: {enable: true}, alpn: [http/1.1]",
       "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred [L-ECH-DNS-QUERY]; "
       "inline base64 ECHConfigList only)"},
      // The ALPN list is checked before the TLS client is built; h2 exactly.
      {"alpn: [http/1.1], ech-opts: {enable: true, config: AAEC}", "trusttunnel: require alpn h2"},
      {"alpn: [H2]", "trusttunnel: require alpn h2"},
      {"alpn: [http/1.1, h2], ech-opts: {enable: true, config: AAEC}", "trusttunnel: outbound not built yet (ECH)"},
      {"sni: 'a b', max-streams: -1", "trusttunnel: invalid SNI/ServerName a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(prepare(c.keys, Context("trusttunnel"))), c.error) << c.keys;
  EXPECT_EQ(refusal_of(prepare("certificate: /etc/c.pem", Context("trusttunnel", false, true))),
            "certificate: file paths are not accepted from a downloaded provider");
  // Under the settings hook too: the server name, then the pool's numbers.
  const Context keep("trusttunnel", true);
  EXPECT_EQ(refusal_of(prepare("sni: 'a b', max-streams: -1", keep)), "trusttunnel: invalid SNI/ServerName a b");
  // The first number is in range, so the check moves on and names max-streams.
  EXPECT_EQ(refusal_of(prepare("max-connections: 2, max-streams: -1", keep)),
            "trusttunnel: max-streams=-1 out of range");
}

TEST(TrustTunnelConstruct, AlpnServerNameAndAddress) {
  struct Case {
    std::string keys;
    Alpn alpn;
  };
  // An omitted list and an empty one both become h2. A written list that contains h2 keeps its
  // order and its other protocols.
  const Case cases[] = {
      {"", {"h2"}},
      {"alpn: []", {"h2"}},
      {"alpn: [http/1.1, h2]", {"http/1.1", "h2"}},
      {"alpn: [h2, h3]", {"h2", "h3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.keys).tls.alpn, c.alpn) << c.keys;

  const Context keep("trusttunnel", true);
  // An IPv6 literal stays bare as the TLS server name but is bracketed in the dial address, where
  // its colons would run into the one before the port.
  auto v6 =
      prepare_trusttunnel(entry_record<TrustTunnelOption>("{name: t, server: '2001:db8::1', port: 443}"), keep.ctx);
  ASSERT_TRUE(v6.has_value()) << v6.error().message();
  EXPECT_EQ(v6->tls.server_name, "2001:db8::1");
  EXPECT_EQ(v6->base.addr, "[2001:db8::1]:443");
  EXPECT_EQ(kept("sni: front.example").tls.server_name, "front.example");
  EXPECT_EQ(kept("sni: front.example").base.addr, "s.example:443");
}

TEST(TrustTunnelConstruct, PoolLimits) {
  struct Case {
    std::string keys;
    PoolLimits pool;
  };
  // One connection is the fallback only when all three limits are zero, whether omitted or written
  // as 0. With min-streams: 2 alone, max_connections stays 0.
  const Case cases[] = {
      {"", {.max_connections = 1, .min_streams = 0, .max_streams = 0}},
      {"min-streams: 2", {.max_connections = 0, .min_streams = 2, .max_streams = 0}},
      {"max-connections: 4, min-streams: 1, max-streams: 100",
       {.max_connections = 4, .min_streams = 1, .max_streams = 100}},
      {"max-connections: 0, min-streams: 0, max-streams: 0",
       {.max_connections = 1, .min_streams = 0, .max_streams = 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept(c.keys).pool, c.pool) << c.keys;
  const Context keep("trusttunnel", true);
  EXPECT_EQ(refusal_of(prepare("max-connections: -1", keep)), "trusttunnel: max-connections=-1 out of range");
  // The lowest 64-bit integer has to reach the message digit for digit, so it must not be narrowed
  // or negated on the way.
  EXPECT_EQ(refusal_of(prepare("min-streams: -9223372036854775808", keep)),
            "trusttunnel: min-streams=-9223372036854775808 out of range");
}

TEST(TrustTunnelConstruct, AuthorizationIdentitiesAndDialOptions) {
  // Og== is the Base64 form of the single byte ':'.
  EXPECT_EQ(kept("").authorization, "Basic Og==") << "an empty user and password still give ':'";
  const auto s = kept(
      "username: user, password: 'p:ss', udp: true, mptcp: true, routing-mark: -1, "
      "ip-version: ipv6-prefer, skip-cert-verify: true");
  // The credentials are joined as user:p:ss and the colon inside the password is kept. Nine bytes
  // encode to twelve characters without padding.
  EXPECT_EQ(s.authorization, "Basic dXNlcjpwOnNz");
  EXPECT_EQ(s.tcp_identity, "linux pelzan/1.10.0");
  EXPECT_EQ(s.udp_identity, "linux _udp2");
  EXPECT_EQ(s.base.kind, AdapterType::TrustTunnel);
  EXPECT_EQ(s.base.name, "t");
  EXPECT_TRUE(s.base.udp);
  EXPECT_TRUE(s.base.mptcp);
  // The mark is stored as 32 unsigned bits, so -1 wraps to all ones.
  EXPECT_EQ(s.base.routing_mark, 0xFFFFFFFFU);
  EXPECT_EQ(s.ip_version, constant::DnsPrefer::Ipv6Prefer);
  EXPECT_TRUE(s.tls.skip_cert_verify);
  EXPECT_FALSE(kept("").base.udp);
}

}  // namespace
}  // namespace vexa::outbound::trusttunnel
