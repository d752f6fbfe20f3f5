// bench-provider-load: what a subscription of share links costs beside the
// same entries written as a YAML `proxies:` document, from the body to the
// provider's list, in time and in heap.
//
// The subscription: 10,000 links from a seeded generator over socks5,
// http, ss, vmess (base64 JSON), vless, trojan and hysteria2, each with the
// query keys such links usually carry, base64-encoded as a whole with CRLF
// every 76 columns. The YAML document holds the entries the converter
// makes of it, one flow mapping each. Protocols not built yet keep their
// settings through the benchmark hook, so every entry is counted.
//
//   (a) YAML document through the payload parser (reader, then the list
//       parser): time Ty; the YAML reader alone: Tr
//   (b) the subscription through the payload parser (the YAML try, base64,
//       the converter, the list parser in its converted mode): time Tc;
//       base64 and the converter alone: Td
//   (c) heap kept by the list per scheme, and the peak of one load
//   (d) a file provider: a changed body applied while the old list is in,
//       and the same body again (a digest hit) against read() + MD5
//
// Bounds: Tc <= 0.8 x Ty; Td <= 0.6 x Tr; kept <= 1 KiB an entry for each
// scheme; load peak <= kept + 2 x body + 256 KiB; the heap a changed
// refresh leaves <= steady + 3 x body (its peak, both lists at once, is
// printed beside); digest hit <= 1.2 x (read + MD5), its heap growth the
// same for 1,000 entries as for 10,000. The last line names the worst ratio
// against its bound.
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/yaml_document.hpp"
#include "convert/converter.hpp"
#include "counting_malloc.hpp"
#include "fetch/vehicle.hpp"
#include "group/health_check.hpp"
#include "hub/external_provider.hpp"
#include "hub/provider_payload.hpp"
#include "log/log.hpp"
#include "rt/rand.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "provider_harness.hpp"
#include "share_links.hpp"
#include "verdicts.hpp"

namespace {

using namespace vexa;

constexpr int kLinks = 10'000;
constexpr int kFewLinks = 1'000;
constexpr std::uint32_t kSeed = bench::kLinkSeed;

using bench::g_peak;
using Clock = std::chrono::steady_clock;
using bench::kSchemeCount;
using bench::kSchemes;
using bench::links;
using bench::bytes_of;
using bench::subscription;

std::int64_t in_use() { return bench::g_in_use.load(); }
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class Fn>
double best_of(int rounds, Fn fn) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// One converted value as YAML flow text.
void yaml_scalar(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}
void yaml_of(std::string& out, const convert::ConvValue& v) {
  using convert::ConvKind;
  switch (v.kind()) {
    case ConvKind::Null: out += "~"; break;
    case ConvKind::Bool: out += *v.get_if<bool>() ? "true" : "false"; break;
    case ConvKind::Int: out += std::to_string(*v.get_if<std::int64_t>()); break;
    case ConvKind::Number: out += v.get_if<convert::ConvNumber>()->text; break;
    case ConvKind::String: yaml_scalar(out, *v.get_if<std::string>()); break;
    case ConvKind::Bytes: yaml_scalar(out, v.get_if<convert::ConvBytes>()->bytes); break;
    case ConvKind::Array: {
      out += '[';
      const char* sep = "";
      for (const auto& item : *v.get_if<convert::ConvArray>()) out += sep, yaml_of(out, item), sep = ", ";
      out += ']';
      break;
    }
    case ConvKind::Object: {
      out += '{';
      const char* sep = "";
      for (const auto& [key, value] : *v.get_if<convert::ConvObject>()) {
        out += sep;
        yaml_scalar(out, key);
        out += ": ";
        yaml_of(out, value);
        sep = ", ";
      }
      out += '}';
      break;
    }
  }
}

std::string yaml_document(const std::string& text) {
  auto mappings = convert::convert_subscription(std::string_view(text));
  if (!mappings) {
    std::fprintf(stderr, "bench-provider-load: the converter refused the links: %s\n", mappings.error().c_str());
    std::exit(1);
  }
  std::string out = "proxies:\n";
  for (const auto& m : *mappings) {
    out += "  - ";
    yaml_of(out, convert::ConvValue::object(m));
    out += '\n';
  }
  return out;
}

// read() and MD5 of the file: what a digest hit cannot do without.
void read_and_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(body.data(), body.size(), md, &n, EVP_md5(), nullptr);
}

}  // namespace

