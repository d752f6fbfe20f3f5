// One `proxies:` entry per document through the real binary: a refused
// entry stops the start with "vexa: proxy 0: " and its reason on standard
// error, status 1, before anything listens.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "constant/path.hpp"
#include "daemon.hpp"

namespace vexa::cli::testing {
namespace {

// Keys an http or socks5 entry needs besides its type.
const std::string kServer = "name: p, server: 127.0.0.1, port: 3128";
// A WireGuard key (32 bytes in base64).
const std::string kWgKey = "OD3rKeQpe76Z5l1QfyXnB19KlnTXr2TxpdUPV0fGLFs=";

TEST(ProxyEntries, RefusedEntriesStopTheStartWithTheirReason) {
  TempDir dir;
  // The daemon's home is a folder of the test's own with no safe roots, so
  // that a key file outside it is refused with a text known here.
  const auto env = own_home_env(dir.path());
  const auto home = constant::Path::from_env(constant::PathEnv{
      .home = dir.path(), .xdg_config_home = dir.path() + "/.config", .safe_paths = "", .skip_safe_path_check = ""});
  struct Case {
    std::string entry;
    std::string reason;
  };
  const Case cases[] = {
      // The type is read as written, before any key is normalised.
      {"{Type: http, " + kServer + "}", "missing type"},
      {"{type: 5, " + kServer + "}", "missing type"},
      {"{type: Direct, name: d}", "unsupport proxy type: Direct"},
      {"{type: SS, " + kServer + "}", "unsupport proxy type: SS"},
      {"{type: '', " + kServer + "}", "unsupport proxy type: "},
      // The record's own checks.
      {"{type: http, name: p, server: 127.0.0.1}", "missing field `port`"},
      {"{type: http, " + kServer + ", tfo: \"true\"}", "expected type 'bool', got unconvertible type 'string'"},
      {"{type: http, name: p, server: 127.0.0.1, port: \"70000\"}", "cannot parse as int: value out of range: 70000"},
      {"{type: socks5, " + kServer + ", routing-mark: 4294967295}", "value out of range for int32: 4294967295"},
      {"{type: http, " + kServer + ", headers: [a]}", "'headers' expected a map"},
      {"{type: http, " + kServer + ", HEADERS: {a: ~}}", "filed headers[a] invalid"},
      {"{type: http, " + kServer + ", headers: {a: true}}", "header value: expected string, got Bool(true)"},
      {"{type: dns, name: d}",
       "dns: local DNS resolver not configured (set_global_dns_relay) [L-DNS-OUTBOUND-RELAY-WIRE-UP]"},
      // TLS to the proxy server: its checks.
      {"{type: http, " + kServer + ", tls: true, sni: 'a b'}",
       "http outbound: invalid SNI/ServerName a b: invalid dns name"},
      {"{type: http, " + kServer + ", tls: true, fingerprint: abcd}",
       "http outbound: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"{type: socks5, " + kServer + ", tls: true, fingerprint: chrome}",
       "socks5: unexpected error: `fingerprint` is used for TLS certificate pinning. If you need to specify the "
       "browser fingerprint, use `client-fingerprint`"},
      {"{type: socks5, " + kServer + ", tls: true, certificate: c.pem, private-key: k.pem, fingerprint: x}",
       "socks5: certificate/private-key parse error: parse certificate failed, maybe format error:unexpected error: no "
       "certificates found in certificate PEM, or path error: No such file or directory (os error 2)"},
      // The multiplexer block, checked once the outbound is built.
      {"{type: http, " + kServer + ", smux: {enabled: true, protocol: H2MUX}}", "unknown protocol: H2MUX"},
      {"{type: http, " + kServer + ", smux: {enabled: true, brutal-opts: {enabled: true}}}",
       "singmux: brutal congestion control not implemented (Linux-only) [L-SINGMUX-BRUTAL-DEFERRED]"},
      {"{type: http, name: p, server: 127.0.0.1, smux: {enabled: true}}", "missing field `port`"},
      // VMess: the features it does not carry.
      {"{type: vmess, " + kServer + ", uuid: u, alterId: 1, cipher: auto}",
       "vmess: alterId=1 (legacy non-AEAD MD5 path) not supported (must be 0) (deferred [L-VMESS-ALTERID])"},
      {"{type: vmess, " + kServer + ", uuid: u, alter_id: 0, cipher: auto}", "missing field `alterid`"},
      {"{type: vmess, " + kServer + ", uuid: u, alterId: 0, cipher: auto, http-opts: {}}",
       "vmess: http-opts not supported (deferred [L-VMESS-NETWORK])"},
      // VLESS: Vision rides on raw TLS alone.
      {"{type: vless, " + kServer + ", uuid: u, flow: xtls-rprx-vision}",
       "vless: flow=xtls-rprx-vision requires tls=true (Vision needs a raw TLS/REALITY carrier; "
       "[L-VLESS-VISION-TCP-TLS-ONLY])"},
      // Trojan: its own checks, then the protocol not built yet.
      {"{type: trojan, " + kServer + ", password: p, network: gun}",
       "trojan: network=gun not supported (only ''/'tcp'/'ws'/'grpc'; 'gun' alias deferred [L-TROJAN-GRPC])"},
      {"{type: trojan, " + kServer + ", password: p, fingerprint: abcd}",
       "trojan: unexpected error: fingerprint string length error,need sha256 fingerprint (got 2 bytes)"},
      {"{type: trojan, " + kServer + ", password: p, ech-opts: {enable: true, config: AAEC}}",
       "trojan: outbound not built yet (ECH)"},
      // The QUIC outbounds' checks, then their own refusal.
      {"{type: hysteria2, name: h, server: 127.0.0.1, ports: \"1-2-3\"}",
       "hysteria2: invalid ports 1-2-3: invalid port range segment 1-2-3"},
      {"{type: tuic, " + kServer + ", uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8, max-udp-relay-packet-size: -1}",
       "tuic: max-udp-relay-packet-size=-1 out of range"},
      {"{type: hysteria, " + kServer + ", up: 10 Mbps, down: 50}", "hysteria: outbound not built yet"},
      // WireGuard: bytes are YAML integers; a local address is needed.
      {"{type: wireguard, " + kServer + ", reserved: [256]}", "invalid value: integer `256`, expected u8"},
      {"{type: wireguard, " + kServer + ", private-key: '" + kWgKey + "', public-key: '" + kWgKey +
           "', ip: 10.0.0.2/33}",
       "ip address parse error: prefix length /33 out of range for 10.0.0.2"},
      {"{type: wireguard, " + kServer + ", private-key: '" + kWgKey + "', public-key: '" + kWgKey +
           "', ip: 10.0.0.2, amnezia-wg-option: {jc: 1, jmin: 65535, jmax: 65535}}",
       "wireguard: amnezia jmax out of range (0..=65535): 65536"},
      {"{type: wireguard, " + kServer + ", private-key: '" + kWgKey + "', public-key: '" + kWgKey + "', ip: 10.0.0.2}",
       "wireguard: outbound not built yet"},
      // MASQUE: the server's key must be an EC key.
      {"{type: masque, " + kServer +
           ", public-key: 'MCowBQYDK2VwAyEANQTbS7UF96a/vDv00prHeLk4cFINMcDz3hixC16v/Pk=', ip: 10.0.0.2}",
       "failed to prepare TLS config: unexpected error: masque: peer public key is not ECDSA"},
      {"{type: masque, " + kServer + ", private-key: '#', ip: 10.0.0.2}",
       "failed to decode private key: DecodeError(0)"},
      {"{type: masque, " + kServer + "}", "missing local address"},
      // The TLS outbounds of their own: their checks, then the protocol not built yet.
      {"{type: trusttunnel, " + kServer + ", quic: true, client-fingerprint: chrome}",
       "trusttunnel: quic (h3 carrier) not supported (deferred [L-TRUSTTUNNEL-QUIC]; h2 is default)"},
      {"{type: trusttunnel, " + kServer + ", alpn: [http/1.1]}", "trusttunnel: require alpn h2"},
      {"{type: anytls, " + kServer + ", password: p, client-fingerprint: chrome}",
       "anytls: client-fingerprint (uTLS ja3) not supported (deferred [L-ANYTLS-UTLS]; silent drop = "
       "wire-fingerprint fork)"},
      {"{type: anytls, " + kServer + ", password: p, ech-opts: {enable: true, config: AAEC}}",
       "anytls: outbound not built yet (ECH)"},
      // The Shadowsocks family's own checks.
      {"{type: ss, " + kServer + ", password: p, cipher: AES-128-GCM}", "ss: unsupported cipher: AES-128-GCM"},
      {"{type: ss, " + kServer + ", password: p, cipher: aes-128-gcm, plugin-opts: {tls: 1}}",
       "invalid type: integer `1`, expected a boolean"},
      {"{type: vexa, name: v, server: nodots, port: 1, password: p, cipher: none, obfs: plain, protocol: origin}",
       "parse vexa server error: invalid vexa server format: nodots (expected format: prefix-encrypted[-|.]domain)"},
      // A key file outside the allowed folders is refused before it is read.
      {"{type: ssh, name: s, server: 127.0.0.1, port: 22, username: u, private-key: /etc/passwd}",
       home.err_not_safe_path("/etc/passwd")},
      {"{type: mieru, name: m, server: 127.0.0.1, port: 1, transport: UDP, username: u, password: p}",
       "mieru client config invalid: [L-MIERU-UDP-DEFERRED] UDP(packet) transport is not supported yet"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("c.yaml", "proxies:\n  - " + c.entry + "\n");
    auto [status, err] = run_to_end({.args = {"-f", path}, .env = env});
    EXPECT_EQ(status, 1) << c.entry;
    EXPECT_EQ(err, "vexa: proxy 0: " + c.reason + "\n") << c.entry;
  }
}

}  // namespace
}  // namespace vexa::cli::testing
