// Shadowsocks and ShadowsocksR links as subscriptions ship them.
#include "convert/scheme_shadowsocks.hpp"

#include <gtest/gtest.h>

#include "scheme_links.hpp"

namespace vexa::convert {
namespace {

using testing::check_link_cases;
using testing::links_converted;

constexpr std::string_view kPlainAes =
    "{cipher: aes-128-gcm, name: n, password: pass, port: \"8388\", server: \"h\", type: \"ss\", "
    "udp: true}";

TEST(SchemeShadowsocks, CredentialForms) {
  check_link_cases({
      // base64 user info, plain user info, and the old form whose whole
      // body is base64 (padded or not) with the name outside it
      {"ss://YWVzLTEyOC1nY206cGFzcw@h:8388#n", std::string(kPlainAes)},
      {"ss://aes-128-gcm:pass@h:8388#n", std::string(kPlainAes)},
      {"ss://YWVzLTEyOC1nY206cGFzc0BoOjgzODg#n", std::string(kPlainAes)},
      {"ss://YWVzLTEyOC1nY206cGFzc0BoOjgzODg=#n", std::string(kPlainAes)},
      // padded standard base64 in the user info
      {"ss://YWVzLTI1Ni1nY206dGVzdA==@h:1#p",
       "{cipher: aes-256-gcm, name: p, password: test, port: \"1\", server: \"h\", type: \"ss\", udp: "
       "true}"},
      // an escaped password, an IPv6 server and a flag emoji in the name
      {"ss://chacha20-ietf-poly1305:p%40ss%3Aw@[2001:db8::1]:443#%F0%9F%87%AF%F0%9F%87%B5%20Tokyo",
       "{cipher: chacha20-ietf-poly1305, name: \xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 Tokyo, password: p@ss:w, "
       "port: \"443\", server: \"2001:db8::1\", type: \"ss\", udp: true}"},
      // user info decoding to text without a colon; old form that is not base64
      {"ss://YWJj@h:1#x", ""},
      {"ss://not*base64#x", ""},
  });
}

TEST(SchemeShadowsocks, UdpOverTcpAndPlugins) {
  check_link_cases({
      {"ss://aes-128-gcm:p@h:1?uot=1#u",
       "{cipher: aes-128-gcm, name: u, password: p, port: \"1\", server: \"h\", type: \"ss\", udp: "
       "true, udp-over-tcp: true}"},
      {"ss://aes-128-gcm:p@h:1?udp-over-tcp=true#u",
       "{cipher: aes-128-gcm, name: u, password: p, port: \"1\", server: \"h\", type: \"ss\", udp: "
       "true, udp-over-tcp: true}"},
      {"ss://aes-128-gcm:p@h:1?udp-over-tcp=1&uot=true#u",
       "{cipher: aes-128-gcm, name: u, password: p, port: \"1\", server: \"h\", type: \"ss\", udp: "
       "true}"},
      {"ss://aes-128-gcm:p@h:1/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example.com#o",
       "{cipher: aes-128-gcm, name: o, password: p, plugin: \"obfs\", plugin-opts: {host: \"cdn.example.com\", "
       "mode: \"http\"}, port: \"1\", server: \"h\", type: \"ss\", udp: true}"},
      {"ss://aes-128-gcm:p@h:1?plugin=v2ray-plugin%3Btls%3Bhost%3Dv.example.com#v",
       "{cipher: aes-128-gcm, name: v, password: p, plugin: \"v2ray-plugin\", plugin-opts: {host: "
       "\"v.example.com\", mode: \"\", path: \"\", tls: true}, port: \"1\", server: \"h\", type: \"ss\", "
       "udp: true}"},
      // a bare plugin name, and a plugin the entry has no keys for
      {"ss://aes-128-gcm:p@h:1?plugin=v2ray-plugin#b",
       "{cipher: aes-128-gcm, name: b, password: p, port: \"1\", server: \"h\", type: \"ss\", udp: "
       "true}"},
      {"ss://aes-128-gcm:p@h:1?plugin=kcptun%3Bkey%3Dx#k",
       "{cipher: aes-128-gcm, name: k, password: p, port: \"1\", server: \"h\", type: \"ss\", udp: "
       "true}"},
  });
}

TEST(SchemeShadowsocks, SkippedLinkKeepsItsName) {
  // The first link is dropped after its name was taken.
  EXPECT_EQ(links_converted({"ss://YWJj@h:1#x", "ss://aes-128-gcm:p@h:1#x"}),
            "{cipher: aes-128-gcm, name: x-01, password: p, port: \"1\", server: \"h\", type: \"ss\", udp: true}");
}

TEST(SchemeShadowsocks, Ssr) {
  check_link_cases({
      {"ssr://"
       "aC5leGFtcGxlLmNvbTo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6Y0dGemN3Lz9vYmZzcGFy"
       "YW09Ynk1bGVHRnRjR3hsJnByb3RvcGFyYW09TVRwciZyZW1hcmtzPVUxTlNJT2lLZ3VlQ3VR",
       "{cipher: \"aes-256-cfb\", name: SSR \xE8\x8A\x82\xE7\x82\xB9, obfs: \"tls1.2_ticket_auth\", "
       "obfs-param: o.example, password: pass, port: \"8388\", protocol: \"auth_aes128_md5\", protocol-param: "
       "1:k, server: \"h.example.com\", type: \"ssr\", udp: true}"},
      // a password piece that is not base64 leaves the password empty
      {"ssr://aDoxOm9yaWdpbjpyYzQtbWQ1OnBsYWluOiUlJS8_cmVtYXJrcz1lUQ",
       "{cipher: \"rc4-md5\", name: y, obfs: \"plain\", obfs-param: , password: , port: \"1\", protocol: "
       "\"origin\", protocol-param: , server: \"h\", type: \"ssr\", udp: true}"},
      // five pieces; no "/?"; not base64
      {"ssr://aDo4Mzg4Om9yaWdpbjphZXMtMjU2LWNmYjpwbGFpbi8_cmVtYXJrcz1lQQ", ""},
      {"ssr://aDoxOm9yaWdpbjpyYzQtbWQ1OnBsYWluOmNB", ""},
      {"ssr://h:1:origin", ""},
  });
}

}  // namespace
}  // namespace vexa::convert
