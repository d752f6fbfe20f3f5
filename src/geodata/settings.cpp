#include "geodata/settings.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace vexa::geodata {

namespace {

struct UrlSlot {
  std::shared_mutex mutex;
  std::string url;
};

std::array<UrlSlot, 4>& url_slots() {
  static std::array<UrlSlot, 4> slots;
  return slots;
}

std::atomic<std::int64_t> g_update_interval{24};
std::atomic<bool> g_auto_update{false};

}  // namespace

void set_geodata_url(GeodataUrlSlot slot, std::string_view url) {
  std::string copy(url);  // allocated before the lock is taken
  auto& s = url_slots()[static_cast<std::size_t>(slot)];
  std::unique_lock lock(s.mutex);
  s.url.swap(copy);
}

std::string geodata_url(GeodataUrlSlot slot) {
  auto& s = url_slots()[static_cast<std::size_t>(slot)];
  std::shared_lock lock(s.mutex);
  return s.url;
}

void set_geo_update_interval(std::int64_t hours) { g_update_interval.store(hours, std::memory_order_relaxed); }
std::int64_t geo_update_interval() { return g_update_interval.load(std::memory_order_relaxed); }

void set_geo_auto_update(bool on) { g_auto_update.store(on, std::memory_order_relaxed); }
bool geo_auto_update() { return g_auto_update.load(std::memory_order_relaxed); }

}  // namespace vexa::geodata
