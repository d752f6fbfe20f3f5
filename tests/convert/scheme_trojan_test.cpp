// Trojan and AnyTLS links.
#include "convert/scheme_trojan.hpp"

#include <gtest/gtest.h>

#include "scheme_links.hpp"

namespace vexa::convert {
namespace {

using testing::check_link_cases;

// allowInsecure=True gives true, but yes gives false. The network name is lower-cased, so WS
// selects ws. The path keeps its ed query as plain text: /ws?ed=1 yields no early-data keys here,
// unlike the JSON form of VMess.
TEST(SchemeTrojan, Links) {
  check_link_cases({
      {"trojan://p%40ss@t.example.com:443?sni=s.example.com&allowInsecure=True&type=WS&path=%2Fws%3Fed%3D1&"
       "alpn=h2,http/1.1#%E6%97%A5%E6%9C%AC%20%F0%9F%9A%80",
       "{alpn: [\"h2\", \"http/1.1\"], name: \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80, network: \"ws\", "
       "password: p@ss, port: \"443\", server: \"t.example.com\", skip-cert-verify: true, sni: s.example.com, "
       "type: \"trojan\", udp: true, ws-opts: {headers: {User-Agent: \"__RAND_USER_AGENT__\"}, path: "
       "/ws?ed=1}}"},
      {"trojan://pw@[::1]:8443?type=grpc&allowInsecure=yes&fp=firefox&pcs=AA#g",
       "{client-fingerprint: \"firefox\", fingerprint: \"AA\", grpc-opts: {grpc-service-name: }, name: "
       "g, network: \"grpc\", password: pw, port: \"8443\", server: \"::1\", skip-cert-verify: false, "
       "type: \"trojan\", udp: true}"},
      // no fingerprint without one in the link; an empty server and port
      // pass through for the entry's own check
      {"trojan://pw@#e",
       "{name: e, password: pw, port: \"\", server: \"\", skip-cert-verify: false, type: \"trojan\", "
       "udp: true}"},
  });
}

// A lone word in the user info fills both username and password, but user: with its colon keeps
// the password empty. The reader must therefore tell an absent password from an empty one. A link
// without a port gives no entry, whereas Trojan passes the empty port on.
TEST(SchemeAnytls, Links) {
  check_link_cases({
      {"anytls://secret@a.example:443?sni=s&insecure=1&hpkp=AB#a",
       "{fingerprint: \"AB\", name: a, password: secret, port: \"443\", server: \"a.example\", skip-cert-verify: "
       "true, sni: \"s\", type: \"anytls\", udp: true, username: secret}"},
      {"anytls://user:@h:443#b",
       "{fingerprint: \"\", name: b, password: , port: \"443\", server: \"h\", skip-cert-verify: false, "
       "sni: \"\", type: \"anytls\", udp: true, username: user}"},
      {"anytls://user:pw@h:443",
       "{fingerprint: \"\", name: h:443, password: pw, port: \"443\", server: \"h\", skip-cert-verify: "
       "false, sni: \"\", type: \"anytls\", udp: true, username: user}"},
      {"anytls://user@h#c", ""},
  });
}

}  // namespace
}  // namespace vexa::convert
