// Hysteria, Hysteria2 and TUIC links.
#include "convert/scheme_quic.hpp"

#include <gtest/gtest.h>

#include "scheme_links.hpp"

namespace vexa::convert {
namespace {

using testing::check_link_cases;

// The bandwidth keys take the first value of a repeated key. With up=30, a later empty up= and
// upmbps=20, the result is 30, while an empty down= takes 5 from downmbps. Text keys the link
// lacks, such as sni, are written as "", but a missing alpn is left out.
TEST(SchemeQuic, Hysteria) {
  check_link_cases({
      {"hysteria://h.example:36712?protocol=udp&auth=tok&peer=p.example&insecure=1&upmbps=20&downmbps=100&"
       "alpn=h3&obfs=xplus#%F0%9F%87%B8%F0%9F%87%AC",
       "{alpn: [\"h3\"], auth_str: \"tok\", down: \"100\", name: \xF0\x9F\x87\xB8\xF0\x9F\x87\xAC, "
       "obfs: \"xplus\", port: \"36712\", protocol: \"udp\", server: \"h.example\", skip-cert-verify: "
       "true, sni: \"p.example\", type: \"hysteria\", up: \"20\"}"},
      // up and down win over the mbps keys; an empty up falls back
      {"hysteria://h:1?up=30&upmbps=20&up=&down=&downmbps=5#b",
       "{auth_str: \"\", down: \"5\", name: b, obfs: \"\", port: \"1\", protocol: \"\", server: \"h\", "
       "skip-cert-verify: false, sni: \"\", type: \"hysteria\", up: \"30\"}"},
      {"hysteria://h:1?up=&upmbps=20#c",
       "{auth_str: \"\", down: \"\", name: c, obfs: \"\", port: \"1\", protocol: \"\", server: \"h\", "
       "skip-cert-verify: false, sni: \"\", type: \"hysteria\", up: \"20\"}"},
  });
}

// Without a port the entry gets 443, and the square brackets around an IPv6 server are removed.
// The password key is left out when there is no user info, while up, down, obfs and sni are still
// written as empty texts, so a missing key and an empty one must not be mixed up here.
TEST(SchemeQuic, Hysteria2) {
  check_link_cases({
      // a single word without port; hy2 and hysteria2 are one scheme
      {"hy2://word@h.example#n",
       "{down: \"\", fingerprint: \"\", name: n, obfs: \"\", obfs-password: \"\", password: word, "
       "port: \"443\", server: \"h.example\", skip-cert-verify: false, sni: \"\", type: \"hysteria2\", "
       "up: \"\"}"},
      // user:pass is the whole password; no fallback to the mbps keys
      {"hysteria2://user:pass@[2001:db8::9]:8443/?sni=s&insecure=true&obfs=salamander&obfs-password=o&"
       "pinSHA256=AB&upmbps=20&alpn=h3#m",
       "{alpn: [\"h3\"], down: \"\", fingerprint: \"AB\", name: m, obfs: \"salamander\", obfs-password: "
       "\"o\", password: user:pass, port: \"8443\", server: \"2001:db8::9\", skip-cert-verify: true, "
       "sni: \"s\", type: \"hysteria2\", up: \"\"}"},
      // no user info, no password key
      {"hy2://h:1#e",
       "{down: \"\", fingerprint: \"\", name: e, obfs: \"\", obfs-password: \"\", port: \"1\", server: "
       "\"h\", skip-cert-verify: false, sni: \"\", type: \"hysteria2\", up: \"\"}"},
  });
}

// The colon in the user info picks the form: uuid:pw gives a uuid and a password, uuid: still
// gives a uuid with an empty password, and a lone word becomes the token. disable_sni=1 sets
// disable-sni, but disable_sni=true adds no key. An sni or alpn the link lacks is left out.
TEST(SchemeQuic, Tuic) {
  check_link_cases({
      {"tuic://uuid:pw@t.example:443?congestion_control=bbr&alpn=h3&sni=s&udp_relay_mode=native&disable_sni=1#v5",
       "{alpn: [\"h3\"], congestion-controller: \"bbr\", disable-sni: true, name: v5, password: pw, "
       "port: \"443\", server: \"t.example\", sni: \"s\", type: \"tuic\", udp: true, udp-relay-mode: "
       "\"native\", uuid: uuid}"},
      {"tuic://token@t:1?disable_sni=true#v4",
       "{name: v4, port: \"1\", server: \"t\", token: token, type: \"tuic\", udp: true}"},
      {"tuic://uuid:@t:1#e",
       "{name: e, password: , port: \"1\", server: \"t\", type: \"tuic\", udp: true, uuid: uuid}"},
  });
}

}  // namespace
}  // namespace vexa::convert
