// A least-recently-used map with a capacity and an optional maximum age.
//
// Ages are whole Unix seconds read from a WallClock, so that the DNS cache,
// the fake-IP mapping and the controller age entries by the same clock and
// tests can move that clock by hand. The cache does no locking: callers
// serialise their calls with a mutex of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/unix_time.hpp"

namespace vexa::base {

struct LruOptions {
  std::size_t capacity = 0;                // 0: unbounded
  std::int64_t max_age = 0;                // seconds; 0: entries never expire
  bool update_age_on_get = false;          // a found entry gets a fresh expiry
  std::shared_ptr<const WallClock> clock;  // null: the system clock
};

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(LruOptions options = {}) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = std::make_shared<SystemWallClock>();
  }

  // The value of `key`, now the most recently used; null when absent or
  // expired (an expired entry is removed, and so are the expired entries
  // that have gathered at the least recently used end). The pointer stays
  // valid until the next call that changes the cache.
  V* get(const K& key) {
    const std::int64_t now = options_.clock->unix_time_now();
    drop_expired_tail(now);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto node = it->second;
    if (expired(*node, now)) {
      index_.erase(it);
      order_.erase(node);
      return nullptr;
    }
    if (options_.update_age_on_get) node->expires = expiry(now);
    order_.splice(order_.end(), order_, node);
    return &node->value;
  }

  // Inserts or replaces the value, most recently used, expiring max_age
  // seconds from now. A full cache first evicts its least recently used.
  void set(K key, V value) {
    set_with_expiry(std::move(key), std::move(value), expiry(options_.clock->unix_time_now()));
  }

  // The same with an explicit expiry stamp (0: none); used when entries are
  // carried from one cache into another.
  void set_with_expiry(K key, V value, std::int64_t expires) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expires = expires;
      order_.splice(order_.end(), order_, it->second);
      return;
    }
    if (options_.capacity != 0 && index_.size() >= options_.capacity) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
    order_.push_back(Node{key, std::move(value), expires});
    index_.emplace(std::move(key), std::prev(order_.end()));
  }

  bool remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

  std::size_t size() const { return index_.size(); }

  // Visits (key, value, expiry stamp) from least to most recently used.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& node : order_) f(node.key, node.value, node.expires);
  }

 private:
  struct Node {
    K key;
    V value;
    std::int64_t expires;  // 0: never
  };
  using Order = std::list<Node>;

  std::int64_t expiry(std::int64_t now) const { return options_.max_age > 0 ? now + options_.max_age : 0; }
  static bool expired(const Node& node, std::int64_t now) { return node.expires != 0 && node.expires < now; }

  void drop_expired_tail(std::int64_t now) {
    while (!order_.empty() && expired(order_.front(), now)) {
      index_.erase(order_.front().key);
      order_.pop_front();
    }
  }

  LruOptions options_;
  Order order_;  // least recently used first
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace vexa::base
