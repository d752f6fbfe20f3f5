// Proxy groups: outbounds that own no connection of their own. Each dial
// picks one member (a Proxy drawn from the group's providers) and dials
// through it; the group's name is then appended to the connection's chain
// list after the member's.
//
// This header holds what every group kind shares (the member list, the
// failure accounting, the delay test, the views the controller uses) and
// the Selector. The other kinds build on Group.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group/provider.hpp"
#include "group/proxy.hpp"
#include "io/runtime.hpp"
#include "outbound/outbound.hpp"
#include "regex/regex.hpp"

namespace vexa::group {

// Called after a successful `set` with the group's name and the chosen
// member's name, on the caller's thread; a store persists the pair through
// it. `force_set` (how a stored choice is put back) does not call it.
using SelectionObserver = std::function<void(const std::string& group, const std::string& member)>;

class SelectableGroup {
 public:
  virtual ~SelectableGroup() = default;
  // Chooses the member with that name; "proxy not exist" when none has it.
  virtual base::Result<> set(std::string_view name) = 0;
  // Stores the name without looking at the members.
  virtual void force_set(std::string_view name) = 0;
  // The stored name ("" for none).
  virtual std::string selected() const = 0;
  // Replaces the observer (null for none).
  virtual void set_selection_observer(SelectionObserver observer) = 0;
};

using DelayMap = std::map<std::string, std::uint16_t>;

class GroupTester {
 public:
  virtual ~GroupTester() = default;
  // Tests every member (32 at a time) and yields the delay of each that
  // answered, or "get delay: all proxies timeout".
  virtual io::Task<OutboundResult<DelayMap>> url_test(std::string url, ExpectedStatus expected,
                                                      io::Duration timeout) = 0;
};

struct GroupInfo {
  std::vector<std::string> all;
  std::optional<std::string> now;
  std::string icon;
  std::string test_url;
  bool hidden = false;
};

// The built-in test URL unless VEXA_DEFAULT_TEST_URL names another (read
// once): an HTTP endpoint that answers 204.
const std::string& default_test_url();

// The shared record of a group's dial failures; held by the group and by
// the failure tasks it spawns.
struct GroupFailureState {
  std::mutex mutex;
  std::uint32_t failed_times = 0;
  std::optional<io::Duration> first_failure;
  std::uint32_t timeout_ms = 5000;
  std::uint32_t max_failed_times = 5;
  std::mutex hook_mutex;
  std::function<void()> reset_hook;  // set by URLTest only
  std::vector<ProxyProviderPtr> providers;
  std::atomic<bool> health_check_running{false};

  void run_hook();
};

// Runs the providers' health checks one after another, unless one such
// check of this group runs already.
io::Task<void> group_health_check(std::shared_ptr<GroupFailureState> state);
// Counts one failed dial at `now` and tells whether a check should start;
// with `refused` a check starts at once and nothing is counted.
bool count_dial_failure(GroupFailureState& state, bool refused, io::Duration now);
// The failure task: count_dial_failure, then the check when due.
io::Task<void> on_dial_failed(std::shared_ptr<GroupFailureState> state, bool refused, io::RuntimePtr runtime);

// Whether a failed dial says nothing about the member's health: NotSupport
// anywhere in the chain, or "no support" in the text.
bool is_not_support_error(const base::ErrorObject& error);

struct GroupBaseOptions {
  AdapterType kind = AdapterType::Selector;
  std::string name;
  std::string icon{};
  std::string filter{};
  std::string exclude_filter{};
  std::string exclude_type{};
  std::vector<ProxyProviderPtr> providers;
  std::int32_t timeout_ms = 0;        // 0: 5000
  std::int32_t max_failed_times = 0;  // 0: 5
  bool hidden = false;
};

// The patterns of a group filter ("`"-separated, empty pieces kept and
// matching everything); none for an empty text. Errors read "group filter
// compile error: <piece>: <engine message>".
base::Result<std::optional<std::vector<regex::Regex>>> compile_group_filters(std::string_view filter);

// The common part of every kind.
class Group : public OutboundAdapter, public GroupTester {
 public:
  std::string name() const override { return name_; }
  AdapterType adapter_type() const override { return kind_; }
  std::string addr() const override { return {}; }
  ProxyInfo proxy_info() const override { return {}; }
  bool support_uot() const override { return false; }
  bool support_udp() const override;
  bool is_ip_level() const override;
  ProxyPtr unwrap(const Metadata& metadata, bool touch) override { return choose(metadata, touch); }
  io::Task<OutboundResult<OutboundConnPtr>> dial_context(Metadata metadata) override;
  io::Task<OutboundResult<OutboundPacketConnPtr>> listen_packet_context(Metadata metadata) override;
  GroupTester* as_group_tester() override { return this; }
  io::Task<OutboundResult<DelayMap>> url_test(std::string url, ExpectedStatus expected, io::Duration timeout) override;

