// The fake-IP pool over a /16 against the plain form of the same job: two
// std::unordered_maps (host -> address, address -> host) under one mutex,
// allocating addresses in sequence and taking them back on the wrap.
//
//   65,531 allocations (the whole range), lookups of the names allocated,
//   look-backs of their addresses, then 65,531 new names that wrap the
//   range and take every address from its old host.
//
// Ends with "<metric>: <value>" lines; the ratios compare the two in the
// same run.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/enhancer.hpp"
#include "dns/fake_ip_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vexa::base::IpAddr;

constexpr std::uint32_t kRange = 65531;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// Large blocks (the record table, bucket arrays) are mapped, not in the arena.
std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Names of the length real ones have (past the 15 bytes a std::string
// keeps inline), the same for both sides.
std::vector<std::string> names(std::uint32_t n, const char* tag) {
  std::vector<std::string> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.push_back("h" + std::to_string(i) + "." + tag + ".bench.test");
  return out;
}

// The baseline: the same allocation order and wrap over two maps.
class MapPool {
 public:
  IpAddr lookup(const std::string& host) {
    std::lock_guard lock(mutex_);
    if (auto it = by_host_.find(host); it != by_host_.end()) return it->second;
    ++offset_;
    if (offset_ >= 0xc612ffffu) {  // 198.18.255.255, the broadcast
      offset_ = 0xc6120004u;
      cycle_ = true;
    }
    const IpAddr ip = IpAddr::v4(static_cast<std::uint8_t>(offset_ >> 24), static_cast<std::uint8_t>(offset_ >> 16),
                                 static_cast<std::uint8_t>(offset_ >> 8), static_cast<std::uint8_t>(offset_));
    if (cycle_) {
      if (auto old = by_ip_.find(ip); old != by_ip_.end()) {
        by_host_.erase(old->second);
        by_ip_.erase(old);
      }
    }
    by_ip_[ip] = host;
    by_host_[host] = ip;
    return ip;
  }
  std::optional<std::string> look_back(const IpAddr& ip) {
    std::lock_guard lock(mutex_);
    auto it = by_ip_.find(ip);
    if (it == by_ip_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, IpAddr> by_host_;
  std::unordered_map<IpAddr, std::string, vexa::dns::IpAddrHash> by_ip_;
  std::uint32_t offset_ = 0xc6120003u;
  bool cycle_ = false;
};

struct Figures {
  double alloc_ops = 0;
  double lookup_ops = 0;
  double look_back_ops = 0;
  double wrap_ops = 0;
  double bytes_per_mapping = 0;
};

template <class Pool>
Figures run(Pool& pool, const std::vector<std::string>& first, const std::vector<std::string>& second) {
  Figures f;
  std::vector<IpAddr> addrs;
  addrs.reserve(first.size());
  const std::size_t heap_before = heap_in_use();
  auto t = Clock::now();
  for (const auto& h : first) addrs.push_back(pool.lookup(h));
  f.alloc_ops = static_cast<double>(first.size()) / seconds_since(t);
  f.bytes_per_mapping = static_cast<double>(heap_in_use() - heap_before) / static_cast<double>(first.size());
  std::size_t hits = 0;
  t = Clock::now();
  for (int round = 0; round < 3; ++round)
    for (const auto& h : first) hits += pool.lookup(h) == addrs[hits % addrs.size()] ? 1 : 0;
  f.lookup_ops = 3.0 * static_cast<double>(first.size()) / seconds_since(t);
  t = Clock::now();
  for (int round = 0; round < 3; ++round)
    for (const auto& a : addrs) hits += pool.look_back(a) ? 1 : 0;
  f.look_back_ops = 3.0 * static_cast<double>(addrs.size()) / seconds_since(t);
  t = Clock::now();
  for (const auto& h : second) hits += pool.lookup(h).is_v4() ? 1 : 0;
  f.wrap_ops = static_cast<double>(second.size()) / seconds_since(t);
  if (hits == 0) std::puts("no hits");  // keeps the loops
  return f;
}

}  // namespace

int main() {
  const auto first = names(kRange, "a");
  const auto second = names(kRange, "b");

  // Alternating rounds, best figure of each: the machine is shared, and
  // whichever runs first also pays for fresh pages.
  Figures ours;
  Figures maps;
  auto best = [](Figures& into, const Figures& f) {
    into.alloc_ops = std::max(into.alloc_ops, f.alloc_ops);
    into.lookup_ops = std::max(into.lookup_ops, f.lookup_ops);
    into.look_back_ops = std::max(into.look_back_ops, f.look_back_ops);
    into.wrap_ops = std::max(into.wrap_ops, f.wrap_ops);
    into.bytes_per_mapping = f.bytes_per_mapping;
  };
  for (int round = 0; round < 5; ++round) {
    auto pool = *vexa::dns::FakeIpPool::with_memory_store(*vexa::routing::parse_ip_prefix("198.18.0.1/16"));
    best(ours, run(*pool, first, second));
    if (pool->look_back(*IpAddr::parse("198.18.0.4")) != second.front()) std::puts("pool: wrong owner after wrap");
    pool.reset();
    auto base = std::make_unique<MapPool>();
    best(maps, run(*base, first, second));
  }

  const std::pair<const char*, std::pair<double, double>> rows[] = {
      {"allocations_per_s", {ours.alloc_ops, maps.alloc_ops}},
      {"lookups_per_s", {ours.lookup_ops, maps.lookup_ops}},
      {"look_backs_per_s", {ours.look_back_ops, maps.look_back_ops}},
      {"wrap_allocations_per_s", {ours.wrap_ops, maps.wrap_ops}},
  };
  for (const auto& [name, v] : rows) {
    std::printf("pool_%s: %.0f\n", name, v.first);
    std::printf("maps_%s: %.0f\n", name, v.second);
    std::printf("ratio_%s: %.3f\n", name, v.first / v.second);
  }
  std::printf("pool_bytes_per_mapping: %.1f\n", ours.bytes_per_mapping);
  std::printf("maps_bytes_per_mapping: %.1f\n", maps.bytes_per_mapping);
  std::printf("ratio_bytes_per_mapping: %.3f\n", ours.bytes_per_mapping / maps.bytes_per_mapping);
  return 0;
}
