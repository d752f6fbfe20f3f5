// The vmess constructor: its refusals in their order, the steps this build
// lacks, the settings it hands the outbound, and the global client
// fingerprint, each through the dispatch as a configuration reaches it.
#include "outbound/vmess/construct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::vmess {
namespace {

using entry_test::dispatch_outcome;

const std::string kServer =
    "type: vmess, name: v, server: vmess.example, port: 443, uuid: b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes, unpadded base64url
const std::string kReality = "reality-opts: {public-key: " + kKey + ", short-id: 0a1b}";

// An entry with its required keys, alterId 0 unless `keys` spell it again
// (the later spelling wins).
std::string entry(const std::string& keys) { return "{" + kServer + ", alterId: 0, " + keys + "}"; }

// The settings the constructor prepares from an entry of `keys` (the steps
// this build lacks let pass), under the configuration's global client
// fingerprint `global`.
std::expected<std::shared_ptr<const VmessSettings>, std::string> kept(const std::string& keys,
                                                                      std::string_view global = {}) {
  auto record = config::decode_option<VmessOption>(vexa::testing::yaml(entry(keys)));
  if (!record) return std::unexpected(record.error().reason());
  const options::OutboundDeps deps;
  const options::KeepUnbuilt hook = [](std::shared_ptr<const void>) {};
  const options::BuildContext ctx{.type_text = "vmess",
                                  .dialer = nullptr,
                                  .deps = deps,
                                  .global_client_fingerprint = global,
                                  .downloaded = false,
                                  .keep_unbuilt = &hook};
  auto settings = prepare_vmess(std::move(*record), ctx, [](std::string) {});
  if (!settings) return std::unexpected(settings.error().message());
  return std::make_shared<const VmessSettings>(std::move(*settings));
}

// The user's checks, as `vexa -f` prints them after "proxy 0: ".
TEST(VmessEntry, ChecksAUserRuns) {
  EXPECT_EQ(dispatch_outcome("{" + kServer + ", alterId: 1, cipher: auto}"),
            "vmess: alterId=1 (legacy non-AEAD MD5 path) not supported (must be 0) (deferred [L-VMESS-ALTERID])");
  EXPECT_EQ(dispatch_outcome("{type: vmess, name: v, server: s, port: 1, uuid: u, alter_id: 0, cipher: auto}"),
            "missing field `alterid`");
  EXPECT_EQ(dispatch_outcome(entry("cipher: AUTO")), "built");
  EXPECT_EQ(dispatch_outcome(entry("cipher: auto, http-opts: {}")),
            "vmess: http-opts not supported (deferred [L-VMESS-NETWORK])");
}

// An entry holding one fault of every check reports them one at a time,
// each mended in turn, in the constructor's order.
TEST(VmessChecks, EachRefusalInItsOrder) {
  const entry_test::Fault faults[] = {
      {"AlterId: -1", "",
       "vmess: alterId=-1 (legacy non-AEAD MD5 path) not supported (must be 0) (deferred [L-VMESS-ALTERID])"},
      {"global-padding: true", "", "vmess: global-padding not supported (deferred [L-VMESS-GLOBALPADDING])"},
      {"authenticated-length: 1", "", "vmess: authenticated-length not supported (deferred [L-VMESS-AUTHLEN])"},
      {"network: WS", "network: h2",
       "vmess: network=WS not supported (only ''/'tcp'/'ws'/'grpc'/'h2'; http deferred [L-VMESS-NETWORK])"},
      {"h2-opts: {host: []}", "h2-opts: {host: [h.example]}",
       "vmess: network=h2 requires non-empty h2-opts.host (a host is drawn at random from the list for each "
       "connection, and an empty list has none to draw; [L-H2-EMPTY-HOST-REJECT])"},
      {"http-opts: {}", "", "vmess: http-opts not supported (deferred [L-VMESS-NETWORK])"},
      {"packet-encoding: packet", "",
       "vmess: packet-addr (sing packetaddr UDP encoding) not supported (deferred [L-VMESS-PACKETADDR])"},
      // REALITY off: a key is needed before the short id counts.
      {"reality-opts: {public-key: " + kKey + "=}", "reality-opts: {public-key: '', short-id: xyz}",
       "reality-opts: invalid REALITY public key (base64url RawURLEncoding, 32 bytes required)"},
      // Without `enable` the list is not read, broken or not.
      {"ech-opts: {enable: true}", "ech-opts: {enable: false, config: '%%'}",
       "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred [L-ECH-DNS-QUERY]; "
       "inline base64 ECHConfigList only)"},
      {"client-fingerprint: chrome", "",
       "vmess: client-fingerprint (uTLS ja3) not supported (deferred [L-VMESS-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {"cipher: AES-128-CFB", "cipher: Zero",
       "vmess: cipher=aes-128-cfb (legacy CFB) not supported (deferred [L-VMESS-LEGACY-CFB])"},
      {"fingerprint: abcd", "",
       "vmess: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
  };
  entry_test::check_faults_in_order(entry, "tls: true", faults, "built");
}

// What passes the checks and is built, and where an entry stops while a
// facility it needs (REALITY, ECH, a client certificate, the gRPC carrier)
// is not built yet.
TEST(VmessChecks, WhatPassesAndWhereItStops) {
  struct Case {
    std::string keys;
    std::string outcome;
  };
  const std::string built = "built";
  const Case cases[] = {
      {"cipher: auto, network: ''", built},
      {"cipher: auto, network: tcp", built},
      {"cipher: auto, network: ws", built},
      {"cipher: auto, network: grpc", "vmess: outbound not built yet"},
      {"cipher: auto, network: xhttp",
       "vmess: network=xhttp not supported (only ''/'tcp'/'ws'/'grpc'/'h2'; http deferred [L-VMESS-NETWORK])"},
      {"cipher: auto, network: http",
       "vmess: network=http not supported (only ''/'tcp'/'ws'/'grpc'/'h2'; http deferred [L-VMESS-NETWORK])"},
      {"cipher: auto, network: h2",
       "vmess: network=h2 requires non-empty h2-opts.host (a host is drawn at random from the list for each "
       "connection, and an empty list has none to draw; [L-H2-EMPTY-HOST-REJECT])"},
      {"cipher: auto, network: ws, http-opts: {path: [/]}",
       "vmess: http-opts not supported (deferred [L-VMESS-NETWORK])"},
      // xudp takes the place of a packetaddr request; other encodings mean nothing.
      {"cipher: auto, packet-encoding: packetaddr, xudp: true", built},
      {"cipher: auto, packet-encoding: xudp, packet-addr: true", built},
      {"cipher: auto, packet-addr: true",
       "vmess: packet-addr (sing packetaddr UDP encoding) not supported (deferred [L-VMESS-PACKETADDR])"},
      {"cipher: auto, packet-encoding: none", built},
      {"cipher: auto, packet-encoding: PacketAddr", built},
      {"cipher: '', tls: true", "vmess: unsupported security type: "},
      {"cipher: Nope", "vmess: unsupported security type: nope"},
      {"cipher: ~", "vmess: unsupported security type: "},
      // Without TLS the TLS keys are not looked at, but REALITY is still
      // checked, and then unused.
      {"cipher: none, fingerprint: abcd, certificate: /no/such.pem", built},
      {"cipher: none, reality-opts: {public-key: x}",
       "reality-opts: invalid REALITY public key (base64url RawURLEncoding, 32 bytes required)"},
      {"cipher: none, " + kReality + ", client-fingerprint: chrome", built},
      {"cipher: none, tls: true", "built"},
      {"cipher: none, tls: true, " + kReality, "vmess: outbound not built yet (REALITY)"},
      {"cipher: none, tls: true, ech-opts: {enable: true, config: AQID}", "vmess: outbound not built yet (ECH)"},
      {"cipher: none, tls: true, certificate: c.pem, private-key: k.pem",
       "vmess: outbound not built yet (client certificate)"},
      {"cipher: none, tls: true, network: grpc", "vmess: outbound not built yet"},
      {"cipher: none, tls: true, " + kReality + ", client-fingerprint: chrome",
       "vmess: outbound not built yet (REALITY)"},
      {"cipher: none, tls: true, reality-opts: {public-key: ''}, client-fingerprint: chrome",
       "vmess: client-fingerprint (uTLS ja3) not supported (deferred [L-VMESS-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_outcome(entry(c.keys)), c.outcome) << c.keys;
}

// A downloaded entry names no local file: refused where TLS first reads the
// key, never read without TLS; an inline PEM passes on.
TEST(VmessChecks, DownloadedEntriesNameNoFiles) {
  const hub::ParseProxyOptions downloaded{.downloaded = true};
  EXPECT_EQ(dispatch_outcome(entry("cipher: auto, tls: true, certificate: /etc/ssl/c.pem"), downloaded),
            "certificate: file paths are not accepted from a downloaded provider");
  EXPECT_EQ(dispatch_outcome(entry("cipher: auto, tls: true, private-key: k.pem"), downloaded),
            "private-key: file paths are not accepted from a downloaded provider");
  EXPECT_EQ(dispatch_outcome(entry("cipher: auto, certificate: /etc/ssl/c.pem"), downloaded), "built");
  EXPECT_EQ(dispatch_outcome(entry("cipher: auto, tls: true, certificate: '-----BEGIN CERTIFICATE-----'"), downloaded),
            "vmess: outbound not built yet (client certificate)");
}

TEST(VmessSettings, SecurityKindFromTheCipherInAnyCase) {
  const std::pair<std::string, VmessSecurity> cases[] = {
      {"aes-128-gcm", VmessSecurity::Aes128Gcm},
      {"AES-128-GCM", VmessSecurity::Aes128Gcm},
      {"chacha20-poly1305", VmessSecurity::Chacha20Poly1305},
      {"Auto", VmessSecurity::Chacha20Poly1305},
      {"none", VmessSecurity::None},
      {"ZERO", VmessSecurity::None},
  };
  for (const auto& [cipher, kind] : cases) {
    const auto s = kept("cipher: " + cipher);
    ASSERT_TRUE(s.has_value()) << cipher << ": " << s.error();
    EXPECT_EQ((*s)->security, kind) << cipher;
  }
}

TEST(VmessSettings, CarriesTheEntry) {
  const std::string text =
      "{type: vmess, name: v, server: '::1', port: 8443, uuid: not-a-uuid, alterId: 0, cipher: none, udp: 1,"
      " packet-encoding: xudp, routing-mark: 5, interface-name: wan}";
  const auto s = entry_test::prepare_entry<VmessOption, VmessSettings>(text, "vmess", &prepare_vmess);
  ASSERT_TRUE(s.settings.has_value()) << s.settings.error();
  EXPECT_EQ(s.settings->uuid, "not-a-uuid");
  EXPECT_TRUE(s.settings->xudp);
  EXPECT_EQ(s.settings->tls, nullptr);
  EXPECT_TRUE(s.settings->carrier == nullptr);
  // The outbound built from it answers from the same settings.
  const options::OutboundDeps deps;
  const auto built = hub::parse_proxy(vexa::testing::yaml(text), {}, deps);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const auto& outbound = **built;
  EXPECT_EQ(outbound.name(), "v");
  EXPECT_EQ(outbound.addr(), "[::1]:8443");
  EXPECT_EQ(outbound.adapter_type(), AdapterType::Vmess);
  EXPECT_TRUE(outbound.support_udp());
  const auto info = outbound.proxy_info();
  EXPECT_EQ(info.routing_mark, 5u);
  EXPECT_EQ(info.interface, "wan");
  EXPECT_FALSE(info.xudp);  // whatever the entry says
}

// The server name and ALPN list each carrier gives the TLS client.
TEST(VmessSettings, ServerNameAndAlpnByCarrier) {
  struct Case {
    std::string keys;
    std::string server_name;
    std::vector<std::string> alpn;
  };
  const Case cases[] = {
      {"", "vmess.example", {}},
      {"alpn: []", "vmess.example", {}},
      {"alpn: [h2, 'http/1.1'], servername: s.example", "s.example", {"h2", "http/1.1"}},
      // A WebSocket carrier's Host header names the server, an empty one
      // too, unless `servername` does; the ALPN list is fixed.
      {"network: ws, alpn: [h2], ws-opts: {headers: {HOST: w.example}}", "w.example", {"http/1.1"}},
      {"network: ws, ws-opts: {headers: {Host: w.example}}, servername: s.example", "s.example", {"http/1.1"}},
      {"network: ws", "vmess.example", {"http/1.1"}},
      {"network: tcp, ws-opts: {headers: {Host: w.example}}", "vmess.example", {}},
      {"network: h2, alpn: ['http/1.1'], h2-opts: {host: [h.example]}", "vmess.example", {"h2"}},
      {"network: grpc, alpn: ['http/1.1']", "vmess.example", {"h2"}},
      {"servername: 192.0.2.1", "192.0.2.1", {}},
  };
  for (const auto& c : cases) {
    const auto s = kept("cipher: auto, tls: true" + (c.keys.empty() ? "" : ", " + c.keys));
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    ASSERT_NE((*s)->tls, nullptr) << c.keys;
    EXPECT_EQ((*s)->tls->server_name, c.server_name) << c.keys;
    EXPECT_EQ((*s)->tls->alpn, c.alpn) << c.keys;
  }
  // An empty Host header is the server name all the same, and no name at all.
  EXPECT_EQ(kept("cipher: auto, tls: true, network: ws, ws-opts: {headers: {host: ''}}").error(),
            "vmess: invalid SNI/ServerName : invalid dns name");
  EXPECT_EQ(kept("cipher: auto, tls: true, servername: 'a b'").error(),
            "vmess: invalid SNI/ServerName a b: invalid dns name");
}

TEST(VmessSettings, Carriers) {
  const auto ws = kept("cipher: auto, network: ws, ws-opts: {path: /p, headers: {Host: w.example}}");
  ASSERT_TRUE(ws.has_value()) << ws.error();
  const auto* ws_settings = std::get_if<options::WsTransportSettings>((*ws)->carrier.get());
  ASSERT_NE(ws_settings, nullptr);
  EXPECT_EQ(ws_settings->host, "vmess.example");
  EXPECT_EQ(ws_settings->options.path, "/p");
  EXPECT_EQ(ws_settings->options.headers.at("host"), "w.example");

  const auto bare_ws = kept("cipher: auto, network: ws");
  ASSERT_TRUE(bare_ws.has_value());
  EXPECT_TRUE(std::get<options::WsTransportSettings>(*(*bare_ws)->carrier).options == options::WsOptionsDto{});

  const auto h2 = kept("cipher: auto, network: h2, h2-opts: {host: [a.example, b.example], path: /x}");
  ASSERT_TRUE(h2.has_value()) << h2.error();
  EXPECT_TRUE(std::get<options::Http2OptionsDto>(*(*h2)->carrier) ==
              (options::Http2OptionsDto{.host = {"a.example", "b.example"}, .path = "/x"}));

  struct Gun {
    std::string keys;
    options::GunDial dial;
    options::GunPoolLimits limits;
  };
  const Gun guns[] = {
      // No block: one connection, no service name; the pool's requests name
      // the server's address. REALITY counts even where TLS is off.
      {"", {.addr = "vmess.example:443", .host = "vmess.example:443"}, {.max_connections = 1}},
      {kReality, {.addr = "vmess.example:443", .host = "vmess.example:443", .reality = true}, {.max_connections = 1}},
      {"tls: true, servername: s.example, grpc-opts: {max-streams: 4}",
       {.addr = "vmess.example:443", .tls = true, .server_name = "s.example", .host = "s.example"},
       {.max_streams = 4}},
      {"servername: s.example", {.addr = "vmess.example:443", .host = "s.example"}, {.max_connections = 1}},
  };
  for (const auto& g : guns) {
    const auto s = kept("cipher: auto, network: grpc" + (g.keys.empty() ? "" : ", " + g.keys));
    ASSERT_TRUE(s.has_value()) << g.keys << ": " << s.error();
    const auto* gun = std::get_if<options::GunTransportSettings>((*s)->carrier.get());
    ASSERT_NE(gun, nullptr) << g.keys;
    EXPECT_EQ(gun->connector.dial.addr, g.dial.addr) << g.keys;
    EXPECT_EQ(gun->connector.dial.tls, g.dial.tls) << g.keys;
    EXPECT_EQ(gun->connector.dial.server_name, g.dial.server_name) << g.keys;
    EXPECT_EQ(gun->connector.dial.host, g.dial.host) << g.keys;
    EXPECT_EQ(gun->connector.dial.reality, g.dial.reality) << g.keys;
    EXPECT_EQ(gun->limits, g.limits) << g.keys;
  }
}

// Under REALITY the pin, the client certificate and the ECH list are
// dropped, each with a warning naming the proxy, in that order.
TEST(VmessSettings, RealityDropsWhatItDoesNotUse) {
  const auto got = entry_test::prepare_entry<VmessOption, VmessSettings>(
      entry("cipher: auto, tls: true, " + kReality +
            ", client-fingerprint: chrome, ech-opts: {enable: true, config: AQID},"
            " certificate: c.pem, private-key: k.pem,"
            " fingerprint: '00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'"),
      "vmess", &prepare_vmess);
  ASSERT_TRUE(got.settings.has_value()) << got.settings.error();
  ASSERT_EQ(got.warnings.size(), 3u);
  EXPECT_TRUE(got.warnings[0].starts_with("vmess v: fingerprint (ca cert-pin) ignored under REALITY"))
      << got.warnings[0];
  EXPECT_TRUE(got.warnings[1].starts_with("vmess v: certificate/private-key (mTLS) ignored under REALITY"))
      << got.warnings[1];
  EXPECT_TRUE(got.warnings[2].starts_with("vmess v: ech-opts ignored under REALITY")) << got.warnings[2];
  const auto& tls = *got.settings->tls;
  EXPECT_FALSE(tls.pin.has_value());
  EXPECT_FALSE(tls.ech_config.has_value());
  ASSERT_TRUE(tls.reality.has_value());
  EXPECT_EQ(tls.reality->public_key[0], 1);
  EXPECT_EQ(tls.client_fingerprint, "chrome");
}

// The configuration's client fingerprint fills only an empty one of an
// entry whose REALITY key is set: anywhere else it would be refused.
TEST(VmessGlobalClientFingerprint, FillsOnlyWhereRealityApplies) {
  const entry_test::FingerprintCase cases[] = {
      {kReality, "chrome", "vmess: outbound not built yet (REALITY)"},
      {kReality + ", client-fingerprint: firefox", "firefox", "vmess: outbound not built yet (REALITY)"},
      {"reality-opts: {public-key: '', short-id: 0a}", "", "built"},
      {"", "", "built"},
  };
  const hub::ParseProxyOptions global{.global_client_fingerprint = "chrome"};
  for (const auto& c : cases) {
    const std::string keys = "cipher: auto, tls: true" + (c.keys.empty() ? "" : ", " + c.keys);
    const auto s = kept(keys, "chrome");
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    EXPECT_EQ((*s)->tls ? (*s)->tls->client_fingerprint : "no TLS", c.kept_fingerprint) << c.keys;
    EXPECT_EQ(dispatch_outcome(entry(keys), global), c.outcome) << c.keys;
  }
  // Without TLS the filled fingerprint meets no refusal either.
  EXPECT_EQ(dispatch_outcome(entry("cipher: auto, " + kReality), {.global_client_fingerprint = "chrome"}), "built");
}

}  // namespace
}  // namespace vexa::outbound::vmess
