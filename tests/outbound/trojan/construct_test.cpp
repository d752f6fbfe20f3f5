// The trojan constructor: its refusals in their order, the steps this build
// lacks, the settings it hands the outbound, and the global client
// fingerprint, each through the dispatch as a configuration reaches it.
#include "outbound/trojan/construct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "outbound/entry_fixture.hpp"
#include "outbound/trojan/password.hpp"
#include "support/hex.hpp"

namespace vexa::outbound::trojan {
namespace {

using entry_test::dispatch_outcome;
namespace ss = proto::shadowsocks;

// Feeds trojan entries, written as one-line YAML, down two paths: dispatch, which gives one
// outcome text, and the preparing step, which gives the settings an outbound is made from. entry()
// supplies the required keys and each test splices in the keys it is about; kept() returns the
// settings or the text that refused them. An entry can yield settings and still be stopped by
// dispatch, as one with REALITY is, so the check tests compare texts while the settings tests read
// fields.
const std::string kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes, unpadded base64url
// Must stay below kKey: strings at namespace scope are initialised in the order they are defined
// in a source file, and this one copies kKey.
const std::string kReality = "reality-opts: {public-key: " + kKey + "}";
// 64 hex digits, so 32 bytes, the length a SHA-256 pin has to have.
const std::string kPin = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The keys are pasted into a YAML flow mapping as they are, so values with blanks or special
// characters need their own quotes. Empty keys add no comma.
std::string entry(const std::string& keys) {
  return "{type: trojan, name: t, server: trojan.example, port: 443, password: secret" +
         (keys.empty() ? "" : ", " + keys) + "}";
}

// Gives the prepared settings, or the refusal as text in the error. It also succeeds for REALITY
// entries, which dispatch would stop.
std::expected<std::shared_ptr<const TrojanSettings>, std::string> kept(const std::string& keys,
                                                                       hub::ParseProxyOptions options = {}) {
  return entry_test::kept_settings<TrojanSettings>(entry(keys), std::move(options));
}

// The method goes into the text verbatim, so the caller passes it with its quotes and escapes
// already in place, as in "\"none\"".
std::string cipher_gap(std::string_view quoted_method) {
  return "trojan ss-opts: cipher method " + std::string(quoted_method) +
         " not supported (vexa ss-cipher primitives cover aes-128-gcm/aes-256-gcm/chacha20-ietf-poly1305 + "
         "stream(aes-*-cfb/ctr, chacha20{,-ietf}, xchacha20, rc4-md5) + dummy; aes-192-gcm/CCM/chacha8/xchacha are "
         "systemic ss-cipher-set gaps shared with ss/ssr adapters [L-TROJAN-SSCIPHER-METHOD])";
}

// Follows "trojan: network=" and the value as the entry spelled it; the checks do not change its
// case or trim it.
const std::string kNetworkRefused = " not supported (only ''/'tcp'/'ws'/'grpc'; 'gun' alias deferred [L-TROJAN-GRPC])";

// The user's checks, as `vexa -f` prints them after "proxy 0: ".
TEST(TrojanEntry, ChecksAUserRuns) {
  EXPECT_EQ(dispatch_outcome(entry("network: gun")), "trojan: network=gun" + kNetworkRefused);
  // The text abcd is valid hex but makes only 2 bytes, so it is refused for its length and not for
  // its digits.
  EXPECT_EQ(dispatch_outcome(entry("fingerprint: abcd")),
            "trojan: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)");
}

// An entry holding one fault of every check reports them one at a time,
// each mended in turn, in the constructor's order.
TEST(TrojanChecks, EachRefusalInItsOrder) {
  // Each row holds the faulty keys, the mended keys and the refusal expected while the fault
  // stands. Two mends leave a bad value in place: the short id abc passes once the public key is
  // empty, and the ECH text 'AQ ID' passes once enable is false, so neither is looked at unless
  // its block is in use. The ss-opts fault has both no password and an uncovered method, which
  // shows that the password is checked first.
  const entry_test::Fault faults[] = {
      {"network: h2", "network: ws", "trojan: network=h2" + kNetworkRefused},
      {"reality-opts: {public-key: " + kKey + ", short-id: abc}", "reality-opts: {public-key: '', short-id: abc}",
       "reality-opts: invalid REALITY short id (hex, max 8 bytes)"},
      {"ech-opts: {enable: true, config: 'AQ ID'}", "ech-opts: {enable: false, config: 'AQ ID'}",
       "ech-opts: base64 decode config failed: DecodeError(2)"},
      {"ss-opts: {enabled: true, method: aes-192-gcm}",
       "ss-opts: {enabled: true, method: chacha20-ietf-poly1305, password: p}", "trojan ss-opts: empty password"},
      {"client-fingerprint: chrome", "",
       "trojan: client-fingerprint (uTLS ja3) not supported (deferred [L-TROJAN-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {"certificate: c.pem", "", "trojan: outbound not built yet (client certificate)"},
      {"fingerprint: chrome", "",
       "trojan: unexpected error: `fingerprint` is used for TLS certificate pinning. If you need to specify the "
       "browser fingerprint, use `client-fingerprint`"},
  };
  // With the last fault mended the entry has to come out as "built", so no check outside the table
  // may refuse it.
  entry_test::check_faults_in_order(&entry, "udp: true", faults, "built");
}

// What passes the checks, and where an entry then stops while a facility
// it needs, or the outbound itself, is not built yet.
TEST(TrojanChecks, WhatPassesAndWhereItStops) {
  struct Case {
    std::string keys;
    std::string outcome;
  };
  const std::string built = "built";
  // Network names are matched exactly: GRPC and ' ws' are refused. Cipher methods are lower-cased
  // first, so AES-256-GCM passes and AES-192-GCM is reported as "aes-192-gcm". A set REALITY key
  // makes client-fingerprint acceptable and is reported ahead of ECH. With an empty public key the
  // block counts for nothing: the short id zz goes unnoticed and client-fingerprint is refused
  // again.
  const Case cases[] = {
      {"", built},
      {"network: ''", built},
      {"network: tcp, tls: false", built},  // no such key: TLS all the same
      {"network: ws", built},
      {"network: grpc", built},
      {"network: GRPC", "trojan: network=GRPC" + kNetworkRefused},
      {"network: xhttp", "trojan: network=xhttp" + kNetworkRefused},
      {"network: ' ws'", "trojan: network= ws" + kNetworkRefused},
      // The layer is looked at only when enabled.
      {"ss-opts: {enabled: false, method: nope}", built},
      {"ss-opts: {enabled: true, password: p}", built},
      {"ss-opts: {enabled: true, password: p, method: AES-256-GCM}", built},
      {"ss-opts: {enabled: true, password: p, method: 2022-blake3-chacha20-poly1305}", built},
      {"ss-opts: {enabled: true, password: p, method: AES-192-GCM}", cipher_gap("\"aes-192-gcm\"")},
      {"ss-opts: {enabled: true, password: p, method: none}", cipher_gap("\"none\"")},
      {"ss-opts: {enabled: true, password: p, method: \"a\\\"b\\tc\"}", cipher_gap("\"a\\\"b\\tc\"")},
      {"ss-opts: {enabled: true, password: p, method: aes-192-cfb}", built},
      {"ss-opts: {enabled: true, password: p, method: Dummy}", built},
      {"ss-opts: {enabled: true, method: aes-192-gcm}", "trojan ss-opts: empty password"},
      {kReality, "trojan: outbound not built yet (REALITY)"},
      {kReality + ", client-fingerprint: chrome, ech-opts: {enable: true, config: AQID}",
       "trojan: outbound not built yet (REALITY)"},
      {"ech-opts: {enable: true, config: AQID}", "trojan: outbound not built yet (ECH)"},
      {"reality-opts: {public-key: '', short-id: zz}, client-fingerprint: chrome",
       "trojan: client-fingerprint (uTLS ja3) not supported (deferred [L-TROJAN-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {"fingerprint: " + kPin, built},
      {"kcp: {enable: true}", built},
  };
  // The keys are printed on a failure, since the rows share one assertion and the outcome alone
  // may not tell them apart.
  for (const auto& c : cases) EXPECT_EQ(dispatch_outcome(entry(c.keys)), c.outcome) << c.keys;
}

TEST(TrojanChecks, DownloadedEntriesNameNoFiles) {
  const hub::ParseProxyOptions downloaded{.downloaded = true};
  // The same path is given to a local entry below, which gets past this check, so it is the
  // downloaded flag that decides.
  EXPECT_EQ(dispatch_outcome(entry("private-key: /etc/ssl/k.pem"), downloaded),
            "private-key: file paths are not accepted from a downloaded provider");
  // Text that begins as PEM is taken as the certificate itself and not as a path, so it passes the
  // file check and stops later, at the client certificate step.
  EXPECT_EQ(dispatch_outcome(entry("certificate: '-----BEGIN CERTIFICATE-----'"), downloaded),
            "trojan: outbound not built yet (client certificate)");
  EXPECT_EQ(dispatch_outcome(entry("private-key: /etc/ssl/k.pem")),
            "trojan: outbound not built yet (client certificate)");
}

TEST(TrojanPassword, Sha224InLowerCaseHex) {
  // The digest of no bytes at all: 28 bytes give 56 digits, the fixed width of the password field
  // on the wire.
  EXPECT_EQ(hex_sha224(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(hex_sha224("abc"), "235324c792efa172032a768b1460757474b12e22f8fd6aaf1ed3782b");
  EXPECT_EQ(hex_sha224("p\xc3\xa4sswo\xcc\x88rd"), hex_sha224("p\xc3\xa4sswo\xcc\x88rd"));
  // The password is hashed as its UTF-8 bytes; here the two accented letters take two bytes each,
  // c3 a4 and c3 b6.
  EXPECT_EQ(hex_sha224("p\xc3\xa4ssw\xc3\xb6rd"), "1fa1dc9715a45491364693be5cfc25e1e8478204b8b4ef6deee9d3b3");
}

TEST(TrojanSettings, CarriesTheEntry) {
  // An IPv6 server shows the two forms its address takes: bracketed in the dial address, where a
  // port follows, and bare as the TLS server name. The value udp: 1 also shows that an integer is
  // read as a bool.
  const auto s = entry_test::kept_settings<TrojanSettings>(
      "{type: trojan, name: t, server: '2001:db8::1', port: 8443, password: abc, udp: 1, routing-mark: 7}");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ((*s)->base.name, "t");
  EXPECT_EQ((*s)->base.addr, "[2001:db8::1]:8443");
  EXPECT_EQ((*s)->password_hash, "235324c792efa172032a768b1460757474b12e22f8fd6aaf1ed3782b");
  EXPECT_TRUE((*s)->base.udp);
  EXPECT_EQ((*s)->tls.server_name, "2001:db8::1");
  // With no network, ss-opts or kcp key the three optional parts stay null, and null is how the
  // settings say that a part is not in use.
  EXPECT_TRUE((*s)->carrier == nullptr);
  EXPECT_TRUE((*s)->shadowsocks == nullptr);
  EXPECT_EQ((*s)->kcp, nullptr);
  EXPECT_EQ((*s)->base.routing_mark, 7);
  EXPECT_NE((*s)->base.dialer, nullptr);
  // Stops the test here on null, because the next line dereferences the pointer.
  ASSERT_NE((*s)->rand, nullptr);
  EXPECT_EQ((*s)->rand->debug(), "SystemRand");
}

TEST(TrojanSettings, ShadowsocksLayer) {
  struct Case {
    std::string block;
    std::optional<ShadowsocksLayer> want;  // none: no layer
  };
  // The keys of "secret" by MD5 as openssl's key derivation gives them: 24
  // bytes, and 32 that begin with the same 24.
  const std::string key24 = "5ebe2294ecd0e0f08eab7690d2a6ee6926ae5cc854e36b6b";
  const std::string key32 = key24 + "dfca366848dea6bb";
  // A missing method means aes-128-gcm, and names are kept in lower case. The AEAD form stores the
  // password and a key length, 16 or 32, and leaves derivation for later; the stream form stores
  // the derived key itself, 24 bytes for aes-192-cfb and 32 for chacha20, with its IV length. For
  // dummy the key and IV length stay at their defaults.
  const Case cases[] = {
      {"{enabled: false, password: p, method: aes-256-gcm}", std::nullopt},
      {"{enabled: true, password: secret}",
       ShadowsocksAead{.method = "aes-128-gcm", .password = "secret", .key_len = 16}},
      {"{enabled: true, password: p, method: AES-256-GCM}",
       ShadowsocksAead{.method = "aes-256-gcm", .password = "p", .key_len = 32}},
      {"{enabled: true, password: p, method: chacha20-ietf-poly1305}",
       ShadowsocksAead{.method = "chacha20-ietf-poly1305", .password = "p", .key_len = 32}},
      {"{enabled: true, password: p, method: 2022-BLAKE3-aes-128-gcm}",
       ShadowsocksAead{.method = "2022-blake3-aes-128-gcm", .password = "p", .key_len = 16}},
      {"{enabled: true, password: secret, method: aes-192-cfb}",
       ShadowsocksStream{.kind = ss::StreamCipherKind::Aes192Cfb, .key = vexa::testing::hex(key24), .iv_len = 16}},
      {"{enabled: true, password: secret, method: CHACHA20}",
       ShadowsocksStream{.kind = ss::StreamCipherKind::ChaCha20, .key = vexa::testing::hex(key32), .iv_len = 8}},
      {"{enabled: true, password: p, method: dummy}", ShadowsocksStream{.kind = ss::StreamCipherKind::Dummy}},
  };
  for (const auto& c : cases) {
    const auto s = kept("ss-opts: " + c.block);
    ASSERT_TRUE(s.has_value()) << c.block << ": " << s.error();
    const auto& layer = (*s)->shadowsocks;
    // Covers both directions: a layer that is present must be wanted and equal, and a layer that
    // is absent must not be wanted. Comparing only when one is present would let a lost layer
    // pass.
    EXPECT_TRUE(layer ? c.want && *layer == *c.want : !c.want) << c.block;
  }
}

// The server name and ALPN list each carrier gives the TLS client, and the
// host texts of the WebSocket requests and the gRPC pool.
TEST(TrojanSettings, ServerNameAlpnAndCarriers) {
  struct Case {
    std::string keys;
    std::string server_name;
    std::vector<std::string> alpn;
  };
  // A missing alpn key gives the defaults, while an empty list is kept as empty. The WebSocket
  // default is http/1.1 alone, and a list in the entry replaces it. For gRPC the entry's list is
  // overridden with h2. The WebSocket Host header leaves the TLS server name as it was.
  const Case cases[] = {
      {"", "trojan.example", {"h2", "http/1.1"}},
      {"alpn: []", "trojan.example", {}},
      {"alpn: [h3], sni: s.example", "s.example", {"h3"}},
      {"network: ws", "trojan.example", {"http/1.1"}},
      {"network: ws, alpn: [h2]", "trojan.example", {"h2"}},
      {"network: ws, ws-opts: {headers: {Host: w.example}}", "trojan.example", {"http/1.1"}},
      {"network: grpc, alpn: ['http/1.1']", "trojan.example", {"h2"}},
  };
  for (const auto& c : cases) {
    const auto s = kept(c.keys);
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    EXPECT_EQ((*s)->tls.server_name, c.server_name) << c.keys;
    EXPECT_EQ((*s)->tls.alpn, c.alpn) << c.keys;
  }
  // A blank cannot stand in a DNS name, so preparing the entry fails here, before any handshake
  // could.
  EXPECT_EQ(kept("sni: 'a b'").error(), "trojan: invalid SNI/ServerName a b: invalid dns name");

  const auto ws = kept("network: ws, sni: s.example, ws-opts: {path: /p}");
  ASSERT_TRUE(ws.has_value()) << ws.error();
  // std::get throws if the carrier holds another transport, so this line also checks that ws chose
  // the WebSocket one. With no Host header the request host comes from sni, and without sni from
  // the server.
  const auto& ws_settings = std::get<options::WsTransportSettings>(*(*ws)->carrier);
  EXPECT_EQ(ws_settings.host, "s.example");
  EXPECT_EQ(ws_settings.options.path, "/p");
  const auto bare_ws = kept("network: ws");
  ASSERT_TRUE(bare_ws.has_value());
  EXPECT_EQ(std::get<options::WsTransportSettings>(*(*bare_ws)->carrier).host, "trojan.example");

  // Only the first element names the tuple type; the braced ones after it take their type from it.
  for (const auto& [keys, host, reality] : {std::tuple<std::string, std::string, bool>{"", "trojan.example", false},
                                            {"sni: s.example", "s.example", false},
                                            {kReality + ", client-fingerprint: chrome", "trojan.example", true}}) {
    // For the first row the text ends in a comma before the closing brace, which YAML allows in a
    // flow mapping.
    const auto s = kept("network: grpc, grpc-opts: {grpc-service-name: svc, ping-interval: 5}, " + keys);
    ASSERT_TRUE(s.has_value()) << keys << ": " << s.error();
    const auto& gun = std::get<options::GunTransportSettings>(*(*s)->carrier);
    // The pool dials the server and port of the entry even when sni is set; sni changes only the
    // server name and the host.
    EXPECT_EQ(gun.connector.dial.addr, "trojan.example:443") << keys;
    EXPECT_TRUE(gun.connector.dial.tls) << keys;
    EXPECT_EQ(gun.connector.dial.server_name, host) << keys;
    EXPECT_EQ(gun.connector.dial.host, host) << keys;
    EXPECT_EQ(gun.connector.dial.reality, reality) << keys;
    EXPECT_EQ(gun.connector.service_name, "svc") << keys;
    EXPECT_EQ(gun.connector.ping_interval, 5) << keys;
    // The entry gives no pool limits, and the pool then keeps to a single connection.
    EXPECT_EQ(gun.limits, options::GunPoolLimits{.max_connections = 1}) << keys;
  }
}

TEST(TrojanSettings, KcpTakesTheEntryPortAndNoEmptyKey) {
  // An empty block is enough to get KCP settings; enable is not needed for that. The port falls
  // back to the entry's 443, and the missing key stays unset and does not become an empty string.
  const auto plain = kept("kcp: {}");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  ASSERT_NE((*plain)->kcp, nullptr);
  EXPECT_EQ((*plain)->kcp->port, 443);
  EXPECT_FALSE((*plain)->kcp->key.has_value());
  const auto own = kept("kcp: {enable: true, port: 29900, key: k, mtu: '1350'}");
  ASSERT_TRUE(own.has_value()) << own.error();
  ASSERT_NE((*own)->kcp, nullptr);
  // The braces sit inside parentheses because the preprocessor would otherwise split the macro's
  // argument at their commas. The quoted mtu '1350' arrives as the number 1350.
  EXPECT_EQ(*(*own)->kcp, (options::KcpSettings{.enable = true, .port = 29900, .key = "k", .mtu = 1350}));
}

// Under REALITY the client certificate, the pin and the ECH list are
// dropped, each with a warning naming the proxy, in that order.
TEST(TrojanSettings, RealityDropsWhatItDoesNotUse) {
  // Calls the preparing step through the fixture that also collects warnings, which kept() does
  // not return.
  const auto got = entry_test::prepare_entry<TrojanOption, TrojanSettings>(
      entry(kReality +
            ", client-fingerprint: chrome, ech-opts: {enable: true, config: AQID}, certificate: c.pem,"
            " fingerprint: " +
            kPin),
      "trojan", &prepare_trojan);
  ASSERT_TRUE(got.settings.has_value()) << got.settings.error();
  // Has to stop the test on a mismatch, as the lines below index the warnings 0 to 2.
  ASSERT_EQ(got.warnings.size(), 3u);
  EXPECT_TRUE(got.warnings[0].starts_with("trojan t: certificate/private-key (mTLS) ignored under REALITY"))
      << got.warnings[0];
  EXPECT_TRUE(got.warnings[1].starts_with("trojan t: fingerprint (ca cert-pin) ignored under REALITY"))
      << got.warnings[1];
  EXPECT_TRUE(got.warnings[2].starts_with("trojan t: ech-opts ignored under REALITY")) << got.warnings[2];
  EXPECT_FALSE(got.settings->tls.pin.has_value());
  EXPECT_FALSE(got.settings->tls.ech_config.has_value());
  // The client fingerprint is the one TLS extra that survives here, since REALITY uses it.
  EXPECT_EQ(got.settings->tls.client_fingerprint, "chrome");
}

// The configuration's client fingerprint fills only an empty one of an
// entry whose REALITY key is set: anywhere else it would be refused.
TEST(TrojanGlobalClientFingerprint, FillsOnlyWhereRealityApplies) {
  // Each row gives the keys, the client fingerprint expected in the settings and the dispatch
  // outcome. An entry's own safari is not overwritten by chrome. The row with an empty public key
  // stays without one and is built; had chrome been filled in, the entry would be refused for
  // client-fingerprint.
  const entry_test::FingerprintCase cases[] = {
      {kReality, "chrome", "trojan: outbound not built yet (REALITY)"},
      {kReality + ", client-fingerprint: safari", "safari", "trojan: outbound not built yet (REALITY)"},
      {"reality-opts: {public-key: ''}", "", "built"},
      {"ech-opts: {enable: true, config: AQID}", "", "trojan: outbound not built yet (ECH)"},
      {"", "", "built"},
  };
  entry_test::check_global_fingerprint<TrojanSettings>(
      &entry, cases, [](const TrojanSettings& s) { return s.tls.client_fingerprint; });
}

}  // namespace
}  // namespace vexa::outbound::trojan
