// SOCKS and HTTP proxy links.
#include "convert/scheme_proxy.hpp"

#include <gtest/gtest.h>

#include "scheme_links.hpp"

namespace vexa::convert {
namespace {

using testing::check_link_cases;

TEST(SchemeProxy, Links) {
  check_link_cases({
      {"socks://dXNlcjpwYXNz@h:1080#s",
       "{name: s, password: pass, port: \"1080\", server: \"h\", skip-cert-verify: false, type: \"socks5\", "
       "username: user}"},
      {"socks://dXNlcjpwYXNz@h:1080",
       "{name: h:1080, password: pass, port: \"1080\", server: \"h\", skip-cert-verify: false, type: "
       "\"socks5\", username: user}"},
      // an escaped at sign stays escaped; three pieces give no password
      {"socks5://u:p%40ss@h:1#a",
       "{name: a, password: p%40ss, port: \"1\", server: \"h\", skip-cert-verify: false, type: \"socks5\", "
       "username: u}"},
      {"socks5h://YTpiOmM=@h:1#b",
       "{name: b, password: , port: \"1\", server: \"h\", skip-cert-verify: false, type: \"socks5\", "
       "username: a}"},
      // a user name alone that is also valid base64 stays the user name
      {"socks://user@[::1]:1080#c",
       "{name: c, password: , port: \"1080\", server: \"::1\", skip-cert-verify: false, type: \"socks5\", "
       "username: user}"},
      {"https://u:p@proxy.example:443#%E2%9C%88",
       "{name: \xE2\x9C\x88, password: p, port: \"443\", server: \"proxy.example\", skip-cert-verify: "
       "false, tls: true, type: \"http\", username: u}"},
      {"http://h:3128",
       "{name: h:3128, password: , port: \"3128\", server: \"h\", skip-cert-verify: false, type: \"http\", "
       "username: }"},
      {"http://u:p@h#x", ""},
  });
}

}  // namespace
}  // namespace vexa::convert
