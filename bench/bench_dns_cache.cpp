// bench-dns-cache: the resolver's answer cache holding 100,000 A answers
// (cache-max-size 100000).
//
//   in process  heap bytes per entry, stores and hits (TTLs lowered to the
//               time left) per second
//   unbound     the growth of a caching unbound's mem.cache.* counters for
//               the same 100,000 answers (U2 forwarding to an authority U1)
//   daemon      RSS growth of the daemon answering the same names once
//               through its cache, forwarding to U1
//
// Ends with "<metric>: <value>" lines; the unbound and daemon parts are left
// out with a line saying so when unbound or dnsperf is not installed.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dns/cache.hpp"
#include "dns_peers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vexa::dns;
namespace peers = vexa::bench::dns;

constexpr std::size_t kEntries = 100000;
constexpr double kBytesPerEntryBound = 200;
constexpr double kUnboundRatioBound = 0.6;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The answer an upstream gives for the i-th name, as the resolver offers it.
Message answer_for(const std::string& name, std::uint32_t i) {
  Message m;
  m.header.id = 1;
  m.header.qr = true;
  m.header.rd = true;
  m.header.ra = true;
  m.questions.push_back(Question{name, rr::kA, rr::kClassIN});
  m.answers.push_back(make_a(name, 3600,
                             vexa::base::IpAddr::v4(10, static_cast<std::uint8_t>(i >> 16),
                                                    static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i))));
  return m;
}

double in_process() {
  std::vector<std::string> keys;
  std::vector<Message> answers;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    answers.push_back(answer_for(peers::bench_name(i), i));
    Message q;
    q.questions.push_back(answers.back().questions.front());
    keys.push_back(question_key(q));
  }

  malloc_trim(0);
  const std::size_t before = heap_in_use();
  DnsCache cache(kEntries, std::make_shared<vexa::base::SystemWallClock>());
  const auto store_start = Clock::now();
  for (std::size_t i = 0; i < kEntries; ++i) cache.store(keys[i], answers[i].questions.front(), answers[i]);
  const double store_s = seconds_since(store_start);
  const std::size_t after = heap_in_use();

  std::size_t hits = 0;
  const auto serve_start = Clock::now();
  for (int round = 0; round < 5; ++round)
    for (std::size_t i = 0; i < kEntries; ++i) hits += cache.serve(keys[i]) ? 1 : 0;
  const double serve_s = seconds_since(serve_start);

  std::size_t wire_hits = 0;
  const auto wire_start = Clock::now();
  for (int round = 0; round < 5; ++round)
    for (std::size_t i = 0; i < kEntries; ++i) wire_hits += cache.serve_wire(keys[i]) ? 1 : 0;
  const double wire_s = seconds_since(wire_start);

  const double per_entry = static_cast<double>(after - before) / static_cast<double>(kEntries);
  std::printf("entries: %zu\n", cache.size());
  std::printf("heap bytes per entry: %.1f (<= %.0f %s)\n", per_entry, kBytesPerEntryBound,
              per_entry <= kBytesPerEntryBound ? "met" : "NOT met");
  std::printf("stores per second: %.0f\n", static_cast<double>(kEntries) / store_s);
  std::printf("hits per second, decoded: %.0f (%zu hits)\n", static_cast<double>(hits) / serve_s, hits);
  std::printf("hits per second, wire form: %.0f (%zu hits)\n", static_cast<double>(wire_hits) / wire_s, wire_hits);
  return per_entry;
}

// Each of the names once through a server at `port`.
bool ask_each_once(std::uint16_t port, const std::string& file) {
  peers::PerfOptions once;
  once.seconds = 0;
  const auto run = peers::dnsperf(port, file, once);
  std::printf("  %.0f answered, %.0f lost\n", run.completed, run.lost);
  return run.ok;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const double vexa_per_entry = in_process();

  if (!peers::find_program("dnsperf") || !peers::find_program("unbound") || !peers::find_program("unbound-control")) {
    std::printf("dnsperf, unbound or unbound-control is not installed: the unbound comparison is skipped\n");
    return 0;
  }
  auto u1 = peers::Unbound::start({.threads = 1, .names = kEntries});
  if (!u1) return 1;
  vexa::testing::TempDir dir;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kEntries; ++i) names.push_back(peers::bench_name(i));
  const std::string file = peers::write_query_file(dir, "names.txt", names);

  // Caches far larger than the answers, so that none is evicted.
  auto u2 = peers::Unbound::start({.threads = 1, .forward_to = u1->port, .cache_size = "256m"});
  if (!u2) return 1;
  const auto cache_bytes = [&] { return u2->stat("mem.cache.rrset") + u2->stat("mem.cache.message"); };
  const double u2_before = cache_bytes();
  std::printf("unbound U2, each name once:\n");
  if (!ask_each_once(u2->port, file)) return 1;
  const double u2_growth = cache_bytes() - u2_before;
  const double u2_count = u2->stat("msg.cache.count");
  const double u2_per_entry = u2_growth / static_cast<double>(kEntries);
  std::printf("unbound mem.cache.rrset + mem.cache.message growth per answer: %.1f B (%.0f messages cached)\n",
              u2_per_entry, u2_count);
  const double ratio = u2_per_entry > 0 ? vexa_per_entry / u2_per_entry : 0;
  std::printf("vexa per entry / unbound per answer: %.2f (<= %.2f %s)\n", ratio, kUnboundRatioBound,
              ratio > 0 && ratio <= kUnboundRatioBound ? "met" : "NOT met");
  u2.reset();

  const std::uint16_t port = vexa::testing::free_dual_loopback_port();
  auto vexa =
      peers::Daemon::start(peers::dns_document(port, u1->port, "  cache-max-size: 100000\n"), 1, "vexa started");
  if (!vexa) return 1;
  const long rss_before = vexa->rss_kib();
  std::printf("vexa, each name once:\n");
  if (!ask_each_once(port, file)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_after = vexa->rss_kib();
  std::printf("daemon RSS growth per answer: %.1f B (%ld KiB before, %ld KiB after)\n",
              static_cast<double>(rss_after - rss_before) * 1024 / static_cast<double>(kEntries), rss_before,
              rss_after);
  std::printf("cache bytes per entry: %.1f\n", vexa_per_entry);
  return 0;
}
