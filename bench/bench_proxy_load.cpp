// bench-proxy-load: what turning a big `proxies:` list into outbounds costs
// beside reading its YAML, in time and in heap.
//
// The document: 10,000 entries from a seeded generator over every `type:`
// text the dispatch knows (ss and ss2022 a quarter together, vmess, vless
// and trojan 15% each, hysteria2 10%, the other types sharing the last
// 20%), each with the blocks such entries usually carry (transports, TLS,
// REALITY, plugins, peers).
//
//   (a) the YAML reader building the tree: time T0, heap H0
//   (b) every entry through parse_proxy, the settings of protocols not
//       built yet kept through the benchmark hook: time, heap kept
//   (c) the entries (b) built, as one provider list
//   (d) one entry of 200,000 keys
//
// Bounds: (b) <= 0.3 x T0; (c) <= 1.1 x (b) over the same entries; the time
// per entry of 10,000 <= 1.1 x that of 1,000; (d) per key <= 2 x (b)'s per
// key; heap kept <= 768 B an entry and, per type, <= 0.35 x its entries'
// share of H0; peak heap <= H0 + kept + 256 KiB. Entries refused
// (a protocol whose decoding is not there yet, or a step that needs a
// facility not built yet) are counted per type with their first refusal, so
// the run covers those types as soon as they build. The last line names the
// worst ratio against its bound.
//
// Heap is counted by wrapping malloc and friends (glibc): every allocation
// moves one counter whose peak is kept. mallinfo2's figure for the tree is
// printed beside it.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/node.hpp"
#include "config/yaml_document.hpp"
#include "counting_malloc.hpp"
#include "hub/parse_proxy.hpp"
#include "hub/provider_proxies.hpp"
#include "log/log.hpp"
#include "outbound/dns/dns_outbound.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"

