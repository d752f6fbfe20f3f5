// A seeded subscription as providers ship them, for the provider
// benchmarks: share links of socks5, http, ss, vmess (base64 JSON), vless,
// trojan and hysteria2 with the query keys such links usually carry, and
// their base64 form with CRLF every 76 columns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "base/base64.hpp"

namespace vexa::bench {

// Turns a seed and a count into the text of a provider's subscription. links() draws a scheme and
// a sub-seed for each entry, then calls that scheme's generator through the kSchemes table with a
// Link that holds the entry's own generator and its index. The generators put the URI together
// from Link's random fields, while host and name come from the index alone. subscription() is a
// separate last step that wraps the finished text in base64.
inline constexpr std::uint32_t kLinkSeed = 20261218;
using LinkRng = std::mt19937;

// Both bounds of the distribution are inclusive, hence n - 1; n must be at least 1.
inline int pick_below(LinkRng& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

// Writers of one link of each scheme.
struct Link {
  // A reference, so copies of a Link passed by value go on drawing from one generator, which must
  // outlive them.
  LinkRng& rng;
  int i;
  std::string host() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "node%05d.example.net", i);
    return buf;
  }
  // Ports run from 1024 to 61023, clear of the privileged range and within 16 bits.
  std::string port() { return std::to_string(1024 + pick_below(rng, 60000)); }
  // The fixed 4 and a are the version and variant digits of a random UUID; 36 characters and the
  // terminator fit in buf.
  std::string uuid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%08x%04x", static_cast<unsigned>(rng()),
                  pick_below(rng, 0x10000), pick_below(rng, 0x1000), pick_below(rng, 0x1000),
                  static_cast<unsigned>(rng()), pick_below(rng, 0x10000));
    return buf;
  }
  std::string password() { return "p" + std::to_string(rng()); }
  std::string sni() { return "cdn" + std::to_string(pick_below(rng, 100)) + ".example.com"; }
  std::string name(std::string_view scheme) const {
    // Fragments as providers write them: an emoji flag and a %-encoded space.
    return "%F0%9F%87%AF%F0%9F%87%B5%20" + std::string(scheme) + "-" + std::to_string(i);
  }
};

inline std::string gen_socks5(Link l) {
  return "socks5://" + base::base64_encode("u" + std::to_string(l.i) + ":" + l.password()) + "@" + l.host() + ":" +
         l.port() + "#" + l.name("socks5");
}
inline std::string gen_http(Link l) {
  return "http://u" + std::to_string(l.i) + ":" + l.password() + "@" + l.host() + ":" + l.port() + "#" + l.name("http");
}
inline std::string gen_ss(Link l) {
  static const char* const ciphers[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
  // The cipher and password travel as one base64url field without padding, so no +, / or = lands
  // in the user part of the URI.
  const std::string user = std::string(ciphers[pick_below(l.rng, 3)]) + ":" + l.password();
  return "ss://" +
         base::base64url_unpadded(
             base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(user.data()), user.size())) +
         "@" + l.host() + ":" + l.port() + "#" + l.name("ss");
}
inline std::string gen_vmess(Link l) {
  // One draw settles net, host and path together, so a tcp entry leaves the latter two empty.
  const bool ws = pick_below(l.rng, 2) == 0;
  std::string json = R"({"v":"2","ps":"vmess-)" + std::to_string(l.i) + R"(","add":")" + l.host() + R"(","port":")" +
                     l.port() + R"(","id":")" + l.uuid() + R"(","aid":"0","scy":"auto","net":")" + (ws ? "ws" : "tcp") +
                     R"(","type":"none","host":")" + (ws ? l.sni() : "") + R"(","path":")" + (ws ? "/ws" : "") +
                     R"(","tls":"tls","sni":")" + l.sni() + R"("})";
  return "vmess://" + base::base64_encode(json);
}
inline std::string gen_vless(Link l) {
  std::string q = "encryption=none&security=tls&sni=" + l.sni();
  if (pick_below(l.rng, 2) == 0) q += "&type=ws&host=" + l.sni() + "&path=%2Fray";
  else q += "&type=grpc&serviceName=svc" + std::to_string(pick_below(l.rng, 100));
  return "vless://" + l.uuid() + "@" + l.host() + ":" + l.port() + "?" + q + "#" + l.name("vless");
}
inline std::string gen_trojan(Link l) {
  return "trojan://" + l.password() + "@" + l.host() + ":" + l.port() + "?sni=" + l.sni() +
         "&type=tcp&allowInsecure=0#" + l.name("trojan");
}
inline std::string gen_hysteria2(Link l) {
  return "hysteria2://" + l.password() + "@" + l.host() + ":" + l.port() + "?sni=" + l.sni() +
         "&obfs=salamander&obfs-password=" + l.password() + "&insecure=0#" + l.name("hysteria2");
}

struct Scheme {
  std::string_view name;
  std::string (*gen)(Link);
};
// The drawn number indexes this table, so reordering or adding entries changes the links a seed
// gives.
inline constexpr Scheme kSchemes[] = {
    {"socks5", gen_socks5}, {"http", gen_http},           {"ss", gen_ss}, {"vmess", gen_vmess}, {"vless", gen_vless},
    {"trojan", gen_trojan}, {"hysteria2", gen_hysteria2},
};
inline constexpr std::size_t kSchemeCount = std::size(kSchemes);

// The links, one a line; `only` keeps one scheme's. The first `count`
// of a longer run are the same links.
inline std::string links(int count, std::size_t only = kSchemeCount, std::uint32_t seed = kLinkSeed) {
  LinkRng rng(seed);
  std::string out;
  for (int i = 0; i < count; ++i) {
    const std::size_t s = static_cast<std::size_t>(pick_below(rng, static_cast<int>(kSchemeCount)));
    // Each entry takes just two steps' worth of draws from the main generator, however many its
    // link needs, so changing one scheme's fields leaves the other entries as they were.
    LinkRng entry_rng(rng());
    const std::string link = kSchemes[s].gen(Link{entry_rng, i});
    // kSchemeCount, one past the last index, means every scheme. Filtering comes after generation,
    // so kept links have their usual index and content, and fewer than `count` come back.
    if (only == kSchemeCount || s == only) out += link + "\n";
  }
  return out;
}

inline std::string subscription(const std::string& text) {
  const std::string flat = base::base64_encode(text);
  std::string out;
  // The last line may be short but still ends in CRLF: 100 characters become lines of 76 and 24.
  for (std::size_t at = 0; at < flat.size(); at += 76) out += flat.substr(at, 76) + "\r\n";
  return out;
}

}  // namespace vexa::bench
