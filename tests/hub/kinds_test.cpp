// The kind tables of `proxies:` and `proxy-groups:` walked through an apply:
// each type text builds an outbound of its own kind, with its kind's
// defaults, or is refused with the text a document gets today.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "group/health_check.hpp"
#include "group/provider.hpp"
#include "group/proxy.hpp"
#include "hub/applied.hpp"
#include "hub/build_groups.hpp"
#include "hub/parse_proxy.hpp"
#include "tunnel/registry.hpp"

namespace vexa::hub {
namespace {

using test::Applied;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What an entry of a type needs beyond name, server and port to pass its
// own checks.
std::string keys_beyond_the_server(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"ss", ", password: p, cipher: aes-128-gcm"},
      {"ss2022", ", password: p, cipher: 2022-blake3-aes-128-gcm"},
      {"ssr", ", password: p, cipher: none, obfs: plain, protocol: origin"},
      {"vexa", ", password: p, cipher: none, obfs: plain, protocol: origin"},
      {"snell", ", psk: k"},
      {"vless", ", uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"trojan", ", password: p"},
      {"vmess", ", uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8, alterId: 0, cipher: auto"},
      {"ssh", ", username: u"},
      {"sudoku", ", key: k"},
      {"mieru", ", transport: TCP, username: u, password: p"},
      {"anytls", ", password: p"},
      {"tuic", ", uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"hysteria", ", up: 10, down: 10"},
      {"wireguard",
       ", private-key: 'OD3rKeQpe76Z5l1QfyXnB19KlnTXr2TxpdUPV0fGLFs=', public-key: "
       "'KTERsSiVwlxsMH/jTiWUNS7if5YCeswO9nadO1c2mjo=', ip: 10.0.0.2"},
      {"masque",
       ", private-key: '"
       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgB9MUlU4QjeBHgxo8e0AEvXdGc2zm620pXxc1Zf0tjmuhRANCAAQB"
       "NUbpEMJs9A69TWRZKTStOqpiOzECAl0DokoNmr/A42l47VwoSRUyTTUEdZ4JezvdCQV9w+qwfLaUfc3CP6uU"
       "', public-key: '"
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEATVG6RDCbPQOvU1kWSk0rTqqYjsxAgJdA6JKDZq/wONpeO1cKEkVMk01BHWeCXs7"
       "3QkFfcPqsHy2lH3Nwj+rlA=="
       "', ip: 10.0.0.2"},
  };
  const auto* row = std::ranges::find(kKeys, type, &std::pair<std::string_view, std::string_view>::first);
  return row == std::end(kKeys) ? std::string() : std::string(row->second);
}

// A built type reports the adapter whose display name is its type text (ss
// and ss2022 the Shadowsocks one), so a row that builds another protocol's
// outbound shows here; a type not built yet is refused with a temporary
// text.
TEST(OutboundKinds, EveryProxyTypeBuildsItsOwnProtocolOrIsRefused) {
  Applied a;
  const std::string dns = "dns:\n  enable: true\n  nameserver: ['rcode://server_failure']\n";
  for (const std::string_view text : proxy_type_texts()) {
    SCOPED_TRACE(std::string(text));
    const auto r = a.apply(dns + "proxies:\n  - {name: a, type: " + std::string(text) + ", server: 127.0.0.1, port: 1" +
                           keys_beyond_the_server(text) + "}\nrules:\n  - MATCH,a\n");
    if (!r.has_value()) {
      EXPECT_TRUE(r.error().message().starts_with("proxy 0: ")) << r.error().message();
      // A vexa server is the real one encrypted, which a plain address is not.
      if (text == "vexa") {
        EXPECT_TRUE(r.error().message().starts_with("proxy 0: parse vexa server error: ")) << r.error().message();
        continue;
      }
      EXPECT_NE(r.error().message().find(" not built yet"), std::string::npos) << r.error().message();
      continue;
    }
    const auto built = tunnel::lookup_proxy("a");
    ASSERT_NE(built, nullptr);
    // Both Shadowsocks types build the one Shadowsocks adapter; ssr's is
    // named in full.
    const std::string_view own = text == "ss" || text == "ss2022" ? "shadowsocks"
                                 : text == "ssr"                  ? "shadowsocksr"
                                                                  : text;
    EXPECT_EQ(lower(outbound::adapter_type_name(built->adapter_type())), own);
  }
  for (const char* unknown : {"nope", "HTTP", "Socks5", ""}) {
    const auto r = a.apply(std::string("proxies:\n  - {name: a, type: '") + unknown +
                           "', server: 127.0.0.1, port: 1}\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_FALSE(r.has_value()) << unknown;
    EXPECT_EQ(r.error().message(), std::string("proxy 0: unsupport proxy type: ") + unknown);
  }
}

// Each kind builds a group of its adapter type whose health check runs at the
// kind's default when the entry sets no interval, and at the entry's own
// otherwise; relay is refused with the text that names its replacement.
TEST(GroupKinds, EveryKindBuildsItsGroupWithItsDefaults) {
  Applied a;
  for (const GroupKind& kind : group_kinds()) {
    SCOPED_TRACE(std::string(kind.type));
    for (const std::string interval : {"", ", interval: 7"}) {
      const auto r = a.apply("proxy-groups:\n  - {name: g, type: " + std::string(kind.type) + ", proxies: [DIRECT]" +
                             interval + "}\nrules:\n  - MATCH,g\n");
      if (kind.adapter == outbound::AdapterType::Relay) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  "proxy group[0]: unsupported type: The group [g] with relay type was removed, "
                  "please using dialer-proxy instead");
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().message();
      const auto g = tunnel::lookup_proxy("g");
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->adapter_type(), kind.adapter);
      const auto providers = tunnel::providers_snapshot();
      ASSERT_TRUE(providers.contains("g"));
      const std::chrono::seconds want(interval.empty() ? kind.default_interval : 7);
      EXPECT_EQ(providers.at("g")->health_checker()->interval(), want) << interval;
    }
  }
  for (const char* unknown : {"Select", "url_test", "round-robin"}) {
    const auto r = a.apply(std::string("proxy-groups:\n  - {name: g, type: ") + unknown +
                           ", proxies: [DIRECT]}\nrules:\n  - MATCH,DIRECT\n");
    ASSERT_FALSE(r.has_value()) << unknown;
    EXPECT_EQ(r.error().message(), std::string("proxy group[0]: unsupported type: ") + unknown);
  }
}

}  // namespace
}  // namespace vexa::hub
