// The group kinds that choose by their members' health (Fallback, URLTest)
// and the one that spreads connections (LoadBalance).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/lru_cache.hpp"
#include "group/group.hpp"

namespace vexa::group {

// The first alive member, or the selected one while it is alive; the first
// member when none is alive. A selection whose member has died is dropped.
class Fallback final : public Group, public SelectableGroup {
 public:
  static base::Result<std::shared_ptr<Fallback>> create(GroupBaseOptions options, bool disable_udp,
                                                        std::string test_url, std::string expected_status,
                                                        ProxyPtr compatible, io::RuntimePtr runtime);

  const ProxyPtr& choose(const Metadata& metadata, bool touch) const override;
  SelectableGroup* as_selectable() override { return this; }
  std::shared_ptr<const GroupInfo> group_info() const override;
  // A member that is not alive gets one background URL test.
  base::Result<> set(std::string_view name) override;
  void force_set(std::string_view name) override;
  std::string selected() const override;
  void set_selection_observer(SelectionObserver observer) override;

  Fallback(GroupBaseOptions options, Compiled compiled, ProxyPtr compatible, io::RuntimePtr runtime,
           std::string test_url, bool disable_udp, std::string expected_status)
      : Group(std::move(options), std::move(compiled), std::move(compatible), std::move(runtime), std::move(test_url),
              disable_udp),
        expected_status_(std::move(expected_status)) {}

 private:
  // How a choice reads the selection without the lock: kUnresolved when
  // the name must be looked up again; kNoSelection; an element cell of a
  // member list (the selected member); or a list's first cell with the low
  // bit set (no member of that list has the name). Lists live as long as
  // the group, so a cell's address names its list. Written only under
  // selection_mutex_, so a lookup of an old name cannot outlast a later set.
  static constexpr std::uintptr_t kUnresolved = 0;
  static constexpr std::uintptr_t kNoSelection = 1;  // a null cell, marked
  static constexpr std::uintptr_t kAbsent = 1;
  static_assert(alignof(const ProxyPtr*) > kAbsent);
  // The selection's state for `members`, looked up under the lock when the
  // one read is for another list or name.
  std::uintptr_t selection_in(const ProxyRefs& members) const;
  // Drops the selection that `seen` resolved, unless it has changed since.
  void drop_selection(std::uintptr_t seen) const;

  std::string expected_status_;
  mutable std::mutex selection_mutex_;
  mutable std::optional<std::string> selected_;
  mutable std::atomic<std::uintptr_t> selection_{kNoSelection};
  SelectionObserver observer_;
};

// The fastest alive member, kept until another is faster by more than the
// tolerance; the choice is cached for 10 seconds. A choice never waits: it
// reads in-memory health records only, so concurrent choices take turns on
// a short lock.
class URLTest final : public Group, public SelectableGroup {
 public:
  static constexpr io::Duration kCacheLifetime = std::chrono::seconds(10);

  static base::Result<std::shared_ptr<URLTest>> create(GroupBaseOptions options, bool disable_udp, std::string test_url,
                                                       std::string expected_status, std::uint16_t tolerance,
                                                       ProxyPtr compatible, io::RuntimePtr runtime);

  const ProxyPtr& choose(const Metadata& metadata, bool touch) const override;
  SelectableGroup* as_selectable() override { return this; }
  std::shared_ptr<const GroupInfo> group_info() const override;
  // Its own test URL, whatever the caller asks.
  io::Task<OutboundResult<DelayMap>> url_test(std::string url, ExpectedStatus expected, io::Duration timeout) override;
  base::Result<> set(std::string_view name) override;
  // "" clears the selection; the cached choice is dropped either way.
  void force_set(std::string_view name) override;
  std::string selected() const override;
  void set_selection_observer(SelectionObserver observer) override;
  // Forgets the cached choice (the failure checks call it).
  void reset_cache() const;
  std::uint16_t tolerance() const { return tolerance_; }

  URLTest(GroupBaseOptions options, Compiled compiled, ProxyPtr compatible, io::RuntimePtr runtime,
          std::string test_url, bool disable_udp, std::string expected_status, std::uint16_t tolerance)
      : Group(std::move(options), std::move(compiled), std::move(compatible), std::move(runtime), std::move(test_url),
              disable_udp),
        expected_status_(std::move(expected_status)),
        tolerance_(tolerance) {}

 protected:
  bool records_listen_failures() const override { return true; }

 private:
  const ProxyPtr& compute(bool touch) const;

  std::string expected_status_;
  std::uint16_t tolerance_;
  mutable std::mutex cache_mutex_;  // held for a whole choice
  // Elements of member lists, which live as long as the group.
  mutable const ProxyPtr* cached_ = nullptr;
  mutable io::Duration cached_at_{};
  mutable const ProxyPtr* fastest_ = nullptr;
  mutable std::mutex selection_mutex_;
  std::string selected_;
  SelectionObserver observer_;
};

enum class LoadBalanceStrategy : std::uint8_t { ConsistentHashing = 0, RoundRobin = 1, StickySessions = 2 };

// The destination key of a connection: an IP literal host as written, a
// name's registrable domain, else the destination IP's text, else "".
std::string lb_destination_key(const Metadata& metadata);
// The key's 64-bit hash under the process's keys (drawn once).
std::uint64_t lb_key_hash(std::string_view key);
// Lamping and Veach's jump consistent hash: an index below n.
std::int64_t jump_hash(std::uint64_t key, std::int64_t n);

class LoadBalance final : public Group {
 public:
  static base::Result<std::shared_ptr<LoadBalance>> create(GroupBaseOptions options, bool disable_udp,
                                                           std::string test_url, std::string expected_status,
                                                           std::string_view strategy, ProxyPtr compatible,
                                                           io::RuntimePtr runtime);

  bool support_udp() const override { return !disable_udp(); }
  const ProxyPtr& choose(const Metadata& metadata, bool touch) const override;
  std::shared_ptr<const GroupInfo> group_info() const override;
  LoadBalanceStrategy strategy() const { return strategy_; }

  LoadBalance(GroupBaseOptions options, Compiled compiled, ProxyPtr compatible, io::RuntimePtr runtime,
              std::string test_url, bool disable_udp, std::string expected_status, LoadBalanceStrategy strategy,
              std::shared_ptr<const base::WallClock> clock);

 private:
  const ProxyPtr& consistent_hashing(const ProxyRefs& members, const Metadata& metadata) const;
  const ProxyPtr& round_robin(const ProxyRefs& members, bool touch) const;
  const ProxyPtr& sticky_sessions(const ProxyRefs& members, const Metadata& metadata) const;
  bool alive(const ProxyPtr& p) const { return p->alive_for(test_url()); }

  std::string expected_status_;
  LoadBalanceStrategy strategy_;
  mutable std::mutex rr_mutex_;
  mutable std::size_t rr_counter_ = 0;
  mutable std::mutex sticky_mutex_;
  mutable base::LruCache<std::uint64_t, std::size_t> sessions_;
};

}  // namespace vexa::group
