// The dispatcher's memory of destinations whose sniffs keep failing: a
// bounded least-recently-used map from destination to failure count, with
// entries that expire a fixed time after their last recorded failure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/ip.hpp"
#include "base/lru_cache.hpp"
#include "base/unix_time.hpp"

namespace vexa::sniffer {

class SkipCache {
 public:
  static constexpr std::size_t kCapacity = 128;
  static constexpr std::int64_t kMaxAgeSeconds = 600;
  static constexpr std::uint8_t kMaxCount = 6;

  explicit SkipCache(std::shared_ptr<const base::WallClock> clock)
      : clock_(clock), entries_(base::LruOptions{kCapacity, 0, false, std::move(clock)}) {}

  // The live count of `key` (0 when absent or expired; an expired entry is
  // dropped). A look-up makes the entry the most recently used without
  // extending its age.
  std::uint8_t count(const base::SocketAddr& key);
  // One more failure: count + 1 up to kMaxCount, age restarted.
  void record_failure(const base::SocketAddr& key);
  void remove(const base::SocketAddr& key);

 private:
  struct KeyHash {
    std::size_t operator()(const base::SocketAddr& a) const;
  };

  std::shared_ptr<const base::WallClock> clock_;
  std::mutex mutex_;
  base::LruCache<base::SocketAddr, std::uint8_t, KeyHash> entries_;
};

}  // namespace vexa::sniffer
