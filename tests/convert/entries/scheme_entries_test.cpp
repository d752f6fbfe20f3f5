// A converted share link is an entry like any other: it passes the checks
// of the proxy constructors that the same entry written by hand passes, and
// reads into the same record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "convert/converter.hpp"
#include "hub/parse_proxy.hpp"
#include "outbound/mieru/option.hpp"
#include "outbound/ss/option.hpp"
#include "outbound/ssr/option.hpp"
#include "outbound/trojan/option.hpp"
#include "outbound/vless/option.hpp"
#include "outbound/vmess/option.hpp"

#include "converted_nodes.hpp"

namespace vexa::convert {
namespace {

using testing::node_of;

// Requires the link to give exactly one mapping. EXPECT_TRUE records a failure but does not stop,
// so the second check is what keeps front() from running on an absent or empty list; the caller
// then goes on with a default node.
config::Node converted_entry(std::string_view link) {
  const auto mappings = convert_subscription(link);
  EXPECT_TRUE(mappings.has_value() && mappings->size() == 1) << link;
  if (!mappings || mappings->size() != 1) return config::Node();
  return node_of(mappings->front());
}

// Loads the hand-written side of a twin. Text that does not load is reported here and replaced by
// a default node, so the caller can carry on without dereferencing an empty result.
config::Node written_entry(std::string_view yaml) {
  auto doc = config::load_yaml(yaml);
  EXPECT_TRUE(doc.has_value()) << yaml;
  return doc ? *doc : config::Node();
}

// "built", "kept" (a protocol not built yet, its settings kept), or the
// refusal. Entries of a subscription are downloaded ones.
std::string entry_outcome(const config::Node& entry) {
  // Set through the callback during parse_proxy and read only after it returns. A refusal wins
  // over it: the error text is returned before the flag is looked at.
  bool kept = false;
  hub::ParseProxyOptions options{.downloaded = true,
                                 .keep_unbuilt = [&kept](std::shared_ptr<const void>) { kept = true; }};
  // Left at its defaults because only the outcome of parsing is compared here; the proxy itself is
  // never used.
  const outbound::options::OutboundDeps deps;
  const auto built = hub::parse_proxy(entry, options, deps);
  if (!built) return built.error().message();
  return kept ? "kept" : "built";
}

// A link and the entry a user would write for the same proxy.
struct Twin {
  // Both sides may hold the placeholders UUID and PBK, which with_uuid fills in before either one
  // is parsed.
  std::string link;
  std::string written;
};

constexpr std::string_view kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kRealityKey = "SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc";

// Replaces every occurrence, searching from the start each time. The loops end because neither
// replacement contains "UUID" or "PBK"; a constant that did would make them run forever. Text
// without a placeholder comes back unchanged, so all twins can pass through here.
std::string with_uuid(std::string text) {
  for (std::size_t at; (at = text.find("UUID")) != std::string::npos;) text.replace(at, 4, kUuid);
  for (std::size_t at; (at = text.find("PBK")) != std::string::npos;) text.replace(at, 3, kRealityKey);
  return text;
}

// Both pass or are refused alike, and where the record compares, read into
// the same one.
template <class Record>
void check_twins(std::initializer_list<Twin> twins) {
  // Each twin goes through two comparisons: first the outcome of parse_proxy for both entries,
  // then, if a record type is given, the decoded records. The nodes themselves are not compared,
  // so key order and other differences that vanish in decoding do not matter.
  for (const Twin& t : twins) {
    const std::string link = with_uuid(t.link);
    const config::Node from_link = converted_entry(link);
    const config::Node by_hand = written_entry(with_uuid(t.written));
    const std::string want = entry_outcome(by_hand);
    // The hand-written entry must be accepted first. Without this check, two entries refused with
    // the same message would count as a match.
    EXPECT_TRUE(want == "built" || want == "kept") << t.written << ": " << want;
    EXPECT_EQ(entry_outcome(from_link), want) << link;
    // With Record = void this branch is discarded at compile time, so decode_option is never
    // instantiated for void and only the outcomes are compared.
    if constexpr (!std::is_void_v<Record>) {
      const auto a = config::decode_option<Record>(from_link);
      const auto b = config::decode_option<Record>(by_hand);
      // ASSERT_TRUE returns from check_twins, which protects the dereferences below. It also skips
      // the remaining twins of that call.
      ASSERT_TRUE(a.has_value() && b.has_value()) << link;
      EXPECT_TRUE(*a == *b) << link;
    }
  }
}

TEST(SchemeEntries, Vless) {
  // The rows differ in small ways that lead to different options. An escaped
  // path=%2Fws%3Fed%3D2048 keeps ed inside the path, giving /ws?ed=2048, while a separate ed=2048
  // parameter gives path /ws with max-early-data 2048 and its header name. packetEncoding=packet
  // yields packet-addr where the other rows have xudp, and the bracketed IPv6 host loses its
  // brackets.
  check_twins<outbound::vless::VlessOption>({
      // REALITY takes the default fingerprint
      {"vless://UUID@h.example:443?security=reality&pbk=PBK&sid=ab&sni=www.example.com&flow=xtls-rprx-vision"
       "&type=tcp&encryption=none#r",
       "{name: r, type: vless, server: h.example, port: '443', uuid: UUID, udp: true, tls: true, "
       "client-fingerprint: chrome, servername: www.example.com, reality-opts: {public-key: PBK, short-id: ab}, "
       "xudp: true, network: tcp, flow: xtls-rprx-vision, encryption: none}"},
      // plain TLS over tcp: neither a fingerprint nor an HTTP block
      {"vless://UUID@h.example:443?security=tls&sni=s.example&alpn=h2,http/1.1#t",
       "{name: t, type: vless, server: h.example, port: '443', uuid: UUID, udp: true, tls: true, "
       "alpn: [h2, http/1.1], servername: s.example, xudp: true, network: tcp}"},
      // ws with and without a Host
      {"vless://UUID@h.example:443?security=tls&type=ws&host=cdn.example&path=%2Fws%3Fed%3D2048#w",
       "{name: w, type: vless, server: h.example, port: '443', uuid: UUID, udp: true, tls: true, xudp: true, "
       "network: ws, ws-opts: {path: /ws?ed=2048, headers: {User-Agent: __RAND_USER_AGENT__, Host: cdn.example}}}"},
      {"vless://UUID@[2001:db8::1]:80?type=ws&path=/ws&ed=2048#w2",
       "{name: w2, type: vless, server: '2001:db8::1', port: '80', uuid: UUID, udp: true, xudp: true, network: ws, "
       "ws-opts: {path: /ws, headers: {User-Agent: __RAND_USER_AGENT__}, max-early-data: 2048, "
       "early-data-header-name: Sec-WebSocket-Protocol}}"},
      // HTTP/2 with its host where the block reads hosts
      {"vless://UUID@h.example:443?security=tls&type=http&host=h2.example&path=/p#h",
       "{name: h, type: vless, server: h.example, port: '443', uuid: UUID, udp: true, tls: true, xudp: true, "
       "network: h2, h2-opts: {host: [h2.example], path: /p}}"},
      {"vless://UUID@h.example:443?security=tls&type=grpc&serviceName=gun&packetEncoding=packet#g",
       "{name: g, type: vless, server: h.example, port: '443', uuid: UUID, udp: true, tls: true, packet-addr: true, "
       "network: grpc, grpc-opts: {grpc-service-name: gun}}"},
  });
}

TEST(SchemeEntries, Vmess) {
  // In the URL form the encryption parameter becomes the cipher, aes-128-gcm in the second row,
  // and the first row, which has none, gets auto. Both forms must end in the same kind of record,
  // so a default changed in only one of them shows up as a mismatch with its twin.
  check_twins<outbound::vmess::VmessOption>({
      {"vmess://UUID@h.example:443?security=tls#t",
       "{name: t, type: vmess, server: h.example, port: '443', uuid: UUID, alterId: 0, cipher: auto, udp: true, "
       "tls: true, xudp: true, network: tcp}"},
      {"vmess://UUID@h.example:80?type=ws&path=/ws&encryption=aes-128-gcm#ws",
       "{name: ws, type: vmess, server: h.example, port: '80', uuid: UUID, alterId: 0, cipher: aes-128-gcm, "
       "udp: true, xudp: true, network: ws, ws-opts: {path: /ws, headers: {User-Agent: __RAND_USER_AGENT__}}}"},
      // the JSON form: ws with early data in the path, and HTTP/2
      {"vmess://"
       "eyJ2IjoiMiIsInBzIjoi8J+HuvCfh7ggVVMgMDEiLCJhZGQiOiJ1cy5leGFtcGxlLmNvbSIsInBvcnQiOjQ0MywiaWQiOiJiODMxMzgxZC02Mz"
       "I0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJhaWQiOiIwIiwic2N5IjoiYXV0byIsIm5ldCI6IndzIiwidHlwZSI6Im5vbmUiLCJob3N0Ijoi"
       "Y2RuLmV4YW1wbGUuY29tIiwicGF0aCI6Ii9yYXk/ZWQ9MjA0OCIsInRscyI6InRscyIsInNuaSI6InVzLmV4YW1wbGUuY29tIiwiYWxwbiI6Im"
       "gyLGh0dHAvMS4xIn0=",
       "{name: \"\\U0001F1FA\\U0001F1F8 US 01\", type: vmess, server: us.example.com, port: 443, uuid: UUID, "
       "alterId: '0', cipher: auto, udp: true, xudp: true, tls: true, skip-cert-verify: false, "
       "servername: us.example.com, alpn: [h2, http/1.1], network: ws, ws-opts: {path: /ray, "
       "headers: {Host: cdn.example.com}, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}}"},
      {"vmess://"
       "eyJwcyI6ImgyIiwiYWRkIjoiYSIsInBvcnQiOiI0NDMiLCJpZCI6InUiLCJhaWQiOjAsIm5ldCI6Imh0dHAiLCJob3N0IjoiaC5leGFtcGxlIiwi"
       "cGF0aCI6Ii9wIiwidGxzIjoiVExTIn0",
       "{name: h2, type: vmess, server: a, port: '443', uuid: u, alterId: 0, cipher: auto, udp: true, xudp: true, "
       "tls: true, skip-cert-verify: false, network: h2, h2-opts: {host: [h.example], path: /p}}"},
  });
}

TEST(SchemeEntries, TrojanAndShadowsocks) {
  // Percent escapes in the password are undone, so p%40ss must equal p@ss. The transport
  // parameters land in nested blocks: type=grpc with serviceName=gun becomes grpc-opts, and
  // type=ws with an escaped path becomes ws-opts with path /ws.
  check_twins<outbound::trojan::TrojanOption>({
      {"trojan://p%40ss@t.example:443?sni=s.example&type=grpc&serviceName=gun#g",
       "{name: g, type: trojan, server: t.example, port: '443', password: p@ss, udp: true, skip-cert-verify: false, "
       "sni: s.example, network: grpc, grpc-opts: {grpc-service-name: gun}}"},
      {"trojan://pw@t.example:443?type=ws&path=%2Fws#w",
       "{name: w, type: trojan, server: t.example, port: '443', password: pw, udp: true, skip-cert-verify: false, "
       "network: ws, ws-opts: {path: /ws, headers: {User-Agent: __RAND_USER_AGENT__}}}"},
  });
  // The part before the @ may be encoded as a whole or be a plain method:password pair with
  // percent escapes. In the second row the plugin value is unescaped and then split at semicolons:
  // obfs-local;obfs=http;obfs-host=cdn.example becomes plugin obfs with mode http and host
  // cdn.example, and uot=1 turns on udp-over-tcp.
  check_twins<outbound::ss::ShadowSocksOption>({
      {"ss://YWVzLTEyOC1nY206cGFzcw@h:8388#n",
       "{name: n, type: ss, server: h, port: '8388', cipher: aes-128-gcm, password: pass, udp: true}"},
      {"ss://chacha20-ietf-poly1305:p%40ss@[::1]:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example"
       "&uot=1#o",
       "{name: o, type: ss, server: '::1', port: '443', cipher: chacha20-ietf-poly1305, password: p@ss, udp: true, "
       "udp-over-tcp: true, plugin: obfs, plugin-opts: {mode: http, host: cdn.example}}"},
  });
  // Everything after the scheme is encoded, so the written side is the readable statement of what
  // the link must yield, down to the optional obfs and protocol parameters.
  check_twins<outbound::ssr::ShadowSocksROption>({
      {"ssr://"
       "aC5leGFtcGxlLmNvbTo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6Y0dGemN3Lz9vYmZzcGFy"
       "YW09Ynk1bGVHRnRjR3hsJnByb3RvcGFyYW09TVRwciZyZW1hcmtzPVUxTlNJT2lLZ3VlQ3VR",
       "{name: \"SSR \\u8282\\u70b9\", type: ssr, server: h.example.com, port: '8388', protocol: auth_aes128_md5, "
       "cipher: aes-256-cfb, obfs: tls1.2_ticket_auth, password: pass, udp: true, obfs-param: o.example, "
       "protocol-param: '1:k'}"},
  });
}

TEST(SchemeEntries, ProxiesAndQuic) {
  // No record comparison: these records are not comparable.
  check_twins<void>({
      {"socks://dXNlcjpwYXNz@h:1080#s",
       "{name: s, type: socks5, server: h, port: '1080', username: user, password: pass, skip-cert-verify: false}"},
      {"https://u:p@proxy.example:443",
       "{name: 'proxy.example:443', type: http, server: proxy.example, port: '443', username: u, password: p, "
       "skip-cert-verify: false, tls: true}"},
      {"hy2://word@h.example?sni=s&alpn=h3#n",
       "{name: n, type: hysteria2, server: h.example, port: '443', password: word, obfs: '', obfs-password: '', "
       "sni: s, skip-cert-verify: false, alpn: [h3], fingerprint: '', up: '', down: ''}"},
      {"hysteria://h.example:36712?auth=tok&peer=p.example&upmbps=20&downmbps=100#h",
       "{name: h, type: hysteria, server: h.example, port: '36712', sni: p.example, obfs: '', auth_str: tok, "
       "protocol: '', up: '20', down: '100', skip-cert-verify: false}"},
      {"tuic://UUID:pw@t.example:443?congestion_control=bbr&alpn=h3#v5",
       "{name: v5, type: tuic, server: t.example, port: '443', udp: true, uuid: UUID, password: pw, "
       "congestion-controller: bbr, alpn: [h3]}"},
      {"anytls://secret@a.example:443?sni=s#a",
       "{name: a, type: anytls, server: a.example, port: '443', username: secret, password: secret, sni: s, "
       "fingerprint: '', skip-cert-verify: false, udp: true}"},
  });
  // Kept apart from the call above because this record does compare. The port is part of the name,
  // m:3000/TCP, and is written as a number, unlike the quoted ports of the other schemes.
  check_twins<outbound::mieru::MieruOption>({
      {"mierus://u:p@h?port=3000&protocol=TCP#m",
       "{name: 'm:3000/TCP', type: mieru, server: h, port: 3000, transport: TCP, udp: true, username: u, "
       "password: p}"},
  });
}

// What a link says and this build refuses, it refuses in the link's entry
// with the text of the hand-written one: the entry is dropped, not changed
// into another proxy.
TEST(SchemeEntries, RefusedAlike) {
  // Each twin holds one setting that gets the entry refused. A twin whose setting becomes
  // supported fails this test and belongs in the accepted tables above.
  const Twin twins[] = {
      // a ClientHello fingerprint on plain TLS
      {"vless://UUID@h.example:443?security=tls&fp=firefox#f",
       "{name: f, type: vless, server: h.example, port: '443', uuid: UUID, udp: true, tls: true, "
       "client-fingerprint: firefox, xudp: true, network: tcp}"},
      {"trojan://pw@t.example:443?fp=chrome#f",
       "{name: f, type: trojan, server: t.example, port: '443', password: pw, udp: true, skip-cert-verify: false, "
       "client-fingerprint: chrome}"},
      // TCP with an HTTP request header
      {"vmess://UUID@h.example:80?type=tcp&headerType=http&host=a.example#t",
       "{name: t, type: vmess, server: h.example, port: '80', uuid: UUID, alterId: 0, cipher: auto, udp: true, "
       "xudp: true, network: http, http-opts: {path: [/], headers: {Host: [a.example]}}}"},
  };
  for (const Twin& t : twins) {
    const std::string link = with_uuid(t.link);
    const std::string want = entry_outcome(written_entry(with_uuid(t.written)));
    // The wanted outcome must be an error text. Without these two checks, a pair that both parse
    // would pass as equal, and the test would no longer show any refusal.
    EXPECT_NE(want, "built");
    EXPECT_NE(want, "kept");
    // Comparing the full message proves that both entries are refused for the same reason, not
    // merely that both fail.
    EXPECT_EQ(entry_outcome(converted_entry(link)), want) << link;
  }
}

}  // namespace
}  // namespace vexa::convert