  // The members, never empty: providers through the filters, cached by the
  // providers' versions; the group's COMPATIBLE proxy alone when nothing is
  // left. With `touch` the providers are touched first.
  //
  // Choices on every worker read the list at once, so reading it writes
  // nothing shared: no lock, no reference count. A list is built again only
  // when a provider's version moves, and every list built stays until the
  // group goes, so the reference (and any element of it) stays valid for
  // the group's lifetime.
  const ProxyRefs& members(bool touch) const;
  std::vector<ProxyPtr> get_proxies(bool touch) const {
    const ProxyRefs& list = members(touch);
    return {list.begin(), list.end()};
  }
  // The member a dial would take now: an element of a member list or the
  // COMPATIBLE proxy, valid for the group's lifetime. A caller that keeps
  // the member past the group copies the pointer.
  virtual const ProxyPtr& choose(const Metadata& metadata, bool touch) const = 0;

  const std::vector<ProxyProviderPtr>& providers() const { return providers_; }
  const std::shared_ptr<GroupFailureState>& failure_state() const { return failure_; }
  const io::RuntimePtr& runtime() const { return runtime_; }
  const std::string& test_url() const { return test_url_; }
  bool disable_udp() const { return disable_udp_; }

 protected:
  struct Compiled {
    std::optional<std::vector<regex::Regex>> filters;
    std::optional<std::vector<regex::Regex>> exclude_filters;
    std::vector<std::string> exclude_types;
  };
  // exclude-filter first, then filter.
  static base::Result<Compiled> compile(const GroupBaseOptions& options);
  Group(GroupBaseOptions options, Compiled compiled, ProxyPtr compatible, io::RuntimePtr runtime, std::string test_url,
        bool disable_udp);

  // Which failures the kind records.
  virtual bool records_dial_failures() const { return true; }
  virtual bool records_listen_failures() const { return false; }
  // The member's failure counted by the failure rule.
  void report_failure(const Proxy& member, const base::ErrorObject& error) const;
  std::shared_ptr<GroupInfo> collect_info(std::optional<std::string> now, std::string test_url) const;

 private:
  ProxyList collect_members() const;

  AdapterType kind_;
  std::string name_;
  std::string icon_;
  bool hidden_;
  std::vector<ProxyProviderPtr> providers_;
  Compiled compiled_;
  ProxyPtr compatible_;
  io::RuntimePtr runtime_;
  std::string test_url_;
  bool disable_udp_;
  std::shared_ptr<GroupFailureState> failure_;

  struct MemberSnapshot {
    std::vector<std::uint32_t> versions;  // the providers' versions it was built at
    ProxyList members;                    // never null; the provider's own list when taken whole
  };
  const MemberSnapshot& rebuild_members() const;
  mutable std::atomic<const MemberSnapshot*> current_members_{nullptr};
  mutable std::mutex rebuild_mutex_;
  mutable std::vector<std::unique_ptr<const MemberSnapshot>> built_members_;  // under rebuild_mutex_
};

// Dials the member chosen by name; a new Selector has "COMPATIBLE" stored,
// and a name no member has means the first member.
class Selector final : public Group, public SelectableGroup {
 public:
  static base::Result<std::shared_ptr<Selector>> create(GroupBaseOptions options, bool disable_udp,
                                                        std::string test_url, ProxyPtr compatible,
                                                        io::RuntimePtr runtime);

  const ProxyPtr& choose(const Metadata& metadata, bool touch) const override { return selected_proxy(touch); }
  const ProxyPtr& selected_proxy(bool touch) const;
  SelectableGroup* as_selectable() override { return this; }
  std::shared_ptr<const GroupInfo> group_info() const override;

  base::Result<> set(std::string_view name) override;
  void force_set(std::string_view name) override;
  std::string selected() const override;
  void set_selection_observer(SelectionObserver observer) override;

  Selector(GroupBaseOptions options, Compiled compiled, ProxyPtr compatible, io::RuntimePtr runtime,
           std::string test_url, bool disable_udp)
      : Group(std::move(options), std::move(compiled), std::move(compatible), std::move(runtime), std::move(test_url),
              disable_udp) {}

 protected:
  bool records_dial_failures() const override { return false; }

 private:
  mutable std::mutex selection_mutex_;
  std::string selected_ = "COMPATIBLE";
  SelectionObserver observer_;
  // The element cell the stored name gave in a member list, found again
  // only when the list or the name changes; null after a change of name.
  // Lists are never freed while the group lives, so a cell's address names
  // its list as well: a choice checks that it lies in the current list,
  // and a choice reads it without taking the lock. It is written only
  // under selection_mutex_, so a lookup by an old name cannot outlast a
  // later set.
  mutable std::atomic<const ProxyPtr* const*> resolved_{nullptr};
};

}  // namespace vexa::group
