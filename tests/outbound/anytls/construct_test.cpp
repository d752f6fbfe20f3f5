/*
 * Turns entry texts into AnyTLS settings and a finished outbound, and compares either the refusal
 * text or the resulting values. `prepare` completes a case's keys into a whole entry and runs
 * `prepare_anytls` on it; `kept` does the same in a context that lets more through and hands back
 * the settings themselves. The first test fixes which fault is told when an entry has two, the
 * next two read the TLS and dialer settings, and the last goes through `build_anytls` to a live
 * object.
 */
#include "outbound/anytls/construct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_context_fixture.hpp"
#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::anytls {
namespace {

using options::block_test::Context;
using entry_test::entry_record;
using entry_test::refusal_of;

// 64 hex digits are 32 bytes, the length of a SHA-256 digest. The fingerprint check accepts it,
// whereas `abcd` is 2 bytes and is refused.
constexpr std::string_view kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kBadEch =
    "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred [L-ECH-DNS-QUERY]; "
    "inline base64 ECHConfigList only)";

// `keys` is pasted between the fixed keys and the closing brace, so it has to include `password`,
// which the entry requires.
base::Result<AnyTlsSettings> prepare(const std::string& keys, const Context& c) {
  return prepare_anytls(entry_record<AnyTlsOption>("{name: a, server: s.example, port: 443, " + keys + "}"), c.ctx);
}

// The settings of an entry whose checks pass once the missing TLS client is
// let through.
AnyTlsSettings kept(const std::string& keys) {
  const Context keep("anytls", true);
  auto got = prepare(keys, keep);
  // The streamed text is evaluated only when the expectation fails, so `error()` is not called on
  // a result that holds settings.
  EXPECT_TRUE(got.has_value()) << keys << ": " << got.error().message();
  // After a refusal, default settings go back to the caller, so its further expectations fail one
  // by one instead of reading an empty result.
  return got ? std::move(*got) : AnyTlsSettings{};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // High half first, then low half: 0x3c gives '3' and then 'c', the order in which digests are
    // usually printed.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// With two faults the earlier step is told; the TLS client comes last but
// for the server name.
TEST(AnyTlsConstruct, ChecksInOrder) {
  struct Case {
    std::string keys;
    std::string error;
  };
  // Read together, the cases give the order: client-fingerprint, client certificate, fingerprint,
  // ECH, server name. The second, for example, has both a certificate pair and a 2-byte
  // fingerprint, and the certificate is the one told.
  const Case cases[] = {
      {"password: p, client-fingerprint: chrome, certificate: /nope.pem, fingerprint: abcd",
       "anytls: client-fingerprint (uTLS ja3) not supported (deferred [L-ANYTLS-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {"password: p, certificate: c.pem, private-key: k.pem, fingerprint: abcd",
       "anytls: outbound not built yet (client certificate)"},
      {"password: p, fingerprint: abcd, ech-opts: {enable: true}",
       "anytls: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"password: p, fingerprint: " + std::string(kPin) + ", ech-opts: {enable: true}", kBadEch},
      {"password: p, ech-opts: {enable: true, config: AAEC}, sni: 'a b'", "anytls: outbound not built yet (ECH)"},
      // A disabled block gives no list: the plain client, which is built.
      {"password: p, ech-opts: {enable: false, config: AAEC}", ""},
      {"password: p, sni: 'a b'", "anytls: invalid SNI/ServerName a b: invalid dns name"},
  };
  // The temporary context lives until the end of the full expression, so it is still there while
  // `refusal_of` looks at the result.
  for (const auto& c : cases) EXPECT_EQ(refusal_of(prepare(c.keys, Context("anytls"))), c.error) << c.keys;
  // The path is refused for where the entry came from, before anything is said about the key
  // having no certificate beside it.
  EXPECT_EQ(refusal_of(prepare("password: p, private-key: ./k.pem", Context("anytls", false, true))),
            "private-key: file paths are not accepted from a downloaded provider");
  // The settings hook changes none of the checks.
  const Context keep("anytls", true);
  EXPECT_EQ(refusal_of(prepare("password: p, sni: 'a b'", keep)),
            "anytls: invalid SNI/ServerName a b: invalid dns name");
  // A null `sni` reads as not written, so the name falls back to the valid `s.example` and the
  // short fingerprint is the fault left to tell.
  EXPECT_EQ(refusal_of(prepare("password: p, sni: ~, fingerprint: abcd", keep)),
            "anytls: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)");
}

TEST(AnyTlsConstruct, TlsClientSettings) {
  const auto plain = kept("password: p");
  // Without `sni` the name comes from `server`.
  EXPECT_EQ(plain.tls.server_name, "s.example");
  EXPECT_TRUE(plain.tls.alpn.empty()) << "no ALPN unless written";
  EXPECT_FALSE(plain.tls.pin.has_value());
  EXPECT_FALSE(plain.tls.ech_config.has_value());
  EXPECT_TRUE(plain.tls.certificate.empty() && plain.tls.private_key.empty());

  const auto full =
      kept("password: p, sni: 192.0.2.1, alpn: [http/1.1], skip-cert-verify: true, fingerprint: " + std::string(kPin) +
           ", certificate: c.pem, private-key: k.pem, ech-opts: {enable: true, config: AAEC}");
  // An IP address is accepted as a server name, though `a b` is refused as a DNS name.
  EXPECT_EQ(full.tls.server_name, "192.0.2.1");
  EXPECT_EQ(full.tls.alpn, std::vector<std::string>{"http/1.1"}) << "no h2 required";
  EXPECT_TRUE(full.tls.skip_cert_verify);
  EXPECT_TRUE(full.tls.pin.has_value());
  EXPECT_EQ(full.tls.certificate, "c.pem");
  EXPECT_EQ(full.tls.private_key, "k.pem");
  // The config is stored decoded: base64 `AAEC` carries 24 bits, which are the bytes 00 01 02.
  EXPECT_EQ(full.tls.ech_config, (base::Bytes{0x00, 0x01, 0x02}));

  // The option keeps a missing list apart from an empty one; in the settings both end up as an
  // empty list.
  EXPECT_TRUE(kept("password: p, alpn: []").tls.alpn.empty());
  EXPECT_EQ(kept("password: p, sni: '2001:db8::1'").tls.server_name, "2001:db8::1");
}

TEST(AnyTlsConstruct, OutboundSettings) {
  const Context keep("anytls", true);
  auto got = prepare_anytls(entry_record<AnyTlsOption>("{name: a, server: '::1', port: 8443, password: pw, udp: true, "
                                                       "tfo: true, interface-name: eth1, routing-mark: 7, "
                                                       "ip-version: ipv4, dialer-proxy: up}"),
                            keep.ctx);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->base.kind, AdapterType::AnyTLS);
  EXPECT_EQ(got->base.name, "a");
  // The IPv6 literal gets brackets here to keep its colons apart from the port, while the TLS
  // server name below stays bare.
  EXPECT_EQ(got->base.addr, "[::1]:8443");
  EXPECT_EQ(got->tls.server_name, "::1");
  EXPECT_TRUE(got->base.udp);
  EXPECT_TRUE(got->base.tfo);
  EXPECT_EQ(got->base.interface, "eth1");
  EXPECT_EQ(got->base.routing_mark, 7U);
  EXPECT_EQ(got->base.dialer_proxy, "up");
  EXPECT_EQ(got->ip_version, constant::DnsPrefer::Ipv4);
  // The digest, checked against sha256sum; the same password gives the same.
  EXPECT_EQ(hex(got->password_sha256), "30c96942605ed3aa4ce1b3fcac496ef268e74660b781a8bd4cd188d47bc45ad9");
  // This entry has another server, port and flags, so equal digests show that only the password
  // goes into the hash.
  EXPECT_EQ(kept("password: pw").password_sha256, got->password_sha256);
  EXPECT_EQ(hex(kept("password: ''").password_sha256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(kept("password: p").base.udp);
}

TEST(AnyTlsConstruct, BuildsTheOutbound) {
  // No let-through here: an entry without ECH or a client certificate has to build in the ordinary
  // context.
  const Context ctx("anytls");
  auto built =
      build_anytls(entry_record<AnyTlsOption>("{name: a, server: s, port: 1, password: p, udp: true}"), ctx.ctx);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // A result can hold a value that is itself a null pointer, so both checks must stop the test
  // before the object is used.
  ASSERT_NE(*built, nullptr);
  EXPECT_EQ((*built)->name(), "a");
  EXPECT_EQ((*built)->addr(), "s:1");
  EXPECT_EQ((*built)->adapter_type(), AdapterType::AnyTLS);
  EXPECT_TRUE((*built)->support_udp());
  EXPECT_TRUE((*built)->support_uot());
  EXPECT_FALSE((*built)->proxy_info().xudp);
  EXPECT_FALSE((*built)->proxy_info().smux);
}

}  // namespace
}  // namespace vexa::outbound::anytls
