// The vless constructor: its refusals in their order, the steps this build
// lacks, the settings it hands the outbound (the XHTTP carrier's two sides
// among them), and the global client fingerprint, each through the
// dispatch as a configuration reaches it.
#include "outbound/vless/construct.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "outbound/entry_fixture.hpp"

namespace vexa::outbound::vless {
namespace {

using entry_test::dispatch_outcome;

// Feeds small YAML entries to the vless constructor and compares the outcome: the word for a built
// outbound, the exact refusal, or the settings prepared for it. Most checks are tables of keys
// that entry() appends to one valid base entry. dispatch_outcome follows the whole route and so
// also stops at facilities not built yet, while kept() captures the settings before that point.
// prepare_entry calls prepare_vless directly where the warnings matter as well.
const std::string kServer = "type: vless, name: v, server: vless.example, port: 443, uuid: u-1";
const std::string kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";  // 32 bytes, unpadded base64url
// Strings at namespace scope are initialized in order of definition, so kKey has to stay above
// this one and kEncryption, which both copy it.
const std::string kReality = "reality-opts: {public-key: " + kKey + ", short-id: 0a1b}";
// 64 hex digits, the 32 bytes of a SHA-256 digest. The tables use abcd, only 2 bytes, where a pin
// has to be refused for its length.
const std::string kPin = "'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'";
const std::string kBuilt = "built";
const std::string kEncryption = "mlkem768x25519plus.native.0rtt." + kKey;

// Leaves out the separator when there are no keys, so the flow mapping stays well formed: "tls:
// true" gives "{type: vless, ..., uuid: u-1, tls: true}". The keys are pasted in as YAML, so a
// nested block must close its own braces.
std::string entry(const std::string& keys) { return "{" + kServer + (keys.empty() ? "" : ", " + keys) + "}"; }

// The settings a whole entry leaves with the keep-unbuilt hook, as a value.
std::expected<VlessSettings, std::string> kept_entry(std::string_view text, hub::ParseProxyOptions options = {}) {
  auto s = entry_test::kept_settings<VlessSettings>(text, std::move(options));
  if (!s) return std::unexpected(std::move(s.error()));
  // The first star opens the expected and the second the kept pointer; the settings are returned
  // by value, so a test can hold them on their own.
  return **s;
}

// Use this for keys on top of the base entry, and kept_entry when a base key such as server or
// port has to differ.
std::expected<VlessSettings, std::string> kept(const std::string& keys, hub::ParseProxyOptions options = {}) {
  return kept_entry(entry(keys), std::move(options));
}

// The entry must have chosen network xhttp: std::get throws on any other transport. The reference
// points into the shared object, so it holds only while some copy of the settings does.
const VlessXhttpSettings& xhttp_of(const VlessSettings& s) {
  return *std::get<std::shared_ptr<const VlessXhttpSettings>>(s.transport);
}
const XhttpSettings& main_side(const VlessSettings& s) { return xhttp_of(s).main; }
// Dereferences the optional without a check, so call it only for an entry that has a
// download-settings block.
const XhttpDownloadSettings& download_side(const VlessSettings& s) { return *xhttp_of(s).download; }

// Vision without TLS, the same refusal that the tables below meet again in combination with a
// network.
TEST(VlessEntry, ChecksAUserRuns) {
  EXPECT_EQ(dispatch_outcome(entry("flow: xtls-rprx-vision")),
            "vless: flow=xtls-rprx-vision requires tls=true (Vision needs a raw TLS/REALITY carrier; "
            "[L-VLESS-VISION-TCP-TLS-ONLY])");
}

// Two faults in one entry: the one the constructor meets first is the one
// reported.
TEST(VlessChecks, TheEarlierOfTwoFaultsIsReported) {
  // The keys of a row and the single message expected for them, compared in full.
  struct Case {
    std::string keys;
    std::string error;
  };
  const std::string h2_refusal =
      "vless: network=h2 requires non-empty h2-opts.host (a host is drawn at random from the list for each "
      "connection, and an empty list has none to draw; [L-H2-EMPTY-HOST-REJECT])";
  // Shared by two rows, as a malformed key draws the same message from the main block and from the
  // download block.
  const std::string reality_refusal =
      "reality-opts: invalid REALITY public key (base64url RawURLEncoding, 32 bytes required)";
  // Mode names are case sensitive: "Auto" is refused although "auto" is accepted.
  const std::string mode_refusal = "vless: xhttp mode Auto not supported (only ''/auto/stream-one/packet-up/stream-up)";
  const std::string ech_refusal =
      "ech-opts: enable=true with empty config (DNS HTTPS-record query) not supported (deferred [L-ECH-DNS-QUERY]; "
      "inline base64 ECHConfigList only)";
  const std::string fingerprint_refusal =
      "vless: client-fingerprint (uTLS ja3) not supported (deferred [L-VLESS-UTLS]; silent drop = "
      "wire-fingerprint fork)";
  // The four hex digits abcd decode to the 2 bytes that the message counts.
  const std::string pin_refusal =
      "vless: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)";
  // The first rows form a chain, the fault that loses in one winning in the next: network name,
  // empty h2 host, REALITY key, xhttp mode, ECH, client fingerprint, flow. Later rows place the
  // TLS material after the flow checks, with the client certificate ahead of the pin, and the
  // download side after the main side. In the row with two reuse blocks the main side's Parse
  // error hides the download side's Bounds error. When a check moves, the rows on both sides of it
  // need another look.
  const Case cases[] = {
      {"network: http, h2-opts: {host: []}",
       "vless: network=http not supported (only ''/'tcp'/'ws'/'grpc'/'h2'/'xhttp')"},
      {"network: h2, reality-opts: {public-key: x}", h2_refusal},
      {"network: xhttp, reality-opts: {public-key: x}, xhttp-opts: {mode: Auto}", reality_refusal},
      {"network: xhttp, xhttp-opts: {mode: Auto}, ech-opts: {enable: true}", mode_refusal},
      {"ech-opts: {enable: true}, client-fingerprint: chrome", ech_refusal},
      {"client-fingerprint: chrome, flow: xtls-rprx-direct", fingerprint_refusal},
      {"flow: xtls-rprx-direct", "unsupported xtls flow type: xtls-rprx-direct"},
      {"flow: xtls-rprx-vision, network: ws",
       "vless: flow=xtls-rprx-vision requires tls=true (Vision needs a raw "
       "TLS/REALITY carrier; [L-VLESS-VISION-TCP-TLS-ONLY])"},
      {"tls: true, flow: xtls-rprx-vision, network: ws, fingerprint: abcd",
       "vless: flow=xtls-rprx-vision incompatible with network=ws (Vision needs raw tls over tcp; "
       "[L-VLESS-VISION-TCP-TLS-ONLY])"},
      {"tls: true, certificate: c.pem, fingerprint: abcd", "vless: outbound not built yet (client certificate)"},
      {"tls: true, fingerprint: abcd, network: xhttp, xhttp-opts: {download-settings: {fingerprint: x}}", pin_refusal},
      {"network: xhttp, xhttp-opts: {mode: stream-one, download-settings: {ech-opts: {}}}",
       "vless: xhttp mode \"stream-one\" cannot be used with download-settings"},
      // A REALITY key makes "auto" stream-up beside a download side.
      {"network: xhttp, " + kReality + ", xhttp-opts: {download-settings: {certificate: ''}}",
       "vless: xhttp download-settings explicit certificate/private-key override not yet supported (deferred "
       "[L-VLESS-XHTTP-DOWNLOAD-TLS-INHERIT]; 继承主 mTLS 已 wire，显式覆盖须 DTO 带值)"},
      {"network: xhttp, xhttp-opts: {download-settings: {tls: true, reality-opts: {public-key: x}}}", reality_refusal},
      {"network: xhttp, xhttp-opts: {reuse-settings: {max-connections: a},"
       " download-settings: {reuse-settings: {max-concurrency: 2-1}}}",
       "xhttp reuse-settings: xhttp reuse manager config: Parse"},
      {"network: xhttp, xhttp-opts: {download-settings: {reuse-settings: {h-max-reusable-secs: 2-1}}}",
       "xhttp reuse-settings: xhttp reuse entry config: Bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch_outcome(entry(c.keys)), c.error) << c.keys;
}

// The download block may not override the main side's TLS material: each
// override refused in its turn, whatever its value.
TEST(VlessChecks, DownloadOverridesRefusedInOrder) {
  // Listed in the order the checks run; the loop below depends on that order.
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"ech-opts: {enable: false}",
       "vless: xhttp download-settings explicit ech-opts override not yet supported (deferred "
       "[L-VLESS-XHTTP-DOWNLOAD-TLS-INHERIT]; 继承主 ECH 已 wire，显式覆盖须 DTO 带值)"},
      {"fingerprint: " + kPin,
       "vless: xhttp download-settings explicit fingerprint override not yet supported (deferred "
       "[L-VLESS-XHTTP-DOWNLOAD-TLS-INHERIT]; 继承主 pin 已 wire，显式覆盖须 DTO 带值)"},
      {"client-fingerprint: ''",
       "vless: xhttp download-settings client-fingerprint (uTLS ja3) not supported (deferred [L-VLESS-UTLS])"},
      {"private-key: k.pem",
       "vless: xhttp download-settings explicit certificate/private-key override not yet supported (deferred "
       "[L-VLESS-XHTTP-DOWNLOAD-TLS-INHERIT]; 继承主 mTLS 已 wire，显式覆盖须 DTO 带值)"},
  };
  // Pass i puts override i and all later ones in the block and expects the message of override i.
  // The first pass holds all four and must report ECH, the last holds private-key alone, so both
  // the order and each single refusal are covered.
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    std::string block;
    // The comma goes in front of every item but the first, which keeps the block valid YAML.
    for (std::size_t j = i; j < overrides.size(); ++j) block += (block.empty() ? "" : ", ") + overrides[j].first;
    const std::string keys = "network: xhttp, xhttp-opts: {download-settings: {" + block + "}}";
    EXPECT_EQ(dispatch_outcome(entry(keys)), overrides[i].second) << keys;
  }
}

// What passes the checks and builds, and where an entry stops while a
// facility it needs is not built yet.
TEST(VlessChecks, WhatPassesAndWhereItStops) {
  // The outcome is either kBuilt or the full message, so one table holds accepted and refused
  // entries side by side.
  struct Case {
    std::string keys;
    std::string outcome;
  };
  const Case cases[] = {
      {"", kBuilt},
      {"network: tcp", kBuilt},
      {"network: ws", kBuilt},
      {"network: h2, h2-opts: {host: [h.example]}", kBuilt},
      {"network: grpc", kBuilt},
      {"network: xhttp", kBuilt},
      {"network: TCP", "vless: network=TCP not supported (only ''/'tcp'/'ws'/'grpc'/'h2'/'xhttp')"},
      {"network: 'ws '", "vless: network=ws  not supported (only ''/'tcp'/'ws'/'grpc'/'h2'/'xhttp')"},
      {"network: h2",
       "vless: network=h2 requires non-empty h2-opts.host (a host is drawn at random from the list "
       "for each connection, and an empty list has none to draw; [L-H2-EMPTY-HOST-REJECT])"},
      // VLESS carries no HTTP carrier, and reads nothing of its block.
      {"http-opts: {path: [/]}", kBuilt},
      {"network: xhttp, xhttp-opts: {mode: Auto}",
       "vless: xhttp mode Auto not supported (only ''/auto/stream-one/packet-up/stream-up)"},
      {"network: ws, xhttp-opts: {mode: nope, download-settings: {fingerprint: x}}", kBuilt},
      // A flow shorter than the Vision name means nothing; what follows the
      // name is not read; the name is cut at its length, bytes and all.
      {"flow: xtls-rprx", kBuilt},
      // The Vision flow builds; what follows its name is not read.
      {"tls: true, flow: xtls-rprx-vision-udp443", kBuilt},
      {"flow: \"xtls-rprx-visio\\u00e9\"", "unsupported xtls flow type: xtls-rprx-visio\xef\xbf\xbd"},
      // The client fingerprint needs REALITY configured, TLS or not.
      {"client-fingerprint: chrome",
       "vless: client-fingerprint (uTLS ja3) not supported (deferred [L-VLESS-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {kReality + ", client-fingerprint: chrome", kBuilt},
      {"reality-opts: {public-key: '', short-id: xyz}, client-fingerprint: chrome",
       "vless: client-fingerprint (uTLS ja3) not supported (deferred [L-VLESS-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      // ... or the download side's REALITY over its TLS.
      {"network: xhttp, client-fingerprint: chrome, xhttp-opts: {download-settings: {tls: true, reality-opts: "
       "{public-key: " +
           kKey + "}}}",
       "vless: outbound not built yet (REALITY)"},
      {"network: xhttp, tls: true, client-fingerprint: chrome, xhttp-opts: {download-settings: {tls: false, "
       "reality-opts: {public-key: " +
           kKey + "}}}",
       "vless: client-fingerprint (uTLS ja3) not supported (deferred [L-VLESS-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {"tls: true", kBuilt},
      {"tls: true, " + kReality, "vless: outbound not built yet (REALITY)"},
      {"tls: true, ech-opts: {enable: true, config: AQID}", "vless: outbound not built yet (ECH)"},
      {"tls: true, certificate: c.pem, private-key: k.pem", "vless: outbound not built yet (client certificate)"},
      {"tls: true, network: grpc", kBuilt},
      // Without TLS the TLS keys are not read; REALITY is still checked.
      {"fingerprint: abcd, certificate: /no/such.pem", kBuilt},
      {"reality-opts: {public-key: x}",
       "reality-opts: invalid REALITY public key (base64url RawURLEncoding, 32 bytes required)"},
      // The download side speaks TLS of its own.
      {"network: xhttp, xhttp-opts: {download-settings: {tls: true}}", kBuilt},
      {"network: xhttp, fingerprint: abcd, xhttp-opts: {download-settings: {tls: true}}",
       "vless: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"network: xhttp, certificate: c.pem, xhttp-opts: {download-settings: {tls: true}}",
       "vless: outbound not built yet (client certificate)"},
      {"network: xhttp, tls: true, xhttp-opts: {download-settings: {tls: false}}", kBuilt},
      {"encryption: none", kBuilt},
      {"encryption: ''", kBuilt},
      {"encryption: " + kEncryption, "vless: outbound not built yet (VLESS encryption)"},
      {"encryption: x", "vless: outbound not built yet (VLESS encryption)"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed keys
  // tell which row it was.
  for (const auto& c : cases) EXPECT_EQ(dispatch_outcome(entry(c.keys)), c.outcome) << c.keys;
}

// The encryption layer rides on plain TCP alone; a carrier is named by
// what counts first: Vision, then REALITY, then the network.
TEST(VlessChecks, EncryptionCarrierRefusals) {
  // The carrier is the name as the refusal prints it after "network=", which need not be a value
  // of the network key: "reality" and "vision(XTLS)" appear there too.
  struct Case {
    std::string keys;
    std::string carrier;  // empty: accepted
  };
  // REALITY counts here even without tls: true, as the bare kReality row shows. With both Vision
  // and REALITY present the message names Vision.
  const Case cases[] = {
      {"", ""},
      {"tls: true", ""},
      {"network: tcp", ""},
      {"network: ws", "ws"},
      {"network: grpc", "grpc"},
      {"network: h2, h2-opts: {host: [h]}", "h2"},
      {"network: xhttp", "xhttp"},
      {kReality, "reality"},
      {kReality + ", network: ws", "reality"},
      {"tls: true, flow: xtls-rprx-vision", "vision(XTLS)"},
      {"tls: true, flow: xtls-rprx-vision, " + kReality, "vision(XTLS)"},
  };
  for (const auto& c : cases) {
    // The settings are captured here because the dispatch would end an accepted entry with "not
    // built yet (VLESS encryption)", and the stored value could not be compared.
    const auto s = kept("encryption: " + kEncryption + (c.keys.empty() ? "" : ", " + c.keys));
    if (c.carrier.empty()) {
      // The streamed error() is evaluated only when the assertion fails, which is the only time
      // the expected holds an error.
      ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
      EXPECT_EQ(s->encryption, kEncryption);
      // Skips the checks on error(), which must not be called on an expected that holds a value.
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.keys;
    EXPECT_EQ(s.error(), "vless: encryption(mlkem768x25519plus) + network=" + c.carrier +
                             " 组合未实现 [L-VLESS-ENC-TRANSPORT]（本片仅 plain-TCP + TLS）")
        << c.keys;
  }
  // "none" is stored as no value at all, so later code need only ask whether encryption is
  // present.
  const auto none = kept("encryption: none");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->encryption.has_value());
}

// A downloaded entry names no local file: refused where TLS first reads
// the key, on either side.
TEST(VlessChecks, DownloadedEntriesNameNoFiles) {
  // Marks the entry as coming from a provider's download; the other options keep their defaults.
  const hub::ParseProxyOptions downloaded{.downloaded = true};
  EXPECT_EQ(dispatch_outcome(entry("tls: true, certificate: /etc/ssl/c.pem"), downloaded),
            "certificate: file paths are not accepted from a downloaded provider");
  // The main side has no TLS here. Its private-key is read only because the download side turns
  // TLS on, with 1 taken as true, and uses the main side's material.
  EXPECT_EQ(dispatch_outcome(entry("network: xhttp, private-key: k.pem, xhttp-opts: {download-settings: {tls: 1}}"),
                             downloaded),
            "private-key: file paths are not accepted from a downloaded provider");
  // The same path as in the first case, but with no TLS on any side the key is not read, so there
  // is nothing to refuse.
  EXPECT_EQ(dispatch_outcome(entry("certificate: /etc/ssl/c.pem"), downloaded), kBuilt);
}

TEST(VlessSettings, CarriesTheEntry) {
  // A whole entry is spelled out because server and port differ from the base. The IPv6 server
  // must gain brackets when joined with its port, udp: 1 must read as true, and a uuid that is not
  // in UUID form must pass through as written.
  const auto s = kept_entry(
      "{type: vless, name: v, server: '::1', port: 8443, uuid: not-a-uuid, udp: 1, routing-mark: 5,"
      " interface-name: wan}");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->name, "v");
  EXPECT_EQ(s->addr, "[::1]:8443");
  EXPECT_EQ(s->uuid, "not-a-uuid");
  EXPECT_TRUE(s->udp);
  EXPECT_FALSE(s->vision);
  EXPECT_FALSE(s->tls.has_value());
  EXPECT_FALSE(s->encryption.has_value());
  // Plain TCP has no carrier settings, and the variant says so with monostate.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(s->transport));
  EXPECT_EQ(s->basic.routing_mark, 5);
  EXPECT_EQ(s->basic.interface_name, "wan");
  EXPECT_NE(s->dialer, nullptr);

  // Only the first 16 bytes of the flow decide, so "-more" after the name still gives Vision.
  const auto vision = kept("tls: true, flow: xtls-rprx-vision-more");
  ASSERT_TRUE(vision.has_value()) << vision.error();
  EXPECT_TRUE(vision->vision);
}

TEST(VlessSettings, PacketEncoding) {
  // The two flags expected after the encoding name and the two switches have been weighed against
  // each other.
  struct Case {
    std::string keys;
    bool xudp;
    bool packet_addr;
  };
  // In each row exactly one flag ends up set. XUDP is the default, and "xudp: false" alone does
  // not turn it off. The names "packetaddr" and "packet" choose packet addresses over the xudp
  // switch, but only in lower case. Between the switches alone xudp wins, yet naming the encoding
  // "xudp" does not set that switch, so packet-addr: true prevails there.
  const Case cases[] = {
      {"", true, false},
      {"xudp: false", true, false},
      {"packet-encoding: packetaddr, xudp: true", false, true},
      {"packet-encoding: packet", false, true},
      {"packet-encoding: PacketAddr", true, false},
      {"packet-encoding: xudp, packet-addr: true", false, true},
      {"packet-addr: true, xudp: true", true, false},
  };
  for (const auto& c : cases) {
    const auto s = kept(c.keys);
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    EXPECT_EQ(s->xudp, c.xudp) << c.keys;
    EXPECT_EQ(s->packet_addr, c.packet_addr) << c.keys;
  }
}

// The server name and ALPN list each carrier gives the TLS client.
TEST(VlessSettings, ServerNameAndAlpnByCarrier) {
  // The name and protocol list as the TLS settings must hold them, the list in order.
  struct Case {
    std::string keys;
    std::string server_name;
    std::vector<std::string> alpn;
  };
  // Plain TCP passes the entry's ALPN list on; ws replaces it with http/1.1, and grpc, h2 and
  // xhttp replace it with h2. The name is servername if given, then for ws the Host header,
  // whatever its letter case, then the server. The host values of h2 and xhttp do not take part:
  // x.example leaves the name at vless.example.
  const Case cases[] = {
      {"", "vless.example", {}},
      {"alpn: [h2, 'http/1.1'], servername: s.example", "s.example", {"h2", "http/1.1"}},
      {"network: ws, alpn: [h2], ws-opts: {headers: {HOST: w.example}}", "w.example", {"http/1.1"}},
      {"network: ws, ws-opts: {headers: {Host: w.example}}, servername: s.example", "s.example", {"http/1.1"}},
      {"network: grpc, alpn: ['http/1.1']", "vless.example", {"h2"}},
      {"network: h2, h2-opts: {host: [h]}", "vless.example", {"h2"}},
      {"network: xhttp, alpn: ['http/1.1'], xhttp-opts: {host: x.example}", "vless.example", {"h2"}},
      {"servername: 192.0.2.1", "192.0.2.1", {}},
  };
  for (const auto& c : cases) {
    const auto s = kept("tls: true" + (c.keys.empty() ? "" : ", " + c.keys));
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    // Has to stop the test, since the lines below dereference the optional TLS settings.
    ASSERT_TRUE(s->tls.has_value()) << c.keys;
    EXPECT_EQ(s->tls->server_name, c.server_name) << c.keys;
    EXPECT_EQ(s->tls->alpn, c.alpn) << c.keys;
  }
  // An empty Host header still takes precedence over the server address as the TLS name, and an
  // empty name is refused. Without TLS the same header is harmless, as the next test shows.
  EXPECT_EQ(kept("tls: true, network: ws, ws-opts: {headers: {host: ''}}").error(),
            "vless: invalid SNI/ServerName : invalid dns name");
}

TEST(VlessSettings, Carriers) {
  // The server's name is the Host of the WebSocket requests only without
  // TLS and without a Host header that names one.
  const std::pair<std::string, bool> hosts[] = {
      {"", true},
      {"ws-opts: {headers: {Host: ''}}", true},
      {"ws-opts: {headers: {host: w.example}}", false},
      {"tls: true", false},
  };
  for (const auto& [keys, from_server] : hosts) {
    const auto s = kept("network: ws" + (keys.empty() ? "" : ", " + keys));
    ASSERT_TRUE(s.has_value()) << keys << ": " << s.error();
    const auto& ws = std::get<VlessWsSettings>(s->transport);
    // The stored host is the server's name in all four rows, even beside a Host header; only the
    // flag below tells whether the requests are to use it.
    EXPECT_EQ(ws.ws.host, "vless.example");
    EXPECT_EQ(ws.host_from_server, from_server) << keys;
  }

  const auto h2 = kept("network: h2, h2-opts: {host: [a.example], path: /x}");
  ASSERT_TRUE(h2.has_value()) << h2.error();
  // The inner parentheses are needed: the preprocessor splits macro arguments at commas inside
  // braces, though not at those inside parentheses.
  EXPECT_TRUE(std::get<options::Http2OptionsDto>(h2->transport) ==
              (options::Http2OptionsDto{.host = {"a.example"}, .path = "/x"}));

  // The captured settings show the whole gRPC connector although the dispatch does not build
  // REALITY yet. The client fingerprint is accepted only because REALITY is configured.
  const auto gun = kept("network: grpc, tls: true, servername: s.example, " + kReality +
                        ", client-fingerprint: chrome, grpc-opts: {grpc-service-name: svc, max-streams: 4}");
  ASSERT_TRUE(gun.has_value()) << gun.error();
  const auto& pool = std::get<options::GunTransportSettings>(gun->transport);
  EXPECT_EQ(pool.connector.dial.addr, "vless.example:443");
  EXPECT_TRUE(pool.connector.dial.tls);
  EXPECT_EQ(pool.connector.dial.server_name, "s.example");
  // The servername stands in as the host of the requests too, while the address above keeps the
  // server to connect to.
  EXPECT_EQ(pool.connector.dial.host, "s.example");
  EXPECT_TRUE(pool.connector.dial.reality);
  EXPECT_EQ(pool.connector.service_name, "svc");
  // Compares the whole struct, so the limits the entry leaves out must still be at their defaults.
  EXPECT_EQ(pool.limits, (options::GunPoolLimits{.max_streams = 4}));
}

TEST(VlessXhttp, ModeAndHostOfTheMainSide) {
  // The mode expected after "auto" or an absent mode has been resolved, with the host for the
  // requests.
  struct Case {
    std::string keys;
    XhttpMode mode;
    std::string host;
  };
  // An absent mode counts as auto, which gives packet-up without REALITY, stream-one with it, and
  // stream-up when a download side is present as well. A download side alone changes nothing, and
  // a mode given by name is kept. The host comes from xhttp-opts, then servername, then the
  // server.
  const Case cases[] = {
      {"", XhttpMode::PacketUp, "vless.example"},
      {kReality, XhttpMode::StreamOne, "vless.example"},
      {kReality + ", xhttp-opts: {mode: auto, download-settings: {}}", XhttpMode::StreamUp, "vless.example"},
      {"xhttp-opts: {download-settings: {}}", XhttpMode::PacketUp, "vless.example"},
      {kReality + ", xhttp-opts: {mode: packet-up}", XhttpMode::PacketUp, "vless.example"},
      {"xhttp-opts: {mode: stream-one}", XhttpMode::StreamOne, "vless.example"},
      {"servername: s.example", XhttpMode::PacketUp, "s.example"},
      {"servername: s.example, xhttp-opts: {host: x.example}", XhttpMode::PacketUp, "x.example"},
  };
  for (const auto& c : cases) {
    const auto s = kept("network: xhttp" + (c.keys.empty() ? "" : ", " + c.keys));
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    EXPECT_EQ(main_side(*s).mode, c.mode) << c.keys;
    EXPECT_EQ(main_side(*s).host, c.host) << c.keys;
  }

  // Each option gets a value unlike its default, so a setting that is not carried over shows up.
  const auto s = kept(
      "network: xhttp, xhttp-opts: {path: /up, headers: {b: '2', a: '1'}, x-padding-bytes: 10-20, no-grpc-header: 1,"
      " sc-max-each-post-bytes: 1024, reuse-settings: {max-concurrency: 16-32, c-max-reuse-times: 8}}");
  ASSERT_TRUE(s.has_value()) << s.error();
  const XhttpSettings& m = main_side(*s);
  EXPECT_EQ(m.path, "/up");
  // Written as b then a, expected as a then b: the pairs come out ordered by name.
  EXPECT_EQ(m.headers, (HeaderPairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(m.x_padding_bytes, "10-20");
  EXPECT_TRUE(m.no_grpc_header);
  EXPECT_EQ(m.sc_max_each_post_bytes, 1024);
  ASSERT_TRUE(m.reuse.has_value());
  // A range such as 16-32 is settled to one number within it, so the test can only bound the
  // result. A single value like 8 comes out exactly, and a limit left out stays 0.
  EXPECT_GE(m.reuse->max_concurrency, 16);
  EXPECT_LE(m.reuse->max_concurrency, 32);
  EXPECT_EQ(m.reuse->c_max_reuse_times, 8);
  EXPECT_EQ(m.reuse->max_connections, 0);
  EXPECT_FALSE(xhttp_of(*s).download.has_value());
}

// A download side takes every value its block leaves out from the main
// side; the mode is always the main side's.
TEST(VlessXhttp, DownloadSideInheritsWhatItLeavesOut) {
  // The block names only a server, so every other value seen on the download side must have come
  // from the main side or from a default.
  const auto s = kept(
      "network: xhttp, tls: true, servername: s.example, skip-cert-verify: true,"
      " xhttp-opts: {path: /p, headers: {a: '1'}, x-padding-bytes: '5', sc-max-each-post-bytes: 9,"
      " reuse-settings: {max-connections: 2}, download-settings: {server: d.example}}");
  ASSERT_TRUE(s.has_value()) << s.error();
  const XhttpDownloadSettings& d = download_side(*s);
  EXPECT_EQ(d.server, "d.example");
  // The port is the main entry's 443, joined with the download side's own server in the address
  // below.
  EXPECT_EQ(d.port, 443);
  EXPECT_EQ(d.addr, "d.example:443");
  // The main block has no host, so the main side's servername fills in, ahead of the download
  // side's own server.
  EXPECT_EQ(d.host, "s.example");
  EXPECT_EQ(d.path, "/p");
  EXPECT_EQ(d.headers, (HeaderPairs{{"a", "1"}}));
  EXPECT_EQ(d.x_padding_bytes, "5");
  EXPECT_EQ(d.sc_max_each_post_bytes, 9);
  EXPECT_EQ(d.mode, XhttpMode::PacketUp);
  EXPECT_FALSE(d.reuse.has_value());  // reuse settings are not inherited
  ASSERT_TRUE(main_side(*s).reuse.has_value());
  ASSERT_TRUE(d.tls.has_value());
  EXPECT_EQ(d.tls->server_name, "s.example");
  EXPECT_EQ(d.tls->alpn, (std::vector<std::string>{"h2"}));
  // Certificate checking is inherited together with the name, so turning it off on the main side
  // turns it off here as well.
  EXPECT_TRUE(d.tls->skip_cert_verify);

  // The opposite case: the block writes most values itself, some of them null or empty, and has
  // TLS of its own while the main side has none.
  const auto own = kept(
      "network: xhttp, xhttp-opts: {host: main.example, path: /p, download-settings: {server: '::1', port: 8443,"
      " tls: true, skip-cert-verify: false, path: ~, headers: ~, x-padding-bytes: '', no-grpc-header: true,"
      " reuse-settings: {max-connections: 3}, alpn: ['http/1.1']}}");
  ASSERT_TRUE(own.has_value()) << own.error();
  const XhttpDownloadSettings& o = download_side(*own);
  EXPECT_EQ(o.addr, "[::1]:8443");
  EXPECT_EQ(o.host, "main.example");  // the main block's host as written
  // A null path counts as written: it becomes empty instead of falling back to the main side's /p.
  EXPECT_EQ(o.path, "");
  EXPECT_TRUE(o.headers.empty());
  EXPECT_TRUE(o.no_grpc_header);
  ASSERT_TRUE(o.reuse.has_value());
  EXPECT_EQ(o.reuse->max_connections, 3);
  ASSERT_TRUE(o.tls.has_value());
  // With no servername on either side the name is the download side's server, without the brackets
  // its address carries. The main block's host is not used for it.
  EXPECT_EQ(o.tls->server_name, "::1");
  EXPECT_EQ(o.tls->alpn, (std::vector<std::string>{"h2"}));  // its `alpn` is not read

  // Without a host anywhere: the download side's server name, else its server.
  const std::pair<std::string, std::string> hosts[] = {
      {"download-settings: {server: d.example}", "d.example"},
      {"download-settings: {server: d.example, servername: n.example}", "n.example"},
      {"download-settings: {host: h.example}", "h.example"},
  };
  // None of these entries turns TLS on, so the download side must have none either, even where its
  // block gives a servername.
  for (const auto& [block, host] : hosts) {
    const auto h = kept("network: xhttp, xhttp-opts: {" + block + "}");
    ASSERT_TRUE(h.has_value()) << block << ": " << h.error();
    EXPECT_EQ(download_side(*h).host, host) << block;
    EXPECT_FALSE(download_side(*h).tls.has_value()) << block;
  }
}

// The download side runs the main side's REALITY unless its own block
// decides; under REALITY it is handed no pin, certificate or ECH list and
// gives no warning.
TEST(VlessXhttp, DownloadSideTls) {
  // Holds the pin and the ECH list that REALITY makes useless, so the cases can show whether the
  // download side receives them. It ends in a comma and a space for the keys that follow.
  const std::string main_tls = "network: xhttp, tls: true, fingerprint: " + kPin +
                               ", ech-opts: {enable: true, config: AQID}, client-fingerprint: chrome, ";
  struct Case {
    std::string keys;
    bool reality;
  };
  // In the first case the empty block takes over the main side's REALITY. In the second the main
  // side has none and the download block brings its own key.
  const Case cases[] = {
      {main_tls + kReality + ", xhttp-opts: {download-settings: {}}", true},
      {main_tls + "xhttp-opts: {download-settings: {tls: true, reality-opts: {public-key: " + kKey + "}}}", true},
  };
  for (const auto& c : cases) {
    // Calls prepare_vless directly, since the dispatch would stop at REALITY.
    const auto got = entry_test::prepare_entry<VlessOption, VlessSettings>(entry(c.keys), "vless", &prepare_vless);
    ASSERT_TRUE(got.settings.has_value()) << c.keys << ": " << got.settings.error();
    // A reference into the settings that got owns, so got must stay alive while it is used.
    const auto& tls = *download_side(*got.settings).tls;
    ASSERT_TRUE(tls.reality.has_value()) << c.keys;
    // The first byte of the decoded kKey is 1, enough to show that the key was decoded and handed
    // over.
    EXPECT_EQ(tls.reality->public_key[0], 1);
    EXPECT_EQ(tls.client_fingerprint, "chrome");
    EXPECT_FALSE(tls.pin.has_value());
    EXPECT_FALSE(tls.ech_config.has_value());
  }
  // An empty key of its own turns REALITY off for this side only.
  const auto off = entry_test::prepare_entry<VlessOption, VlessSettings>(
      entry(main_tls + kReality + ", xhttp-opts: {download-settings: {reality-opts: {public-key: ''}}}"), "vless",
      &prepare_vless);
  ASSERT_TRUE(off.settings.has_value()) << off.settings.error();
  // The main side must keep its REALITY, or the checks below would not show that the two sides are
  // decided separately.
  EXPECT_TRUE(off.settings->tls->reality.has_value());
  const auto& plain = *download_side(*off.settings).tls;
  EXPECT_FALSE(plain.reality.has_value());
  // Back on ordinary TLS, this side gets the main side's pin and ECH list again; AQID decodes to
  // the bytes 1, 2, 3.
  EXPECT_TRUE(plain.pin.has_value());
  EXPECT_EQ(plain.ech_config, (base::Bytes{1, 2, 3}));
  // The fingerprint goes with REALITY: this side ends up with an empty one although the entry says
  // chrome.
  EXPECT_EQ(plain.client_fingerprint, "");
  // The main side's two REALITY warnings; the download side adds none.
  EXPECT_EQ(off.warnings.size(), 2u);
}

// Under REALITY the pin, the client certificate and the ECH list are
// dropped, each with a warning, in that order; only the pin's names the
// proxy.
TEST(VlessSettings, RealityDropsWhatItDoesNotUse) {
  // Sets all three kinds of unused material at once, which makes the order of the warnings
  // visible.
  const auto got = entry_test::prepare_entry<VlessOption, VlessSettings>(
      entry("tls: true, " + kReality +
            ", client-fingerprint: chrome, ech-opts: {enable: true, config: AQID},"
            " certificate: c.pem, private-key: k.pem, fingerprint: " +
            kPin),
      "vless", &prepare_vless);
  ASSERT_TRUE(got.settings.has_value()) << got.settings.error();
  // Must stop the test on another count, because the checks below index the list.
  ASSERT_EQ(got.warnings.size(), 3u);
  // Compared in full, as this is the warning that carries the proxy's name, v. For the other two
  // only the beginning and the closing tag are fixed.
  EXPECT_EQ(got.warnings[0],
            "vless v: fingerprint (ca cert-pin) ignored under REALITY (REALITY session-seal replaces cert "
            "verification, no server cert to pin; [L-VLESS-REALITY-CAFP-IGNORED])");
  EXPECT_TRUE(got.warnings[1].starts_with("vless: certificate/private-key (mTLS) ignored under REALITY ("))
      << got.warnings[1];
  EXPECT_TRUE(got.warnings[1].ends_with("[L-VLESS-REALITY-MTLS-IGNORED])")) << got.warnings[1];
  EXPECT_TRUE(got.warnings[2].starts_with("vless: ech-opts ignored under REALITY (")) << got.warnings[2];
  EXPECT_TRUE(got.warnings[2].ends_with("[L-VLESS-REALITY-ECH-IGNORED])")) << got.warnings[2];
  const auto& tls = *got.settings->tls;
  EXPECT_FALSE(tls.pin.has_value());
  EXPECT_FALSE(tls.ech_config.has_value());
  EXPECT_EQ(tls.client_fingerprint, "chrome");
}

// The configuration's client fingerprint fills only an empty one of an
// entry where one side runs REALITY: anywhere else it would be refused.
TEST(VlessGlobalClientFingerprint, FillsOnlyWhereRealityApplies) {
  const hub::ParseProxyOptions global{.global_client_fingerprint = "chrome"};
  // The open blocks let a row add keys to the download side before closing it: appending ", tls:
  // true}}" switches TLS on there, and "}}" alone leaves the switch to the main side.
  const std::string download_reality =
      "network: xhttp, xhttp-opts: {download-settings: {reality-opts: {public-key: " + kKey +
      "}";  // two blocks left open
  // Each row is run twice, once for the settings kept and once through the dispatch.
  struct Case {
    std::string keys;
    std::string main_fingerprint;      // kept on the main side's TLS
    std::string download_fingerprint;  // kept on the download side's, when it has TLS
    std::string outcome;               // without the keeping hook
  };
  // An entry's own fingerprint wins over the global one, as firefox does. An empty public key does
  // not count as REALITY. Where only the download side has REALITY, the main side's fingerprint
  // stays empty. In the last row tls: false keeps that REALITY from counting; a fingerprint filled
  // in there would be refused, and the entry has to build.
  const Case cases[] = {
      {"tls: true, " + kReality, "chrome", "", "vless: outbound not built yet (REALITY)"},
      {"tls: true, " + kReality + ", client-fingerprint: firefox", "firefox", "",
       "vless: outbound not built yet (REALITY)"},
      {"tls: true, reality-opts: {public-key: '', short-id: 0a}", "", "", kBuilt},
      {"tls: true", "", "", kBuilt},
      // The download side's own REALITY counts over its TLS, the main
      // side's switch standing in for its own.
      {"tls: true, " + download_reality + "}}", "", "chrome", "vless: outbound not built yet (REALITY)"},
      {download_reality + ", tls: true}}", "", "chrome", "vless: outbound not built yet (REALITY)"},
      {"tls: true, " + download_reality + ", tls: false}}", "", "", kBuilt},
  };
  for (const auto& c : cases) {
    const auto s = kept(c.keys, global);
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    // One row has TLS on the download side alone, so the main side's settings may be absent.
    if (s->tls) {
      EXPECT_EQ(s->tls->client_fingerprint, c.main_fingerprint) << c.keys;
    }
    // get_if gives null for a row that uses another transport, where std::get would throw.
    const auto* x = std::get_if<std::shared_ptr<const VlessXhttpSettings>>(&s->transport);
    if (x != nullptr && (*x)->download && (*x)->download->tls) {
      EXPECT_EQ((*x)->download->tls->client_fingerprint, c.download_fingerprint) << c.keys;
    }
    // The captured settings alone would not show that the filled value is accepted, so the same
    // entry also goes through the dispatch.
    EXPECT_EQ(dispatch_outcome(entry(c.keys), global), c.outcome) << c.keys;
  }
  // Without TLS the filled fingerprint meets no refusal either.
  EXPECT_EQ(dispatch_outcome(entry(kReality), global), kBuilt);
}

}  // namespace
}  // namespace vexa::outbound::vless
