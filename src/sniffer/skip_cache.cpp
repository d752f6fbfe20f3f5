#include "sniffer/skip_cache.hpp"

#include <algorithm>
#include <functional>

namespace vexa::sniffer {

std::size_t SkipCache::KeyHash::operator()(const base::SocketAddr& a) const {
  std::size_t h = std::hash<std::uint16_t>{}(a.port);
  for (const std::uint8_t b : a.ip.v6_bytes()) h = h * 131 + b;
  return h ^ (a.ip.is_v6() ? 1u : 0u);
}

std::uint8_t SkipCache::count(const base::SocketAddr& key) {
  std::lock_guard lock(mutex_);
  const auto* count = entries_.get(key);
  return count ? *count : 0;
}

void SkipCache::record_failure(const base::SocketAddr& key) {
  const std::int64_t now = clock_->unix_time_now();
  std::lock_guard lock(mutex_);
  const auto* count = entries_.get(key);
  const std::uint8_t next = count ? std::min<std::uint8_t>(*count + 1, kMaxCount) : 1;
  // The cache keeps an entry through its expiry second; a skip ends
  // kMaxAgeSeconds after the last failure, so the stamp is one second less.
  entries_.set_with_expiry(key, next, now + kMaxAgeSeconds - 1);
}

void SkipCache::remove(const base::SocketAddr& key) {
  std::lock_guard lock(mutex_);
  entries_.remove(key);
}

}  // namespace vexa::sniffer
