// DomainSet against DomainTrie on generated registrable names: lookups per
// second (half of them hits), bytes per domain, and the build time of the
// set: the patterns checked into one buffer of reversed keys, then baked,
// the way rule sets are loaded. Beside it, for reference, the trie's own
// fill and the bake of the filled trie; the fill is the trie's cost, not
// the set's.
//
//   100k and 1M names: labels of 4-12 letters, 30% with a sub-label, 20
//   weighted top-level labels; half written "+.", 1% with a "*" label.
//
// Ends with "<metric>: <value>" lines.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "domain_names.hpp"
#include "routing/domain_set.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::size_t heap_in_use() { return mallinfo2().uordblks; }

using vexa::bench::generate;
using vexa::bench::Names;

template <class F>
double lookups_per_second(const std::vector<std::string>& queries, F&& f, std::size_t* hits) {
  const auto start = Clock::now();
  std::size_t h = 0;
  for (int round = 0; round < 3; ++round)
    for (const auto& q : queries) h += f(q) ? 1 : 0;
  *hits = h / 3;
  return 3.0 * static_cast<double>(queries.size()) / seconds_since(start);
}

}  // namespace

int main() {
  std::vector<std::pair<std::string, double>> metrics;
  for (const std::size_t n : {std::size_t{100'000}, std::size_t{1'000'000}}) {
    const Names names = generate(n, 20261216);
    const std::size_t before = heap_in_use();
    const auto fill_start = Clock::now();
    auto trie = std::make_unique<vexa::routing::DomainTrie<bool>>();
    for (const auto& pattern : names.patterns) trie->insert(pattern, true);
    const double trie_fill = seconds_since(fill_start);
    const std::size_t trie_bytes = heap_in_use() - before;
    const auto bake_start = Clock::now();
    const auto set = *vexa::routing::DomainSet::from_trie(*trie);
    const double trie_bake = seconds_since(bake_start);
    const auto keys_start = Clock::now();
    vexa::routing::DomainKeyArena arena;
    for (const auto& pattern : names.patterns) vexa::routing::append_reversed_keys(pattern, arena);
    const double keys_only = seconds_since(keys_start);
    const auto keyed = *vexa::routing::DomainSet::from_key_arena(arena);
    const double build = seconds_since(keys_start);
    arena = {};
    const bool same =
        keyed.labels() == set.labels() && keyed.label_bitmap() == set.label_bitmap() && keyed.leaves() == set.leaves();
    std::size_t set_hits = 0;
    std::size_t trie_hits = 0;
    const double set_rate = lookups_per_second(
        names.queries, [&](const std::string& q) { return set.contains(q); }, &set_hits);
    const double trie_rate = lookups_per_second(
        names.queries, [&](const std::string& q) { return trie->search(q) != nullptr; }, &trie_hits);
    const double set_per_domain = static_cast<double>(set.memory_bytes()) / static_cast<double>(n);
    const double trie_per_domain = static_cast<double>(trie_bytes) / static_cast<double>(n);
    std::printf(
        "%zu names: build %.2f s (keys %.2f s, bake %.2f s; same vectors as the trie's bake %d); trie fill %.2f s, "
        "its bake %.2f s; set %.2f M lookups/s, trie %.2f M lookups/s; hits %zu / %zu; "
        "set %.2f bytes/domain, trie %.1f bytes/domain\n",
        n, build, keys_only, build - keys_only, same ? 1 : 0, trie_fill, trie_bake, set_rate / 1e6, trie_rate / 1e6,
        set_hits, trie_hits, set_per_domain, trie_per_domain);
    const std::string k = n == 1'000'000 ? "1m" : "100k";
    metrics.emplace_back("contains_vs_trie_" + k, set_rate / trie_rate);
    metrics.emplace_back("mlookups_per_s_" + k, set_rate / 1e6);
    metrics.emplace_back("bytes_per_domain_" + k, set_per_domain);
    metrics.emplace_back("set_vs_trie_bytes_" + k, set_per_domain / trie_per_domain);
    metrics.emplace_back("build_s_" + k, build);
    metrics.emplace_back("bake_s_" + k, build - keys_only);
    metrics.emplace_back("trie_fill_s_" + k, trie_fill);
    metrics.emplace_back("trie_bake_s_" + k, trie_bake);
  }
  for (const auto& [name, value] : metrics) std::printf("%s: %.3f\n", name.c_str(), value);
}