namespace {

using vexa::bench::g_in_use;
using vexa::bench::g_peak;

using namespace vexa;
using Clock = std::chrono::steady_clock;
using Rng = std::mt19937;

constexpr int kEntries = 10'000;
constexpr int kSmallEntries = 1'000;
constexpr int kWideKeys = 200'000;
constexpr int kShareEntries = 5'000;
constexpr std::uint32_t kSeed = 20261218;

std::int64_t in_use() { return g_in_use.load(); }

// The heap malloc itself reports in use, for the tree's figure beside the
// counter's.
std::int64_t mallinfo_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 m = mallinfo2();
  return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#else
  return -1;
#endif
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int pick(Rng& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

template <std::size_t N>
const char* pick(Rng& rng, const char* const (&from)[N]) {
  return from[pick(rng, static_cast<int>(N))];
}

// Writers of the values entries share.
struct Out {
  std::string& s;
  Rng& rng;
  void key(std::string_view k, std::string_view v) {
    s += ", ";
    s += k;
    s += ": ";
    s += v;
  }
  void key(std::string_view k, long v) { key(k, std::to_string(v)); }
  void head(std::string_view type, int i) {
    s += "  - {name: ";
    s += type;
    s += '-';
    s += std::to_string(i);
    key("type", type);
    char host[48];
    std::snprintf(host, sizeof host, "node%05d.example.net", i);
    key("server", host);
    key("port", 1024 + pick(rng, 60000));
  }
  void end() { s += "}\n"; }
  std::string uuid() {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(rng()), pick(rng, 0x10000),
                  pick(rng, 0x1000), pick(rng, 0x1000),
                  static_cast<unsigned long long>(rng()) << 16 | static_cast<unsigned>(pick(rng, 0x10000)));
    return buf;
  }
  std::string password() { return "p" + std::to_string(rng()); }
  void tls_keys(bool sni_key = true) {
    key(sni_key ? "sni" : "servername", "cdn" + std::to_string(pick(rng, 100)) + ".example.com");
    if (pick(rng, 4) == 0) key("skip-cert-verify", "true");
    if (pick(rng, 2) == 0) key("client-fingerprint", pick(rng, {"chrome", "firefox", "safari", "random"}));
    if (pick(rng, 3) == 0) key("alpn", "[h2, http/1.1]");
  }
  void ws_opts() {
    key("network", "ws");
    key("ws-opts", "{path: /ws" + std::to_string(pick(rng, 1000)) + ", headers: {Host: cdn.example.com}}");
  }
  void grpc_opts() {
    key("network", "grpc");
    key("grpc-opts", "{grpc-service-name: svc" + std::to_string(pick(rng, 100)) + "}");
  }
  void reality_opts() {
    key("reality-opts", "{public-key: SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc, short-id: " +
                            std::to_string(10000000 + pick(rng, 89999999)) + "}");
  }
  void smux_opts() {
    if (pick(rng, 10) == 0) key("smux", "{enabled: false, protocol: h2mux, max-connections: 4}");
  }
};

constexpr std::string_view kWgPrivate = "OD3rKeQpe76Z5l1QfyXnB19KlnTXr2TxpdUPV0fGLFs=";
constexpr std::string_view kWgPeer = "KTERsSiVwlxsMH/jTiWUNS7if5YCeswO9nadO1c2mjo=";
// A P-256 pair (PKCS#8 and SubjectPublicKeyInfo) that openssl made.
constexpr std::string_view kP256Private =
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgB9MUlU4QjeBHgxo8e0AEvXdGc2zm620pXxc1Zf0tjmuhRANCAAQBNUbpEMJs9A69TWRZ"
    "KTStOqpiOzECAl0DokoNmr/A42l47VwoSRUyTTUEdZ4JezvdCQV9w+qwfLaUfc3CP6uU";
constexpr std::string_view kP256Public =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEATVG6RDCbPQOvU1kWSk0rTqqYjsxAgJdA6JKDZq/wONpeO1cKEkVMk01BHWeCXs73QkFfcPqsHy2lH3"
    "Nwj+rlA==";

void gen_ss(Out o, int i) {
  o.head("ss", i);
  o.key("cipher", pick(o.rng, {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}));
  o.key("password", o.password());
  o.key("udp", "true");
  switch (pick(o.rng, 4)) {
    case 0:
      o.key("plugin", "obfs");
      o.key("plugin-opts", "{mode: tls, host: bing.com}");
      break;
    case 1:
      o.key("plugin", "v2ray-plugin");
      o.key("plugin-opts", "{mode: websocket, tls: true, host: cdn.example.com, path: /ray, mux: true}");
      break;
    case 2: o.key("udp-over-tcp", "true"); break;
    default: break;
  }
  o.end();
}
void gen_ss2022(Out o, int i) {
  o.head("ss2022", i);
  o.key("cipher", "2022-blake3-aes-128-gcm");
  o.key("password", "'AAECAwQFBgcICQoLDA0ODw=='");
  o.key("udp", "true");
  if (pick(o.rng, 3) == 0) o.key("udp-over-tcp", "true");
  if (pick(o.rng, 4) == 0)
    o.key("plugin", "shadow-tls"), o.key("plugin-opts", "{host: cloud.example.com, password: s, version: 3}");
  o.end();
}
void gen_ssr(Out o, int i) {
  o.head("ssr", i);
  o.key("cipher", pick(o.rng, {"none", "aes-256-cfb", "chacha20-ietf"}));
  o.key("password", o.password());
  o.key("obfs", pick(o.rng, {"plain", "http_simple", "tls1.2_ticket_auth"}));
  o.key("protocol", pick(o.rng, {"origin", "auth_aes128_md5", "auth_chain_a"}));
  o.key("obfs-param", "download.example.com");
  o.key("protocol-param", "1234:abcd");
  o.key("udp", "true");
  o.end();
}
// The server name carries the encrypted address; it opens only under the
// salt the build was made with (the test salt's row).
void gen_vexa(Out o, int i) {
  o.s +=
      "  - {name: vexa-" + std::to_string(i) +
      ", type: vexa, port: 0, server: "
      "p-b732433f7fae56680d7f198bd5dc37c7e66bd19e407cb105fcdbfe8d6a3f2c76e0df4850e4b9850e12db3054f691ef44-example.com";
  o.key("cipher", "none");
  o.key("password", o.password());
  o.key("obfs", "plain");
  o.key("protocol", "origin");
  o.end();
}
void gen_vmess(Out o, int i) {
  o.head("vmess", i);
  o.key("uuid", o.uuid());
  o.key("alterId", 0);
  o.key("cipher", pick(o.rng, {"auto", "aes-128-gcm", "chacha20-poly1305", "none"}));
  o.key("udp", "true");
  o.key("tls", "true");
  o.tls_keys(false);
  switch (pick(o.rng, 4)) {
    case 0:
    case 1: o.ws_opts(); break;
    case 2: o.grpc_opts(); break;
    default: o.key("network", "h2"); o.key("h2-opts", "{host: [cdn.example.com], path: /h2}");
  }
  o.smux_opts();
  o.end();
}
void gen_vless(Out o, int i) {
  o.head("vless", i);
  o.key("uuid", o.uuid());
  o.key("udp", "true");
  o.key("tls", "true");
  o.key("packet-encoding", "xudp");
  if (pick(o.rng, 2) == 0) {
    o.key("flow", "xtls-rprx-vision");
    o.key("servername", "www.microsoft.com");
    o.key("client-fingerprint", "chrome");
    o.reality_opts();
    o.key("network", "tcp");
  } else if (pick(o.rng, 2) == 0) {
    o.tls_keys(false);
    o.ws_opts();
  } else {
    o.tls_keys(false);
    o.grpc_opts();
    o.reality_opts();
  }
  o.end();
}
void gen_trojan(Out o, int i) {
  o.head("trojan", i);
  o.key("password", o.password());
  o.key("udp", "true");
  o.tls_keys();
  switch (pick(o.rng, 3)) {
    case 0: o.ws_opts(); break;
    case 1: o.grpc_opts(); break;
    default: break;
  }
  if (pick(o.rng, 5) == 0) o.key("ss-opts", "{enabled: true, method: aes-128-gcm, password: t}");
  o.smux_opts();
  o.end();
}
void gen_hysteria2(Out o, int i) {
  o.head("hysteria2", i);
  o.key("password", o.password());
  if (pick(o.rng, 3) == 0) o.key("ports", "20000-30000"), o.key("hop-interval", 30);
  o.key("up", "'30 Mbps'");
  o.key("down", "'200 Mbps'");
  if (pick(o.rng, 2) == 0) o.key("obfs", "salamander"), o.key("obfs-password", o.password());
  o.key("sni", "h2.example.com");
  o.key("alpn", "[h3]");
  if (pick(o.rng, 4) == 0) o.key("skip-cert-verify", "true");
  o.end();
}
void gen_hysteria(Out o, int i) {
  o.head("hysteria", i);
  o.key("auth-str", o.password());
  o.key("up", "'30 Mbps'");
  o.key("down", "'200 Mbps'");
  o.key("protocol", "udp");
  o.key("sni", "h.example.com");
  o.key("alpn", "[h3]");
  o.end();
}
void gen_tuic(Out o, int i) {
  o.head("tuic", i);
  o.key("uuid", o.uuid());
  o.key("password", o.password());
  o.key("alpn", "[h3]");
  o.key("congestion-controller", pick(o.rng, {"bbr", "cubic", "new_reno"}));
  o.key("udp-relay-mode", pick(o.rng, {"native", "quic"}));
  o.key("request-timeout", 8000);
  o.key("sni", "t.example.com");
  o.end();
}
void gen_wireguard(Out o, int i) {
  o.head("wireguard", i);
  o.key("private-key", "'" + std::string(kWgPrivate) + "'");
  o.key("public-key", "'" + std::string(kWgPeer) + "'");
  o.key("ip", "172.16.0.2");
  o.key("ipv6", "'fd01:5ca1:ab1e::2'");
  o.key("mtu", 1280);
  o.key("udp", "true");
  o.key("reserved", "[1, 2, 3]");
  if (pick(o.rng, 3) == 0)
    o.key("amnezia-wg-option", "{jc: 4, jmin: 40, jmax: 70, s1: 0, s2: 0, h1: 1, h2: 2, h3: 3, h4: 4}");
  o.end();
}
void gen_masque(Out o, int i) {
  o.head("masque", i);
  o.key("private-key", "'" + std::string(kP256Private) + "'");
  o.key("public-key", "'" + std::string(kP256Public) + "'");
  o.key("ip", "172.16.0.2");
  o.key("ipv6", "'fd01:5ca1:ab1e::2'");
  o.key("sni", "consumer-masque.example.com");
  o.key("udp", "true");
  o.end();
}
void gen_snell(Out o, int i) {
  o.head("snell", i);
  o.key("psk", o.password());
  o.key("version", pick(o.rng, 2) + 2);
  o.key("obfs-opts", "{mode: http, host: bing.com}");
  o.end();
}
void gen_http(Out o, int i) {
  o.head("http", i);
  o.key("username", "u");
  o.key("password", o.password());
  if (pick(o.rng, 2) == 0) o.key("tls", "true"), o.key("sni", "p.example.com");
  o.key("headers", "{X-Via: bench}");
  o.end();
}
void gen_socks5(Out o, int i) {
  o.head("socks5", i);
  o.key("username", "u");
  o.key("password", o.password());
  o.key("udp", "true");
  if (pick(o.rng, 4) == 0) o.key("tls", "true"), o.key("skip-cert-verify", "true");
  o.end();
}
void gen_dns(Out o, int i) { o.s += "  - {name: dns-" + std::to_string(i) + ", type: dns}\n"; }
void gen_direct(Out o, int i) {
  o.s += "  - {name: direct-" + std::to_string(i) + ", type: direct, udp: true";
  if (pick(o.rng, 2) == 0) o.key("interface-name", "eth0"), o.key("routing-mark", 255);
  o.end();
}
void gen_reject(Out o, int i) { o.s += "  - {name: reject-" + std::to_string(i) + ", type: reject}\n"; }
void gen_ssh(Out o, int i) {
  o.head("ssh", i);
  o.key("username", "root");
  o.key("password", o.password());
  o.key("host-key-algorithms", "[rsa-sha2-512, ssh-ed25519]");
  o.end();
}
void gen_mieru(Out o, int i) {
  o.head("mieru", i);
  o.key("port-range", "2090-2099");
  o.key("transport", "TCP");
  o.key("username", "u");
  o.key("password", o.password());
  o.key("multiplexing", "MULTIPLEXING_LOW");
  o.end();
}
void gen_sudoku(Out o, int i) {
  o.head("sudoku", i);
  o.key("key", o.password());
  o.key("aead-method", "chacha20-poly1305");
  o.key("padding-min", 2);
  o.key("padding-max", 7);
  o.key("table-type", "prefer_ascii");
  o.key("enable-pure-downlink", "false");
  o.end();
}
void gen_anytls(Out o, int i) {
  o.head("anytls", i);
  o.key("password", o.password());
  o.key("udp", "true");
  o.tls_keys();
  o.end();
}
void gen_trusttunnel(Out o, int i) {
  o.head("trusttunnel", i);
  o.key("username", "u");
  o.key("password", o.password());
  o.key("udp", "true");
  o.tls_keys();
  if (pick(o.rng, 2) == 0) o.key("quic", "true");
  o.end();
}

struct Kind {
  std::string_view type;
  double share;  // of the whole document
  void (*gen)(Out, int);
};

constexpr double kRest = 0.20 / 17;
constexpr Kind kKinds[] = {
    {"ss", 0.125, gen_ss},
    {"ss2022", 0.125, gen_ss2022},
    {"vmess", 0.15, gen_vmess},
    {"vless", 0.15, gen_vless},
    {"trojan", 0.15, gen_trojan},
    {"hysteria2", 0.10, gen_hysteria2},
    {"ssr", kRest, gen_ssr},
    {"vexa", kRest, gen_vexa},
    {"snell", kRest, gen_snell},
    {"anytls", kRest, gen_anytls},
    {"trusttunnel", kRest, gen_trusttunnel},
    {"masque", kRest, gen_masque},
    {"wireguard", kRest, gen_wireguard},
    {"mieru", kRest, gen_mieru},
    {"sudoku", kRest, gen_sudoku},
    {"dns", kRest, gen_dns},
    {"socks5", kRest, gen_socks5},
    {"http", kRest, gen_http},
    {"tuic", kRest, gen_tuic},
    {"hysteria", kRest, gen_hysteria},
    {"ssh", kRest, gen_ssh},
    {"direct", kRest, gen_direct},
    {"reject", kRest, gen_reject},
};
constexpr std::size_t kKindCount = std::size(kKinds);

// The kind of each entry, seeded, so that a run of 1,000 is the first
// 1,000 of the run of 10,000.
std::vector<std::size_t> kinds_of(int count) {
  Rng rng(kSeed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::size_t> out;
  for (int i = 0; i < count; ++i) {
    double x = u(rng), acc = 0;
    std::size_t k = 0;
    for (; k + 1 < kKindCount; ++k) {
      acc += kKinds[k].share;
      if (x < acc) break;
    }
    out.push_back(k);
  }
  return out;
}

// The `proxies:` document of these entries; `only` keeps one kind's.
std::string document(const std::vector<std::size_t>& kinds, std::size_t only = kKindCount,
                     Rng::result_type seed = kSeed + 1) {
  std::string s = "proxies:\n";
  Rng rng(seed);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    Rng entry_rng(rng());
    if (only == kKindCount || kinds[i] == only) kKinds[kinds[i]].gen(Out{s, entry_rng}, static_cast<int>(i));
  }
  return s;
}

config::Node load(const std::string& text) {
  auto doc = config::load_yaml(text);
  if (!doc) {
    std::fprintf(stderr, "bench-proxy-load: document refused: %s\n", doc.error().reason().c_str());
    std::exit(1);
  }
  return std::move(*doc);
}

std::size_t keys_in(const config::Node& n) {
  std::size_t count = 0;
  if (n.is_map())
    for (const config::NodeEntry& e : n.entries()) count += 1 + keys_in(e.value);
  else if (n.is_seq())
    for (const config::Node& item : n.items()) count += keys_in(item);
  return count;
}

// A daemon with DNS on has a relay for `type: dns` entries to take; the
// bench never sends them a query.
class IdleRelay final : public outbound::dns::DnsRelay {
 public:
  io::Task<outbound::OutboundResult<base::Bytes>> exchange(base::Bytes, std::uint32_t) override {
    co_return outbound::outbound_fail(base::BaseError::message("bench: no DNS"));
  }
};

struct Harness {
  testing::TestRuntime rt{1};
  hub::OutboundDeps deps{.runtime = rt.runtime_ptr(),
                         .rand = std::make_shared<rt::SystemRand>(),
                         .clock = std::make_shared<base::SystemWallClock>()};
  std::vector<std::shared_ptr<const void>> kept;
  std::vector<outbound::OutboundAdapterPtr> built;
  hub::ParseProxyOptions options{
      .proxy_registry = [](std::string_view) { return outbound::ProxyPtr(); },
      .keep_unbuilt = [this](std::shared_ptr<const void> s) { kept.push_back(std::move(s)); }};
  Harness() {
    kept.reserve(kEntries + 1);
    built.reserve(kEntries + 1);
    outbound::dns::set_global_dns_relay(std::make_shared<IdleRelay>());
  }
  ~Harness() { outbound::dns::set_global_dns_relay(nullptr); }
  void release() {
    kept.clear();
    built.clear();
  }
  // What a load shares between its entries, as the daemon makes it anew
  // for each configuration it applies.
  void new_load() {
    deps.derivations = std::make_shared<outbound::options::DerivationMemo>();
    deps.dialers = std::make_shared<rt::DialerShare>();
  }
};

struct PerKind {
  int entries = 0, refused = 0;
  std::int64_t kept = 0, tree = 0;
  double seconds = 0;
  std::string first_refusal;
};

// (b): every entry through parse_proxy; heap kept counted per kind. Returns
// the seconds.
double load_each(Harness& h, const config::Node& doc, const std::vector<std::size_t>& kinds,
                 std::vector<PerKind>* per_kind, std::vector<std::size_t>* passed) {
  const auto t0 = Clock::now();
  h.new_load();
  std::size_t i = 0;
  for (const config::Node& entry : doc.find("proxies")->items()) {
    const std::int64_t before = per_kind ? in_use() : 0;
    const auto start = per_kind ? Clock::now() : Clock::time_point();
    auto r = hub::parse_proxy(entry, h.options, h.deps);
    if (per_kind) (*per_kind)[kinds[i]].seconds += seconds_since(start);
    if (r && *r) h.built.push_back(std::move(*r));
    if (per_kind) {
      PerKind& k = (*per_kind)[kinds[i]];
      ++k.entries;
      if (!r) {
        if (k.refused++ == 0) k.first_refusal = r.error().message();
      } else {
        k.kept += in_use() - before;
        if (passed) passed->push_back(i);
      }
    }
    ++i;
  }
  return seconds_since(t0);
}

template <class Fn>
double best_of(int rounds, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) best = std::min(best, fn());
  return best;
}

