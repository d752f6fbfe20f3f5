// VMess (both forms) and VLESS links, and the transport and TLS keys their
// query gives.
#include "convert/scheme_v2ray.hpp"

#include <gtest/gtest.h>

#include "convert/transport_options.hpp"
#include "scheme_links.hpp"

namespace vexa::convert {
namespace {

using testing::check_link_cases;
using testing::links_converted;
using testing::link_value_kind;

// A VLESS link to h:443 named n with the query `q`.
std::string vless_link(const std::string& q) { return "vless://u@h:443?" + q + "#n"; }

// Values go into the entry with the kind they had in the JSON, so the expected port is 443 in one
// case and "443" in another, and alterId is "0" or 0. A missing id or aid comes out as null,
// printed ~. The tls and skip-cert-verify keys are written even when false, which the URL form
// does not do. A body without a usable name in ps, or one that is no JSON object, gives no entry.
TEST(SchemeVmess, JsonForm) {
  check_link_cases({
      // ws with the early-data size in its path, TLS, SNI and ALPN
      {"vmess://"
       "eyJ2IjoiMiIsInBzIjoi8J+HuvCfh7ggVVMgMDEiLCJhZGQiOiJ1cy5leGFtcGxlLmNvbSIsInBvcnQiOjQ0MywiaWQiOiJiODMxMzgxZC02Mz"
       "I0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJhaWQiOiIwIiwic2N5IjoiYXV0byIsIm5ldCI6IndzIiwidHlwZSI6Im5vbmUiLCJob3N0Ijoi"
       "Y2RuLmV4YW1wbGUuY29tIiwicGF0aCI6Ii9yYXk/ZWQ9MjA0OCIsInRscyI6InRscyIsInNuaSI6InVzLmV4YW1wbGUuY29tIiwiYWxwbiI6Im"
       "gyLGh0dHAvMS4xIn0=",
       "{alpn: [\"h2\", \"http/1.1\"], alterId: \"0\", cipher: \"auto\", name: \xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 "
       "US 01, network: \"ws\", port: 443, server: \"us.example.com\", servername: \"us.example.com\", "
       "skip-cert-verify: false, tls: true, type: \"vmess\", udp: true, uuid: \"b831381d-6324-4d53-ad4f-8cda48b30811\", "
       "ws-opts: {early-data-header-name: \"Sec-WebSocket-Protocol\", headers: {Host: \"cdn.example.com\"}, "
       "max-early-data: 2048, path: \"/ray\"}, xudp: true}"},
      // net http alone is HTTP/2, its host where HTTP/2 reads hosts; TLS in
      // capitals; no padding
      {"vmess://"
       "eyJwcyI6ImgyIiwiYWRkIjoiYSIsInBvcnQiOiI0NDMiLCJpZCI6InUiLCJhaWQiOjAsIm5ldCI6Imh0dHAiLCJob3N0IjoiaC5leGFtcGxlIiwi"
       "cGF0aCI6Ii9wIiwidGxzIjoiVExTIn0",
       "{alterId: 0, cipher: \"auto\", h2-opts: {host: [\"h.example\"], path: \"/p\"}, name: h2, network: "
       "\"h2\", port: \"443\", server: \"a\", skip-cert-verify: false, tls: true, type: \"vmess\", "
       "udp: true, uuid: \"u\", xudp: true}"},
      // tcp with an HTTP header; an empty tls value; no aid (null)
      {"vmess://"
       "eyJwcyI6InQiLCJhZGQiOiJhIiwicG9ydCI6MSwiaWQiOiJ1IiwibmV0IjoidGNwIiwidHlwZSI6Imh0dHAiLCJob3N0IjoiaC5leGFtcGxlIiwi"
       "cGF0aCI6Ii94IiwidGxzIjoiIn0=",
       "{alterId: ~, cipher: \"auto\", http-opts: {headers: {Host: [\"h.example\"]}, path: [\"/x\"]}, "
       "name: t, network: \"http\", port: 1, server: \"a\", skip-cert-verify: false, tls: false, type: "
       "\"vmess\", udp: true, uuid: \"u\", xudp: true}"},
      // text after the object is not read
      {"vmess://eyJwcyI6IngiLCJhZGQiOiJhIiwicG9ydCI6MX0gdHJhaWxpbmc=",
       "{alterId: ~, cipher: \"auto\", name: x, port: 1, server: \"a\", skip-cert-verify: false, tls: "
       "false, type: \"vmess\", udp: true, uuid: ~, xudp: true}"},
      // ps a number, an array, an empty object, base64 that is no JSON
      {"vmess://eyJwcyI6NSwiYWRkIjoiYSJ9", ""},
      {"vmess://WyJwcyJd", ""},
      {"vmess://e30=", ""},
      {"vmess://bm90IGpzb24=", ""},
  });
  // A JSON port keeps its kind.
  EXPECT_EQ(link_value_kind("vmess://eyJwcyI6IngiLCJhZGQiOiJhIiwicG9ydCI6MX0gdHJhaWxpbmc=", "port"), ConvKind::Number);
  // The same key from a link whose JSON has the port in quotes: it must stay a String and not be
  // turned into a Number.
  EXPECT_EQ(link_value_kind(
                "vmess://"
                "eyJwcyI6ImgyIiwiYWRkIjoiYSIsInBvcnQiOiI0NDMiLCJpZCI6InUiLCJhaWQiOjAsIm5ldCI6Imh0dHAiLCJob3N0IjoiaC5l"
                "eGFtcGxlIiwicGF0aCI6Ii9wIiwidGxzIjoiVExTIn0",
                "port"),
            ConvKind::String);
}

// Here alterId is the fixed number 0 and the cipher comes from encryption, with "auto" when the
// link has none. The network falls back to tcp. The tls key appears only with TLS on, and
// skip-cert-verify is not written. The VMess spelling in the second case shows that the scheme is
// matched without regard to case.
TEST(SchemeVmess, UrlForm) {
  check_link_cases({
      {"vmess://b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::5]:8443?security=tls&type=grpc&serviceName=gun"
       "&encryption=aes-128-gcm#%E9%A6%99%E6%B8%AF",
       "{alterId: 0, cipher: \"aes-128-gcm\", grpc-opts: {grpc-service-name: gun}, name: \xE9\xA6\x99\xE6\xB8\xAF, "
       "network: \"grpc\", port: \"8443\", server: \"2001:db8::5\", tls: true, type: \"vmess\", udp: "
       "true, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, xudp: true}"},
      {"VMess://u@h:1#plain",
       "{alterId: 0, cipher: \"auto\", name: plain, network: \"tcp\", port: \"1\", server: \"h\", "
       "type: \"vmess\", udp: true, uuid: u, xudp: true}"},
  });
  // A port cut out of a URL is text, so it is a String even though it holds digits; compare the
  // Number that a JSON port can give.
  EXPECT_EQ(link_value_kind("vmess://u@h:1#plain", "port"), ConvKind::String);
}

// The value of security is read without regard to case, and tls, xtls and reality all set tls. The
// reality-opts block hangs on pbk rather than on security, so pbk=K under security=none still
// writes it, with an empty short-id because sid is missing. packetEncoding is compared exactly:
// packet gives packet-addr, none gives neither key, and other values, such as Packet, or no value
// at all give xudp.
TEST(SchemeVless, TlsAndReality) {
  check_link_cases({
      // REALITY: the default fingerprint only here, flow lower-cased
      {vless_link("security=reality&pbk=PBK&sid=ab&sni=www.example.com&flow=XTLS-RPRX-VISION&encryption=none"),
       "{client-fingerprint: \"chrome\", encryption: \"none\", flow: \"xtls-rprx-vision\", name: n, "
       "network: \"tcp\", port: \"443\", reality-opts: {public-key: \"PBK\", short-id: \"ab\"}, server: "
       "\"h\", servername: www.example.com, tls: true, type: \"vless\", udp: true, uuid: u, xudp: "
       "true}"},
      // plain TLS gets no fingerprint; one the link names stays
      {vless_link("security=TLS&alpn=h2,,http/1.1&pcs=AB:CD"),
       "{alpn: [\"h2\", \"\", \"http/1.1\"], fingerprint: \"AB:CD\", name: n, network: \"tcp\", port: "
       "\"443\", server: \"h\", tls: true, type: \"vless\", udp: true, uuid: u, xudp: true}"},
      {vless_link("security=xtls&fp=firefox"),
       "{client-fingerprint: \"firefox\", name: n, network: \"tcp\", port: \"443\", server: \"h\", "
       "tls: true, type: \"vless\", udp: true, uuid: u, xudp: true}"},
      // no TLS: alpn and fp ignored, pbk and sni still written
      {vless_link("security=none&alpn=h2&fp=chrome&pbk=K&sni=s"),
       "{name: n, network: \"tcp\", port: \"443\", reality-opts: {public-key: \"K\", short-id: \"\"}, "
       "server: \"h\", servername: s, type: \"vless\", udp: true, uuid: u, xudp: true}"},
      {vless_link("packetEncoding=packet"),
       "{name: n, network: \"tcp\", packet-addr: true, port: \"443\", server: \"h\", type: \"vless\", "
       "udp: true, uuid: u}"},
      {vless_link("packetEncoding=none"),
       "{name: n, network: \"tcp\", port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: "
       "u}"},
      {vless_link("packetEncoding=Packet"),
       "{name: n, network: \"tcp\", port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: "
       "u, xudp: true}"},
  });
}

// The network written can differ from the type in the link. type=http becomes h2 with h2-opts,
// while a TCP link with headerType=HTTP becomes http with http-opts, where host and path are
// lists. Another header type, such as srtp, keeps tcp but still gets http-opts with the path "/".
// For ed=2048, ws writes max-early-data and httpupgrade writes only the fast-open flag. An ed that
// is no number, such as 2k, drops the whole link.
TEST(SchemeVless, Networks) {
  // head and tail fit only entries without an options block. Keys are printed in sorted order, so
  // grpc-opts or h2-opts would come before name and ws-opts between uuid and xudp; those cases
  // spell out the full text.
  const std::string head = "{name: n, network: \"";
  const std::string tail = "\", port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: u, xudp: true}";
  check_link_cases({
      // plain TCP has no block; another header type does
      {vless_link("type=tcp"), head + "tcp" + tail},
      {vless_link("type=tcp&headerType=none"), head + "tcp" + tail},
      {vless_link("type=tcp&headerType=srtp"),
       "{http-opts: {headers: {}, path: [\"/\"]}, name: n, network: \"tcp\", port: \"443\", server: "
       "\"h\", type: \"vless\", udp: true, uuid: u, xudp: true}"},
      {vless_link("headerType=HTTP&host=a.example&path=%2Fp&method=GET"),
       "{http-opts: {headers: {Host: [a.example]}, method: GET, path: [/p]}, name: n, network: \"http\", "
       "port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: u, xudp: true}"},
      {vless_link("type=http&host=a.example&path=/p"),
       "{h2-opts: {host: [a.example], path: /p}, name: n, network: \"h2\", port: \"443\", server: "
       "\"h\", type: \"vless\", udp: true, uuid: u, xudp: true}"},
      {vless_link("type=http"),
       "{h2-opts: {path: \"/\"}, name: n, network: \"h2\", port: \"443\", server: \"h\", type: \"vless\", "
       "udp: true, uuid: u, xudp: true}"},
      // ws: Host only when the link names one, early data from ed and eh
      {vless_link("type=WS&path=/w"),
       "{name: n, network: \"ws\", port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: "
       "u, ws-opts: {headers: {User-Agent: \"__RAND_USER_AGENT__\"}, path: /w}, xudp: true}"},
      {vless_link("type=ws&host=c.example&ed=2048"),
       "{name: n, network: \"ws\", port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: "
       "u, ws-opts: {early-data-header-name: \"Sec-WebSocket-Protocol\", headers: {Host: c.example, "
       "User-Agent: \"__RAND_USER_AGENT__\"}, max-early-data: 2048, path: }, xudp: true}"},
      {vless_link("type=ws&ed=2048&eh=X-Early"),
       "{name: n, network: \"ws\", port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: "
       "u, ws-opts: {early-data-header-name: X-Early, headers: {User-Agent: \"__RAND_USER_AGENT__\"}, "
       "max-early-data: 2048, path: }, xudp: true}"},
      {vless_link("type=httpupgrade&ed=2048"),
       "{name: n, network: \"httpupgrade\", port: \"443\", server: \"h\", type: \"vless\", udp: true, "
       "uuid: u, ws-opts: {headers: {User-Agent: \"__RAND_USER_AGENT__\"}, path: , v2ray-http-upgrade-fast-open: "
       "true}, xudp: true}"},
      {vless_link("type=ws&ed=2k"), ""},
      {vless_link("type=grpc"),
       "{grpc-opts: {grpc-service-name: }, name: n, network: \"grpc\", port: \"443\", server: \"h\", "
       "type: \"vless\", udp: true, uuid: u, xudp: true}"},
      {vless_link("type=xhttp&path=/x&mode=auto"),
       "{name: n, network: \"xhttp\", port: \"443\", server: \"h\", type: \"vless\", udp: true, uuid: "
       "u, xhttp-opts: {mode: auto, path: /x}, xudp: true}"},
      {vless_link("type=kcp"), head + "kcp" + tail},
  });
}

// A server and a port are both required: u@h and u@:443 give no entry. In the first case the
// readable host:port appears only after the host part is decoded, and the port 443 in the result
// comes from that decoded text.
TEST(SchemeVless, AddressAndNames) {
  check_link_cases({
      // the host part itself in base64
      {"vless://u@aC5leGFtcGxlLmNvbTo0NDM=?type=tcp#b",
       "{name: b, network: \"tcp\", port: \"443\", server: \"h.example.com\", type: \"vless\", udp: "
       "true, uuid: u, xudp: true}"},
      {"vless://u@h?type=tcp#x", ""},
      {"vless://u@:443#x", ""},
  });
  // A link without a port still takes its name.
  EXPECT_EQ(
      links_converted({"vless://u@h#x", "vless://u@h:1#x"}),
      "{name: x-01, network: \"tcp\", port: \"1\", server: \"h\", type: \"vless\", udp: true, uuid: u, xudp: true}");
}

// A numeric ed is taken out of the path and the rest of the query is encoded again in key order,
// so /p?b=1&ed=2048&a=2 becomes /p?a=2&b=1. This happens for grpc too, although it gets no
// entries. An empty or non-numeric ed leaves the path as it was, including its order and fragment.
// An eh stays in the path and also names the header. The value is unescaped first: %2B16 is read
// as +16 and gives 16.
TEST(SchemeTransportOptions, WsEarlyDataOfAPath) {
  struct Case {
    std::string path, network, want_path;
    // A list rather than a map, because a key may occur twice: with ed and eh both present the
    // default header name comes first and the one from the link second. Put into a mapping in that
    // order, the later one wins.
    std::vector<std::string> want_entries;  // key=value, in order
  };
  const Case cases[] = {
      {"/p?b=1&ed=2048&a=2",
       "ws",
       "/p?a=2&b=1",
       {"max-early-data=2048", "early-data-header-name=\"Sec-WebSocket-Protocol\""}},
      {"/p?ed=2048", "httpupgrade", "/p", {"v2ray-http-upgrade-fast-open=true"}},
      {"/p?ed=2048", "grpc", "/p", {}},
      {"/p?ed=abc", "ws", "/p?ed=abc", {}},
      {"/p?ed=&x=1#f", "ws", "/p?ed=&x=1#f", {}},
      {"/p?eh=X-Early", "ws", "/p?eh=X-Early", {"early-data-header-name=\"X-Early\""}},
      {"/p?ed=%2B16&eh=X",
       "ws",
       "/p?eh=X",
       {"max-early-data=16", "early-data-header-name=\"Sec-WebSocket-Protocol\"", "early-data-header-name=\"X\""}},
  };
  for (const Case& c : cases) {
    const WsEarlyData got = ws_early_data_options(c.path, c.network);
    EXPECT_EQ(got.path, c.want_path) << c.path;
    std::vector<std::string> entries;
    // describe prints texts in quotes and numbers without them, so this comparison also checks the
    // kind: max-early-data=2048 would not match a size stored as text.
    for (const auto& [key, value] : got.entries) entries.push_back(key + "=" + describe(value));
    EXPECT_EQ(entries, c.want_entries) << c.path << " " << c.network;
  }
}

// The whole text must be one decimal number with at most one sign, and the value must fit in 64
// signed bits. The lowest value is accepted, which a reader that parses the digits as a positive
// number and then negates them would easily get wrong.
TEST(SchemeTransportOptions, DecimalSizes) {
  EXPECT_EQ(decimal_i64("2048"), 2048);
  EXPECT_EQ(decimal_i64("+7"), 7);
  EXPECT_EQ(decimal_i64("-9223372036854775808"), INT64_MIN);
  // Each of these must give no value rather than a partial one: 2k must not be read as 2, nor 0x10
  // as 0. 9223372036854775808 is one more than the largest signed 64-bit value.
  for (const std::string_view bad : {"", "+", "-", "+-1", "2k", " 1", "9223372036854775808", "0x10"})
    EXPECT_EQ(decimal_i64(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vexa::convert