int main() {
  log::set_log_level(log::LogLevel::Error);
  testing::TempDir home;
  // The provider's cache store lives in a home of the bench's own.
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/.config").c_str(), 1);
  bench::ProviderHarness h(4 * kLinks);
  bench::Verdicts verdicts;

  const std::string text = links(kLinks);
  const std::string body = subscription(text);
  const std::string yaml = yaml_document(text);
  std::printf("subscription: %d links, %zu schemes, %.1f KiB (base64); YAML %.1f KiB\n", kLinks, kSchemeCount,
              body.size() / 1024.0, yaml.size() / 1024.0);

  const std::size_t entries = [&] {
    const auto built = h.load(body);
    std::printf("outbounds built: %zu, settings kept of protocols not built yet: %zu\n", built.size(), h.kept.size());
    const std::size_t all = built.size() + h.kept.size();
    h.kept.clear();
    return all;
  }();

  // (a), (b): time.
  const double Ty = best_of(3, [&] {
    auto list = h.load(yaml);
    h.kept.clear();
  });
  const double Tr = best_of(3, [&] {
    auto doc = config::load_yaml(yaml);
    if (!doc) std::exit(1);
  });
  const double Tc = best_of(3, [&] {
    auto list = h.load(body);
    h.kept.clear();
  });
  // The converter decodes the body itself: one decoding is counted.
  const double Td = best_of(3, [&] {
    auto mappings = convert::convert_subscription(bytes_of(body));
    if (!mappings) std::exit(1);
  });
  // The converted path first tries the body as YAML.
  const double Tt = best_of(3, [&] { (void)config::load_yaml(body); });
  std::printf("(a) YAML payload:        %8.2f ms (reader alone %.2f ms)\n", Ty * 1e3, Tr * 1e3);
  std::printf(
      "(b) subscription:        %8.2f ms (base64 + converter alone %.2f ms, the YAML try on the body %.2f ms)\n",
      Tc * 1e3, Td * 1e3, Tt * 1e3);

  // (c): heap, per scheme and of one whole load.
  std::printf("\n%-10s %7s %10s\n", "scheme", "entries", "kept B/e");
  double worst_kept = 0;
  for (std::size_t s = 0; s < kSchemeCount; ++s) {
    const std::string plain = links(kLinks, s);
    const auto count = static_cast<std::size_t>(std::count(plain.begin(), plain.end(), '\n'));
    const std::string one = subscription(plain);
    const std::int64_t before = in_use();
    auto list = h.load(one);
    // Entries of protocols not built yet are kept as their settings.
    const double per = double(in_use() - before) / double(std::max<std::size_t>(count, 1));
    std::printf("%-10.*s %7zu %10.0f\n", static_cast<int>(kSchemes[s].name.size()), kSchemes[s].name.data(), count,
                per);
    worst_kept = std::max(worst_kept, per);
    list.clear();
    h.kept.clear();
  }
  const std::int64_t base = in_use();
  g_peak.store(base);
  auto whole = h.load(body);
  const std::int64_t kept = in_use() - base;
  const std::int64_t peak = g_peak.load() - base;
  std::printf("one load: kept %.1f KiB (%.0f B/entry), peak %.1f KiB, body %.1f KiB\n", kept / 1024.0,
              double(kept) / double(std::max<std::size_t>(entries, 1)), peak / 1024.0, body.size() / 1024.0);
  whole.clear();
  h.kept.clear();

  // (d): a file provider over the subscription.
  const std::string path = home.file("sub.txt");
  testing::write_file(path, body);
  auto made = h.file_provider(path);
  if (!made) {
    std::fprintf(stderr, "bench-provider-load: provider refused: %s\n", made.error().message().c_str());
    return 1;
  }
  auto provider = *made;
  const std::int64_t empty = in_use();
  if (auto r = provider->update(); !r) {
    std::fprintf(stderr, "bench-provider-load: first load failed: %s\n", r.error().message().c_str());
    return 1;
  }
  const std::int64_t steady = in_use() - empty;
  const std::string changed = subscription(links(kLinks, kSchemeCount, kSeed + 7));
  const std::size_t kept_before = h.kept.size();
  g_peak.store(in_use());
  if (auto r = provider->update_from_content(bytes_of(changed)); !r) {
    std::fprintf(stderr, "bench-provider-load: changed body refused: %s\n", r.error().message().c_str());
    return 1;
  }
  const std::int64_t refresh_peak = g_peak.load() - empty;
  // The settings the hook kept stand for outbounds of the old list, which
  // go with it once the new list is in.
  h.kept.erase(h.kept.begin(), h.kept.begin() + static_cast<std::ptrdiff_t>(kept_before));
  const std::int64_t refreshed = in_use() - empty;
  std::printf("file provider: steady %.1f KiB, changed refresh peak %.1f KiB, after it %.1f KiB\n", steady / 1024.0,
              refresh_peak / 1024.0, refreshed / 1024.0);

  // The same body again: read and digest, nothing parsed.
  const auto version = provider->version();
  const double Thit = best_of(5, [&] { (void)provider->update(); });
  const double Tread = best_of(5, [&] { read_and_digest(path); });
  if (provider->version() != version) std::printf("  the same body replaced the list\n");
  // Heap of a digest hit beyond what read() + MD5 of the same file take.
  const auto hit_growth = [&](const std::string& content) {
    testing::write_file(path, content);
    (void)provider->update();  // installs it
    h.kept.clear();
    const std::int64_t before = in_use();
    g_peak.store(before);
    read_and_digest(path);
    const std::int64_t reading = g_peak.load() - before;
    g_peak.store(in_use());
    (void)provider->update();
    return double(g_peak.load() - before) - double(reading);
  };
  const double growth_many = hit_growth(changed);
  const double growth_few = hit_growth(subscription(links(kFewLinks, kSchemeCount, kSeed + 7)));
  std::printf("digest hit: %.3f ms, read + MD5 %.3f ms; heap beyond read + MD5: %.1f KiB (10,000), %.1f KiB (1,000)\n",
              Thit * 1e3, Tread * 1e3, growth_many / 1024.0, growth_few / 1024.0);
  provider->close();

  std::printf("\n");
  verdicts.check("ratio sub/yaml (Tc / Ty)", Tc / Ty, 0.8, false);
  verdicts.check("base64 + converter / YAML reader (Td / Tr)", Td / Tr, 0.6, false);
  verdicts.check("kept bytes per entry, worst scheme / 1 KiB", worst_kept / 1024.0, 1.0, false);
  verdicts.check("load peak / (kept + 2 body + 256 KiB)",
                 double(peak) / double(kept + 2 * std::int64_t(body.size()) + 256 * 1024), 1.0, false);
  // The old list stays in while the new one is parsed, so that a bad body
  // loses nothing: at its peak a refresh holds both lists, each more than
  // 3 x body, so the peak is shown, not bounded.
  std::printf("  %-52s %8.3f\n", "changed refresh peak / (steady + 3 body), not bounded",
              double(refresh_peak) / double(steady + 3 * std::int64_t(changed.size())));
  verdicts.check("changed refresh, heap after / (steady + 3 body)",
                 double(refreshed) / double(steady + 3 * std::int64_t(changed.size())), 1.0, false);
  verdicts.check("digest hit / (read + MD5)", Thit / Tread, 1.2, false);
  verdicts.check("digest hit heap beyond read + MD5, 10,000 less 1,000 entries / 64 KiB",
                 std::max(0.0, growth_many - growth_few) / 1024.0 / 64.0, 1.0, false);
  verdicts.print_worst();
  return 0;
}
