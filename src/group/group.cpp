/*
 * Implements a proxy group: it merges its providers' lists into one filtered member list, dials
 * through the member that choose() picks and counts failed dials until they warrant a health
 * check. Members live in const snapshots tagged with provider versions; members() reads the
 * current one without a lock, and rebuild_members() replaces it when a version differs. The
 * failure state is held by shared pointer because the check runs detached from the dial. Selector
 * adds a pick by name, cached as a pointer into a snapshot's list, so replaced snapshots must stay
 * alive.
 */
#include "group/group.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "base/text.hpp"
#include "group/bounded_run.hpp"
#include "outbound/conn.hpp"

namespace vexa::group {

namespace {

bool contains_ascii_caseless(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (base::ascii_iequals(text.substr(i, needle.size()), needle)) return true;
  return false;
}

bool matches(const regex::Regex& pattern, std::string_view name) { return pattern.search(name); }

bool any_matches(const std::vector<regex::Regex>& patterns, std::string_view name) {
  return std::ranges::any_of(patterns, [&](const regex::Regex& r) { return matches(r, name); });
}

}  // namespace

const std::string& default_test_url() {
  // Read once, on the first call; later changes to the environment have no effect. A variable set
  // to nothing counts as unset.
  static const std::string url = [] {
    const char* env = std::getenv("VEXA_DEFAULT_TEST_URL");
    return std::string(env != nullptr && *env != '\0' ? env : "http://www.gstatic.com/generate_204");
  }();
  return url;
}

void GroupFailureState::run_hook() {
  std::lock_guard lock(hook_mutex);
  if (reset_hook) reset_hook();
}

io::Task<void> group_health_check(std::shared_ptr<GroupFailureState> state) {
  state->run_hook();
  // The exchange lets one caller through. One that arrives during a pass runs the hook again and
  // leaves without probing.
  if (state->health_check_running.exchange(true)) {
    state->run_hook();
    co_return;
  }
  for (const ProxyProviderPtr& provider : state->providers) co_await provider->health_check();
  state->health_check_running.store(false);
  {
    std::lock_guard lock(state->mutex);
    state->failed_times = 0;
  }
  state->run_hook();
}

// Says whether this failure should start a health check. With a limit of 5 and a 5000 ms window,
// failures at 0, 1, 2, 3 and 4 s return false four times and then true. Had the second come at 6
// s, it would clear the count and not be counted itself; the next failure then opens a new window.
// A refused connection returns true at once and leaves the count alone.
bool count_dial_failure(GroupFailureState& state, bool refused, io::Duration now) {
  if (refused) return true;
  std::lock_guard lock(state.mutex);
  const std::uint32_t before = state.failed_times++;
  if (before == 0) {
    state.first_failure = now;
    return false;
  }
  if (state.first_failure && now - *state.first_failure > std::chrono::milliseconds(state.timeout_ms)) {
    state.failed_times = 0;
    return false;
  }
  return state.failed_times >= state.max_failed_times;
}

io::Task<void> on_dial_failed(std::shared_ptr<GroupFailureState> state, bool refused, io::RuntimePtr runtime) {
  if (count_dial_failure(*state, refused, runtime->now())) co_await group_health_check(std::move(state));
}

// The message text is tried first, then the chain of errors. A BaseError is followed through its
// cause when it has one, otherwise through source(), until a NotSupport kind or the end of the
// chain is found.
bool is_not_support_error(const base::ErrorObject& error) {
  if (error.message().find("no support") != std::string::npos) return true;
  for (const base::ErrorObject* e = &error; e != nullptr;) {
    const auto* b = dynamic_cast<const base::BaseError*>(e);
    if (b != nullptr && b->is(base::BaseError::Kind::NotSupport)) return true;
    if (b != nullptr && b->cause()) {
      e = b->cause().get();
      continue;
    }
    e = e->source();
  }
  return false;
}

// Splits on backticks and compiles the pieces in order; that order later ranks the members. An
// empty filter gives nullopt, meaning no filtering, while "a`" gives two patterns, the last one
// empty. The first piece that does not compile fails the whole filter.
base::Result<std::optional<std::vector<regex::Regex>>> compile_group_filters(std::string_view filter) {
  if (filter.empty()) return std::optional<std::vector<regex::Regex>>();
  std::vector<regex::Regex> out;
  for (;;) {
    const auto cut = filter.find('`');
    const std::string_view piece = filter.substr(0, cut);
    auto compiled = regex::Regex::compile(piece);
    if (!compiled)
      return base::fail(
          base::BaseError::message("group filter compile error: " + std::string(piece) + ": " + compiled.error()));
    out.push_back(std::move(*compiled));
    if (cut == std::string_view::npos) break;
    filter.remove_prefix(cut + 1);
  }
  return std::optional<std::vector<regex::Regex>>(std::move(out));
}

// Runs before construction, so a bad pattern comes back as an error and no group is built.
base::Result<Group::Compiled> Group::compile(const GroupBaseOptions& options) {
  Compiled out;
  auto exclude = compile_group_filters(options.exclude_filter);
  if (!exclude) return base::fail(std::move(exclude.error()));
  auto filters = compile_group_filters(options.filter);
  if (!filters) return base::fail(std::move(filters.error()));
  out.exclude_filters = std::move(*exclude);
  out.filters = std::move(*filters);
  if (!options.exclude_type.empty()) {
    std::string_view rest = options.exclude_type;
    for (;;) {
      const auto cut = rest.find('|');
      out.exclude_types.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return out;
}

Group::Group(GroupBaseOptions options, Compiled compiled, ProxyPtr compatible, io::RuntimePtr runtime,
             std::string test_url, bool disable_udp)
    : kind_(options.kind),
      name_(std::move(options.name)),
      icon_(std::move(options.icon)),
      hidden_(options.hidden),
      providers_(std::move(options.providers)),
      compiled_(std::move(compiled)),
      compatible_(std::move(compatible)),
      runtime_(std::move(runtime)),
      test_url_(std::move(test_url)),
      disable_udp_(disable_udp),
      failure_(std::make_shared<GroupFailureState>()) {
  // The options' strings and providers have been moved from by now; only these plain numbers are
  // still read from them. Zero or negative values take the defaults.
  failure_->timeout_ms = options.timeout_ms > 0 ? static_cast<std::uint32_t>(options.timeout_ms) : 5000;
  failure_->max_failed_times = options.max_failed_times > 0 ? static_cast<std::uint32_t>(options.max_failed_times) : 5;
  failure_->providers = providers_;
}

ProxyList Group::collect_members() const {
  const auto& filters = compiled_.filters;
  // One provider taken whole (a group's own `proxies`, mostly): its list
  // is the member list, shared rather than copied.
  if (providers_.size() == 1 && !compiled_.exclude_filters && compiled_.exclude_types.empty() &&
      (!filters || providers_.front()->vehicle_type() == VehicleType::Compatible)) {
    // An empty list falls through to the general path, which ends in the placeholder member.
    ProxyList list = providers_.front()->proxies();
    if (!list->empty()) return list;
  }
  // The elements refer to the providers' lists, which the new list keeps.
  std::vector<std::shared_ptr<const void>> keep;
  // Points at cells inside the providers' lists, so each list must also go into `keep` or these
  // pointers would dangle.
  std::vector<const ProxyPtr*> out;
  const auto take_all = [&](const ProxyRefs& list) {
    for (const ProxyPtr& proxy : list) out.push_back(&proxy);
  };
  if (!filters) {
    for (const auto& p : providers_) {
      const ProxyList list = p->proxies();
      take_all(*list);
      keep.push_back(list);
    }
  } else {
    for (const auto& p : providers_) {
      const ProxyList list = p->proxies();
      keep.push_back(list);
      if (p->vehicle_type() == VehicleType::Compatible) {
        take_all(*list);
        continue;
      }
      // Names are unique within one provider only; the same name from two providers is taken twice
      // here. Members follow pattern order first, then list order.
      std::unordered_set<std::string> taken;
      for (const regex::Regex& pattern : *filters) {
        for (const ProxyPtr& proxy : *list) {
          std::string name = proxy->name();
          if (taken.contains(name) || !matches(pattern, name)) continue;
          taken.insert(std::move(name));
          out.push_back(&proxy);
        }
      }
    }
    // The loop above ranks by pattern within each provider; this ranks across all of them. With
    // patterns HK and US and providers {US1, HK1} and {HK2}, `out` is HK1, US1, HK2 and becomes
    // HK1, HK2, US1. Repeated names are dropped on the way, and members that no pattern matches,
    // which come from Compatible providers, go last.
    if (providers_.size() >= 2 && filters->size() >= 2) {
      std::vector<const ProxyPtr*> reordered;
      std::unordered_set<std::string> taken;
      for (const regex::Regex& pattern : *filters) {
        for (const ProxyPtr* proxy : out) {
          std::string name = (*proxy)->name();
          if (taken.contains(name) || !matches(pattern, name)) continue;
          taken.insert(std::move(name));
          reordered.push_back(proxy);
        }
      }
      for (const ProxyPtr* proxy : out)
        if (taken.insert((*proxy)->name()).second) reordered.push_back(proxy);
      out = std::move(reordered);
    }
  }
  // Exclusions apply to members of Compatible providers too, although the filters above let those
  // through.
  if (compiled_.exclude_filters)
    std::erase_if(out, [&](const ProxyPtr* p) { return any_matches(*compiled_.exclude_filters, (*p)->name()); });
  if (!compiled_.exclude_types.empty()) {
    std::erase_if(out, [&](const ProxyPtr* p) {
      const std::string_view type = adapter_type_name((*p)->adapter_type());
      return std::ranges::any_of(compiled_.exclude_types,
                                 [&](const std::string& t) { return base::ascii_iequals(t, type); });
    });
  }
  // The list is never left empty: Selector dereferences its first cell without a check.
  if (out.empty()) return make_proxy_list({compatible_});
  return std::make_shared<const ProxyRefs>(std::move(out), std::move(keep), std::vector<ProxyPtr>{});
}

// The returned reference outlives later rebuilds, since rebuild_members() only appends to
// built_members_. The usual call takes no lock and costs one version comparison per provider.
const ProxyRefs& Group::members(bool touch) const {
  if (touch)
    for (const auto& p : providers_) p->touch();
  const MemberSnapshot* current = current_members_.load(std::memory_order_acquire);
  if (current == nullptr) return *rebuild_members().members;
  for (std::size_t i = 0; i < providers_.size(); ++i)
    if (providers_[i]->version() != current->versions[i]) return *rebuild_members().members;
  return *current->members;
}

const Group::MemberSnapshot& Group::rebuild_members() const {
  std::lock_guard lock(rebuild_mutex_);
  std::vector<std::uint32_t> versions;
  versions.reserve(providers_.size());
  // Versions are read before the lists. A provider that changes in between is recorded under its
  // older version, so the next members() call rebuilds; the other order could pin an old list to a
  // new version.
  for (const auto& p : providers_) versions.push_back(p->version());
  // Another choice may have rebuilt it while this one waited for the lock.
  if (const MemberSnapshot* current = current_members_.load(std::memory_order_relaxed);
      current != nullptr && current->versions == versions)
    return *current;
  ProxyList collected = collect_members();
  // Each snapshot has its own allocation, so growth of the vector does not move those already
  // handed out.
  built_members_.push_back(
      std::make_unique<const MemberSnapshot>(MemberSnapshot{std::move(versions), std::move(collected)}));
  // Pairs with the acquire load in members(), so a reader that sees the pointer also sees the
  // finished snapshot.
  current_members_.store(built_members_.back().get(), std::memory_order_release);
  return *built_members_.back();
}

bool Group::support_udp() const {
  if (disable_udp_) return false;
  return choose(Metadata{}, false)->support_udp();
}

bool Group::is_ip_level() const { return choose(Metadata{}, false)->is_ip_level(); }

void Group::report_failure(const Proxy& member, const base::ErrorObject& error) const {
  // An unsupported operation does not count against the member, and neither do failures of the
  // built-in types below.
  if (is_not_support_error(error)) return;
  switch (member.adapter_type()) {
    case AdapterType::Direct:
    case AdapterType::Reject:
    case AdapterType::RejectDrop:
    case AdapterType::Compatible:
    case AdapterType::Pass: return;
    default: break;
  }
  // The OS says "Connection refused"; the case of the words is no matter.
  const bool refused = contains_ascii_caseless(error.message(), "connection refused");
  // Detached, so the failed dial returns without waiting for a health check. The task gets shared
  // pointers and not `this`, so it may outlive the group.
  runtime_->spawn_detached(on_dial_failed(failure_, refused, runtime_));
}

io::Task<OutboundResult<OutboundConnPtr>> Group::dial_context(Metadata metadata) {
  const ProxyPtr member = choose(metadata, true);  // held across the dial
  // Metadata is moved only here, after choose() has read it. If the member is itself a group, it
  // has appended itself to the chains before this group does.
  auto conn = co_await member->dial_context(std::move(metadata));
  if (conn) {
    (*conn)->append_to_chains(*this);
  } else if (records_dial_failures()) {
    report_failure(*member, *conn.error());
  }
  co_return conn;
}

io::Task<OutboundResult<OutboundPacketConnPtr>> Group::listen_packet_context(Metadata metadata) {
  const ProxyPtr member = choose(metadata, true);
  auto conn = co_await member->listen_packet_context(std::move(metadata));
  if (conn) {
    (*conn)->append_to_chains(*this);
  } else if (records_listen_failures()) {
    report_failure(*member, *conn.error());
  }
  co_return conn;
}

io::Task<OutboundResult<DelayMap>> Group::url_test(std::string url, ExpectedStatus expected, io::Duration timeout) {
  std::vector<ProxyPtr> members;
  {
    std::unordered_set<std::string> seen;
    // Results are keyed by name, so only the first member of each name is tested. The copied
    // pointers keep the members alive across the awaits.
    for (const ProxyPtr& p : this->members(false))
      if (seen.insert(p->name()).second) members.push_back(p);
  }
  auto results = std::make_shared<DelayMap>();
  auto shared_members = std::make_shared<std::vector<ProxyPtr>>(std::move(members));
  // Named: co_await temporaries.
  IndexedJob job = [shared_members, results, url, expected, timeout](std::size_t i) -> io::Task<void> {
    const ProxyPtr& p = (*shared_members)[i];
    // The job runs once per member, so each run moves from its own copies and leaves the captured
    // values intact.
    std::string u = url;
    ExpectedStatus e = expected;
    auto delay = co_await p->url_test_with(std::move(u), std::move(e), timeout);
    // Written without a lock because run_bounded keeps the jobs on the calling task's strand.
    // Members that fail are left out of the map.
    if (delay) (*results)[p->name()] = *delay;
  };
  co_await run_bounded(shared_members->size(), 32, std::move(job));
  if (results->empty()) co_return outbound_fail(base::BaseError::message("get delay: all proxies timeout"));
  co_return std::move(*results);
}

std::shared_ptr<GroupInfo> Group::collect_info(std::optional<std::string> now, std::string test_url) const {
  auto info = std::make_shared<GroupInfo>();
  for (const ProxyPtr& p : members(false)) info->all.push_back(p->name());
  info->now = std::move(now);
  info->icon = icon_;
  info->test_url = std::move(test_url);
  info->hidden = hidden_;
  return info;
}

base::Result<std::shared_ptr<Selector>> Selector::create(GroupBaseOptions options, bool disable_udp,
                                                         std::string test_url, ProxyPtr compatible,
                                                         io::RuntimePtr runtime) {
  options.kind = AdapterType::Selector;
  auto compiled = compile(options);
  if (!compiled) return base::fail(std::move(compiled.error()));
  return std::make_shared<Selector>(std::move(options), std::move(*compiled), std::move(compatible), std::move(runtime),
                                    std::move(test_url), disable_udp);
}

// The cached cell is used only if it lies within the current list. With 8-byte cells, a
// three-member list at 0x1000 covers 0x1000 up to 0x1018, so 0x1010 is its third member; after a
// rebuild at 0x2000 the same pointer falls outside and the name is looked up again. Old lists stay
// allocated in their snapshots, so a new one cannot reuse their addresses.
const ProxyPtr& Selector::selected_proxy(bool touch) const {
  const ProxyRefs& list = members(touch);
  const ProxyPtr* const* resolved = resolved_.load(std::memory_order_acquire);
  // std::less: the pointers may belong to different lists.
  const std::less<const ProxyPtr* const*> before;
  if (resolved != nullptr && !before(resolved, list.cells()) && before(resolved, list.cells() + list.size()))
    return **resolved;
  std::lock_guard lock(selection_mutex_);
  // A name that no member has means the first member.
  resolved = list.cells();
  // The first of several equal names wins. The fallback leaves selected_ as it is, so a member
  // that vanishes and returns in a later list is picked again.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->name() == selected_) {
      resolved = list.cells() + i;
      break;
    }
  // Stored under the same mutex as the resets in set() and force_set(), so a lookup of the
  // previous name cannot overwrite a newer reset.
  resolved_.store(resolved, std::memory_order_release);
  return **resolved;
}

std::shared_ptr<const GroupInfo> Selector::group_info() const {
  const std::string& url = test_url();
  // The URL is reported as empty when it equals the default.
  return collect_info(selected_proxy(false)->name(), url == default_test_url() ? std::string() : url);
}

base::Result<> Selector::set(std::string_view name) {
  if (std::ranges::none_of(members(false), [&](const ProxyPtr& p) { return p->name() == name; }))
    return base::fail(base::BaseError::message("proxy not exist"));
  SelectionObserver observer;
  {
    std::lock_guard lock(selection_mutex_);
    selected_ = std::string(name);
    resolved_.store(nullptr, std::memory_order_release);
    observer = observer_;
  }
  // Called on a copy after the lock is released, so the observer may call selected() or set()
  // without deadlocking.
  if (observer) observer(this->name(), std::string(name));
  return {};
}

// Takes any name unchecked and does not call the observer. Until a member has that name, the first
// member is used.
void Selector::force_set(std::string_view name) {
  std::lock_guard lock(selection_mutex_);
  selected_ = std::string(name);
  resolved_.store(nullptr, std::memory_order_release);
}

std::string Selector::selected() const {
  std::lock_guard lock(selection_mutex_);
  return selected_;
}

// A set() already past its lock may still call the previous observer after this returns.
void Selector::set_selection_observer(SelectionObserver observer) {
  std::lock_guard lock(selection_mutex_);
  observer_ = std::move(observer);
}

}  // namespace vexa::group
