/*
 * Keeps each geodata setting in its own slot or atomic, so settings are read and written
 * independently and a reader may see one updated before another.
 */
#include "geodata/settings.hpp"

#include <array>
#include <atomic>

#include "base/published.hpp"

namespace vexa::geodata {

namespace {

// Null until set: no URL.
std::array<base::Published<const std::string>, 4>& url_slots() {
  // Indexed by the unchecked GeodataUrlSlot value, so a fifth enumerator needs a larger array.
  static std::array<base::Published<const std::string>, 4> slots;
  return slots;
}

// Relaxed order is enough because no other data is published through these values.
std::atomic<std::int64_t> g_update_interval{24};
std::atomic<bool> g_auto_update{false};

}  // namespace

void set_geodata_url(GeodataUrlSlot slot, std::string_view url) {
  url_slots()[static_cast<std::size_t>(slot)].publish(std::make_shared<const std::string>(url));
}

std::string geodata_url(GeodataUrlSlot slot) {
  const auto url = url_slots()[static_cast<std::size_t>(slot)].get();
  return url ? *url : std::string();
}

void set_geo_update_interval(std::int64_t hours) { g_update_interval.store(hours, std::memory_order_relaxed); }
std::int64_t geo_update_interval() { return g_update_interval.load(std::memory_order_relaxed); }

void set_geo_auto_update(bool on) { g_auto_update.store(on, std::memory_order_relaxed); }
bool geo_auto_update() { return g_auto_update.load(std::memory_order_relaxed); }

}  // namespace vexa::geodata