struct Verdict {
  std::string name;
  double value, bound;
};

}  // namespace

int main() {
  log::set_log_level(log::LogLevel::Error);
  Harness h;
  const auto kinds = kinds_of(kEntries);
  const std::string text = document(kinds);
  std::printf("document: %d entries, %zu types, %.1f KiB\n", kEntries, kKindCount, text.size() / 1024.0);

  // A document like the measured one, loaded and released first: a
  // library keeps what its first use of an algorithm looks up (libcrypto's
  // tables and providers, say) for the whole process, which no entry
  // should be charged for.
  {
    const config::Node warm = load(document(kinds, kKindCount, kSeed + 2));
    load_each(h, warm, kinds, nullptr, nullptr);
    h.release();
  }

  // (a) the tree, and with it everything (b) adds on top.
  const std::int64_t base = in_use();
  const std::int64_t mallinfo_base = mallinfo_in_use();
  g_peak.store(base);
  auto t0 = Clock::now();
  config::Node doc = load(text);
  const double T0 = seconds_since(t0);
  const std::int64_t H0 = in_use() - base;
  const std::int64_t H0_mallinfo = mallinfo_base < 0 ? -1 : mallinfo_in_use() - mallinfo_base;

  std::vector<PerKind> per_kind(kKindCount);
  std::vector<std::size_t> passed;
  const std::int64_t before_b = in_use();
  const double first_b = load_each(h, doc, kinds, &per_kind, &passed);
  const std::int64_t kept = in_use() - before_b;
  const std::int64_t peak = g_peak.load() - base;
  h.release();
  const double Tb = std::min(first_b, best_of(2, [&] {
                               const double s = load_each(h, doc, kinds, nullptr, nullptr);
                               h.release();
                               return s;
                             }));
  const double T0_best = std::min(T0, best_of(2, [&] {
                                    const auto t = Clock::now();
                                    const config::Node again = load(text);
                                    return seconds_since(t);
                                  }));

  std::printf("(a) yaml tree:          %8.2f ms  heap %8.1f KiB (mallinfo2 %.1f KiB)\n", T0_best * 1e3, H0 / 1024.0,
              H0_mallinfo / 1024.0);
  std::printf("(b) parse_proxy:        %8.2f ms  kept %8.1f KiB over %zu entries built, %.0f B/entry\n", Tb * 1e3,
              kept / 1024.0, passed.size(), passed.empty() ? 0.0 : double(kept) / double(passed.size()));

  // Each kind's share of H0. The reader keeps long texts in 64 KiB slabs,
  // so a kind's entries read alone (a hundred for the rarer kinds) would
  // be charged most of a slab they do not fill: each kind's entries are
  // read repeated to at least kShareEntries, which gives its bytes per
  // entry, and H0 is shared out in proportion to them.
  {
    double weighed = 0;
    std::vector<double> per_entry(kKindCount, 0);
    for (std::size_t k = 0; k < kKindCount; ++k) {
      if (per_kind[k].entries == 0) continue;
      const std::string sub = document(kinds, k);
      const std::string_view items = std::string_view(sub).substr(sub.find('\n') + 1);
      const int rounds = (kShareEntries + per_kind[k].entries - 1) / per_kind[k].entries;
      std::string repeated = "proxies:\n";
      repeated.reserve(repeated.size() + items.size() * static_cast<std::size_t>(rounds));
      for (int r = 0; r < rounds; ++r) repeated += items;
      const std::int64_t b = in_use();
      const config::Node tree = load(repeated);
      per_entry[k] = double(in_use() - b) / (double(per_kind[k].entries) * rounds);
      weighed += per_entry[k] * per_kind[k].entries;
    }
    for (std::size_t k = 0; k < kKindCount; ++k)
      per_kind[k].tree = static_cast<std::int64_t>(double(H0) * per_entry[k] * per_kind[k].entries / weighed);
  }
  std::printf("\n%-12s %7s %7s %8s %10s %10s %9s %6s  %s\n", "type", "entries", "refused", "us/entry", "kept B/e",
              "H0 B/e", "kept/H0", "", "first refusal");
  double worst_kept_share = 0;
  std::string worst_kept_type;
  for (std::size_t k = 0; k < kKindCount; ++k) {
    const PerKind& p = per_kind[k];
    const int ok = p.entries - p.refused;
    const double kept_e = ok ? double(p.kept) / ok : 0;
    const double tree_e = p.entries ? double(p.tree) / p.entries : 0;
    const double share = ok && tree_e > 0 ? kept_e / tree_e : 0;
    if (ok && share > worst_kept_share) worst_kept_share = share, worst_kept_type = std::string(kKinds[k].type);
    std::printf("%-12.*s %7d %7d %8.1f %10.0f %10.0f %9.3f %6s  %s\n", int(kKinds[k].type.size()),
                kKinds[k].type.data(), p.entries, p.refused, p.entries ? p.seconds * 1e6 / p.entries : 0.0, kept_e,
                tree_e, share, ok ? "" : "(none)", p.first_refusal.c_str());
  }

  // (c) the built entries as one provider list, against (b) over the same.
  std::vector<config::Node> chosen;
  std::vector<std::size_t> chosen_kinds;
  {
    const auto& items = doc.find("proxies")->items();
    for (std::size_t i : passed) chosen.push_back(items[i]), chosen_kinds.push_back(kinds[i]);
  }
  double Tb_same = 1e30, Tc = 1e30;
  std::size_t provided = 0;
  for (int r = 0; r < 3; ++r) {
    h.new_load();
    auto t = Clock::now();
    for (const config::Node& e : chosen) {
      auto out = hub::parse_proxy(e, h.options, h.deps);
      if (out && *out) h.built.push_back(std::move(*out));
    }
    Tb_same = std::min(Tb_same, seconds_since(t));
    h.release();
    std::vector<config::Node> entries = chosen;
    h.new_load();
    const hub::ProviderParseContext ctx{.provider = "bench", .options = h.options, .deps = h.deps};
    t = Clock::now();
    auto proxies = hub::parse_provider_proxies(ctx, std::move(entries));
    Tc = std::min(Tc, seconds_since(t));
    if (!proxies) {
      std::printf("(c) provider list refused: %s\n", proxies.error().message().c_str());
    } else {
      provided = proxies->size();
    }
    h.release();
  }
  std::printf("\n(c) provider list:      %8.2f ms over %zu entries (%zu outbounds); parse_proxy on them %.2f ms\n",
              Tc * 1e3, chosen.size(), provided, Tb_same * 1e3);

  // Per entry at 1,000 against 10,000.
  const auto small_kinds = kinds_of(kSmallEntries);
  const config::Node small_doc = load(document(small_kinds));
  const double Tsmall = best_of(5, [&] {
    const double s = load_each(h, small_doc, small_kinds, nullptr, nullptr);
    h.release();
    return s;
  });
  const double per_entry_small = Tsmall / kSmallEntries, per_entry_big = Tb / kEntries;
  std::printf("per entry:              %8.2f us at %d, %.2f us at %d\n", per_entry_small * 1e6, kSmallEntries,
              per_entry_big * 1e6, kEntries);

  // (d) one entry of 200,000 keys beside (b)'s time per key.
  std::string wide = "{name: wide, type: ss, server: s.example.net, port: 8388, cipher: aes-128-gcm, password: p";
  for (int i = 0; i < kWideKeys; ++i) wide += ", x" + std::to_string(i) + ": " + std::to_string(i);
  wide += "}";
  const config::Node wide_entry = load(wide);
  std::string wide_outcome = "built";
  const double Td = best_of(3, [&] {
    const auto t = Clock::now();
    auto r = hub::parse_proxy(wide_entry, h.options, h.deps);
    const double s = seconds_since(t);
    if (!r) wide_outcome = r.error().message();
    h.release();
    return s;
  });
  std::size_t keys_b = 0;
  for (const config::Node& e : chosen) keys_b += keys_in(e);
  const double per_key_b = keys_b ? Tb_same / double(keys_b) : 0;
  const double per_key_d = Td / double(keys_in(wide_entry));
  std::printf("(d) %d keys:        %8.2f ms (%s), %.1f ns/key; (b) %.1f ns/key over %zu keys\n", kWideKeys, Td * 1e3,
              wide_outcome.c_str(), per_key_d * 1e9, per_key_b * 1e9, keys_b);

  const double kept_per_entry = passed.empty() ? 0 : double(kept) / double(passed.size());
  std::printf("peak heap:              %8.1f KiB (H0 + kept + 256 KiB = %.1f KiB)\n", peak / 1024.0,
              (H0 + kept + 256 * 1024) / 1024.0);

  const std::vector<Verdict> verdicts = {
      {"ratio load/yaml", Tb / T0_best, 0.3},
      {"provider/parse_proxy", Tc / Tb_same, 1.1},
      {"per entry 10k/1k", per_entry_big / per_entry_small, 1.1},
      {"wide per key/(b) per key", per_key_d / per_key_b, 2.0},
      {"kept B/entry", kept_per_entry, 768.0},
      {"kept/H0 share (" + worst_kept_type + ")", worst_kept_share, 0.35},
      {"peak/(H0+kept+256KiB)", double(peak) / double(H0 + kept + 256 * 1024), 1.0},
  };
  std::printf("\n");
  const Verdict* worst = &verdicts.front();
  for (const Verdict& v : verdicts) {
    std::printf("%-28s %10.3f  bound %8.3f  %s\n", v.name.c_str(), v.value, v.bound,
                v.value <= v.bound ? "ok" : "OVER");
    if (v.value / v.bound > worst->value / worst->bound) worst = &v;
  }
  std::printf("worst: %s at %.2f of its bound\n", worst->name.c_str(), worst->value / worst->bound);
  return 0;
}
