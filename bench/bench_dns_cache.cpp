// The resolver's answer cache holding 100,000 A answers (cache-max-size
// 100000): heap bytes per entry, then lookups served from it (TTLs lowered
// to the time left) against storing.
//
// Ends with "<metric>: <value>" lines. The comparison with a caching
// unbound's mem.cache counters is not part of this run.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dns/cache.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vexa::dns;

constexpr std::size_t kEntries = 100000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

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

}  // namespace

int main() {
  std::vector<std::string> names;
  std::vector<std::string> keys;
  std::vector<Message> answers;
  names.reserve(kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    names.push_back("n" + std::to_string(i) + ".bench.test.");
    answers.push_back(answer_for(names.back(), i));
    Message q;
    q.questions.push_back(answers.back().questions.front());
    keys.push_back(question_key(q));
  }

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

  std::printf("entries: %zu\n", cache.size());
  std::printf("heap bytes per entry: %.1f (target <= 200)\n",
              static_cast<double>(after - before) / static_cast<double>(kEntries));
  std::printf("stores per second: %.0f\n", static_cast<double>(kEntries) / store_s);
  std::printf("hits per second: %.0f (%zu hits)\n", static_cast<double>(hits) / serve_s, hits);
  return 0;
}
