// IpCidrSet lookups against std::upper_bound over a plain sorted vector of
// the same ranges, with 100k IPv4 and 20k IPv6 networks; merge time; bytes
// per range. Ends with "<metric>: <value>" lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "routing/ip_cidr_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  // The fixed seed gives the same networks and queries on each run, so results can be compared.
  std::mt19937 rng(20261216);
  vexa::routing::IpCidrSet set;
  for (int i = 0; i < 100'000; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(rng());
    // rng() % 17 is 0 to 16, so prefixes run from /16 to /32; the address bits below the prefix
    // stay random.
    const unsigned len = 16 + rng() % 17;
    set.add({vexa::base::IpAddr::v4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                    static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)),
             static_cast<std::uint8_t>(len)});
  }
  for (int i = 0; i < 20'000; ++i) {
    vexa::base::IpAddr::V6Bytes b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    b[0] = 0x20;
    set.add({vexa::base::IpAddr::v6(b), static_cast<std::uint8_t>(32 + rng() % 33)});
  }
  const auto merge_start = Clock::now();
  // Has to come before the copy below: the binary search needs ranges that are sorted and don't
  // overlap.
  set.merge();
  const double merge_ms = seconds_since(merge_start) * 1e3;

  std::vector<std::pair<std::uint32_t, std::uint32_t>> plain;
  for (const auto& r : set.v4()) plain.emplace_back(r.start, r.end);
  std::vector<vexa::base::IpAddr> queries;
  // The same addresses as plain integers, built ahead so that neither timed loop pays for
  // conversion.
  std::vector<std::uint32_t> numbers;
  for (int i = 0; i < 1'000'000; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(rng());
    numbers.push_back(a);
    queries.push_back(vexa::base::IpAddr::v4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                             static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)));
  }
  // Counted and printed so that the compiler can't drop the lookups as unused work.
  std::size_t hits = 0;
  auto start = Clock::now();
  for (int round = 0; round < 5; ++round)
    for (const auto& q : queries) hits += set.contains(q) ? 1 : 0;
  // 5 rounds of 1,000,000 queries make the 5e6.
  const double set_rate = 5e6 / seconds_since(start);
  std::size_t plain_hits = 0;
  start = Clock::now();
  for (int round = 0; round < 5; ++round) {
    for (const std::uint32_t a : numbers) {
      // Finds the first range starting after a, so only the one before it can hold a. With 10-19
      // and 30-39, a = 25 lands on 30-39, and 19 < 25 makes it a miss; a = 30 lands on end(), and
      // 39 >= 30 is a hit.
      const auto it =
          std::upper_bound(plain.begin(), plain.end(), a, [](std::uint32_t v, const auto& r) { return v < r.first; });
      // The begin() test covers an address below the first range and an empty vector, where
      // std::prev would be undefined.
      plain_hits += (it != plain.begin() && std::prev(it)->second >= a) ? 1 : 0;
    }
  }
  const double plain_rate = 5e6 / seconds_since(start);
  std::printf(
      "%zu v4 and %zu v6 ranges after merge (%.2f ms); set %.1f M lookups/s, vector %.1f M lookups/s "
      "(hits %zu / %zu)\n",
      set.v4().size(), set.v6().size(), merge_ms, set_rate / 1e6, plain_rate / 1e6, hits / 5, plain_hits / 5);
  // Above 1 means the set is faster.
  std::printf("contains_vs_upper_bound: %.3f\n", set_rate / plain_rate);
  std::printf("merge_ms: %.3f\n", merge_ms);
  std::printf("v4_bytes_per_range: %zu\n", sizeof(vexa::routing::IpCidrSet::V4Range));
  std::printf("v6_bytes_per_range: %zu\n", sizeof(vexa::routing::IpCidrSet::V6Range));
}
