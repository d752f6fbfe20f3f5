#include "sniffer/skip_cache.hpp"

#include <functional>

namespace vexa::sniffer {

std::size_t SkipCache::KeyHash::operator()(const base::SocketAddr& a) const {
  std::size_t h = std::hash<std::uint16_t>{}(a.port);
  for (const std::uint8_t b : a.ip.v6_bytes()) h = h * 131 + b;
  return h ^ (a.ip.is_v6() ? 1u : 0u);
}

SkipCache::Order::iterator SkipCache::find_live(const base::SocketAddr& key, std::int64_t now) {
  const auto it = index_.find(key);
  if (it == index_.end()) return order_.end();
  if (it->second->expires_at <= now) {
    order_.erase(it->second);
    index_.erase(it);
    return order_.end();
  }
  order_.splice(order_.begin(), order_, it->second);
  return it->second;
}

std::uint8_t SkipCache::count(const base::SocketAddr& key) {
  const std::int64_t now = clock_->unix_time_now();
  std::lock_guard lock(mutex_);
  const auto it = find_live(key, now);
  return it == order_.end() ? 0 : it->count;
}

void SkipCache::record_failure(const base::SocketAddr& key) {
  const std::int64_t now = clock_->unix_time_now();
  std::lock_guard lock(mutex_);
  if (const auto it = find_live(key, now); it != order_.end()) {
    if (it->count < kMaxCount) ++it->count;
    it->expires_at = now + kMaxAgeSeconds;
    return;
  }
  if (order_.size() >= kCapacity) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, 1, now + kMaxAgeSeconds});
  index_.emplace(key, order_.begin());
}

void SkipCache::remove(const base::SocketAddr& key) {
  std::lock_guard lock(mutex_);
  if (const auto it = index_.find(key); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
}

}  // namespace vexa::sniffer
