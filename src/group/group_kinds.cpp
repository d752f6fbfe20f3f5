/*
 * Picks the member a dial goes through, either by member health or by spreading connections over
 * the list. A fresh choice takes the current member list from the base class, asks members whether
 * they are alive for the group's test URL, and falls back to the first member when nothing better
 * turns up. Fallback resolves its stored name to a list cell and then reads that cell without a
 * lock; URLTest keeps a whole choice until it ages out, the selection changes or the failure hook
 * clears it; LoadBalance turns hashes or a counter into list positions. The returned references
 * rely on lists being non-empty and living as long as the group.
 */
#include "group/group_kinds.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/ip.hpp"
#include "base/siphash.hpp"
#include "psl/registrable.hpp"
#include "rt/rand.hpp"

namespace vexa::group {

namespace {

// Text that does not parse gives a default ExpectedStatus instead of an error, so a bad setting
// does not stop the test that uses it.
ExpectedStatus parse_expected(const std::string& text) {
  auto r = ExpectedStatus::parse(text);
  return r ? std::move(*r) : ExpectedStatus{};
}

bool has_member(const ProxyRefs& members, std::string_view name) {
  for (const ProxyPtr& p : members)
    if (p->name() == name) return true;
  return false;
}

}  // namespace

// --- Fallback --------------------------------------------------------------

base::Result<std::shared_ptr<Fallback>> Fallback::create(GroupBaseOptions options, bool disable_udp,
                                                         std::string test_url, std::string expected_status,
                                                         ProxyPtr compatible, io::RuntimePtr runtime) {
  options.kind = AdapterType::Fallback;
  auto compiled = compile(options);
  if (!compiled) return base::fail(std::move(compiled.error()));
  return std::make_shared<Fallback>(std::move(options), std::move(*compiled), std::move(compatible), std::move(runtime),
                                    std::move(test_url), disable_udp, std::move(expected_status));
}

const ProxyPtr& Fallback::choose(const Metadata&, bool touch) const {
  const ProxyRefs& members = this->members(touch);
  const std::string& url = test_url();
  std::size_t from = 0;
  if (const std::uintptr_t seen = selection_in(members); seen != kNoSelection) {
    // kNoSelection also has the low bit set, so it must be ruled out first, as the enclosing test
    // does. A name missing from this list gives the first member, alive or not; the name stays
    // stored and is looked up again when the list is rebuilt.
    if (seen & kAbsent) return members.front();
    const auto* cell = reinterpret_cast<const ProxyPtr* const*>(seen);
    if ((**cell)->alive_for(url)) return **cell;
    // A dead selection is dropped, and the scan goes on past it.
    drop_selection(seen);
    // The pointer difference is the member's index: a dead selection at index 2 makes this scan
    // start at 3. Once the selection is dropped, later choices start at 0.
    from = static_cast<std::size_t>(cell - members.cells()) + 1;
  }
  for (std::size_t i = from; i < members.size(); ++i)
    if (members[i]->alive_for(url)) return members[i];
  return members.front();
}

// Returns the resolved state without locking when it belongs to this list: no selection, this
// list's absent mark, or an address inside its cells. Anything else, such as kUnresolved or a cell
// of an older list, is looked up by name under the lock. The list is never empty, so kUnresolved
// (0) cannot fall inside the range.
std::uintptr_t Fallback::selection_in(const ProxyRefs& members) const {
  const auto first = reinterpret_cast<std::uintptr_t>(members.cells());
  const auto end = reinterpret_cast<std::uintptr_t>(members.cells() + members.size());
  const std::uintptr_t seen = selection_.load(std::memory_order_acquire);
  if (seen == kNoSelection || seen == (first | kAbsent) || (seen >= first && seen < end)) return seen;
  std::lock_guard lock(selection_mutex_);
  std::uintptr_t found = kNoSelection;
  if (selected_) {
    found = first | kAbsent;
    // With duplicate names the first match wins, as it does in set.
    for (std::size_t i = 0; i < members.size(); ++i)
      if (members[i]->name() == *selected_) {
        found = reinterpret_cast<std::uintptr_t>(members.cells() + i);
        break;
      }
  }
  // Stored while the lock is still held; otherwise a set running in between could have its
  // kUnresolved overwritten by the cell of the old name.
  selection_.store(found, std::memory_order_release);
  return found;
}

void Fallback::drop_selection(std::uintptr_t seen) const {
  std::lock_guard lock(selection_mutex_);
  // Another thread may have stored a new selection after `seen` was read. Comparing under the lock
  // keeps that newer name from being erased along with the dead one.
  if (selection_.load(std::memory_order_relaxed) != seen) return;
  selected_.reset();
  selection_.store(kNoSelection, std::memory_order_release);
}

// This runs a real choice, so merely asking for the info can drop a dead selection; the providers
// are not touched.
std::shared_ptr<const GroupInfo> Fallback::group_info() const {
  return collect_info(choose(Metadata{}, false)->name(), test_url());
}

base::Result<> Fallback::set(std::string_view name) {
  const auto& members = this->members(false);
  // A copy of the pointer, because the member is used again after the loop and is handed to the
  // background test.
  ProxyPtr member;
  for (const ProxyPtr& p : members)
    if (p->name() == name) {
      member = p;
      break;
    }
  if (!member) return base::fail(base::BaseError::message("proxy not exist"));
  SelectionObserver observer;
  {
    std::lock_guard lock(selection_mutex_);
    selected_ = std::string(name);
    selection_.store(kUnresolved, std::memory_order_release);
    // The observer is copied here and called after the lock is released, so it may call selected()
    // or force_set() on this group without deadlocking.
    observer = observer_;
  }
  if (!member->alive_for(test_url())) {
    // The lambda captures nothing and takes its data as by-value parameters, which are copied into
    // the coroutine frame. Captures would live in the temporary lambda object, which is gone
    // before a suspended task resumes.
    runtime()->spawn_detached([](ProxyPtr member, std::string url, ExpectedStatus expected) -> io::Task<void> {
      (void)co_await member->url_test(std::move(url), std::move(expected));
    }(member, std::string(test_url()), parse_expected(expected_status_)));
  }
  if (observer) observer(this->name(), std::string(name));
  return {};
}

void Fallback::force_set(std::string_view name) {
  std::lock_guard lock(selection_mutex_);
  selected_ = std::string(name);
  // Name and state change under one lock; kUnresolved makes the next choice look the new name up.
  selection_.store(kUnresolved, std::memory_order_release);
}

std::string Fallback::selected() const {
  std::lock_guard lock(selection_mutex_);
  return selected_.value_or(std::string());
}

void Fallback::set_selection_observer(SelectionObserver observer) {
  std::lock_guard lock(selection_mutex_);
  observer_ = std::move(observer);
}

// --- URLTest ---------------------------------------------------------------

base::Result<std::shared_ptr<URLTest>> URLTest::create(GroupBaseOptions options, bool disable_udp, std::string test_url,
                                                       std::string expected_status, std::uint16_t tolerance,
                                                       ProxyPtr compatible, io::RuntimePtr runtime) {
  options.kind = AdapterType::URLTest;
  auto compiled = compile(options);
  if (!compiled) return base::fail(std::move(compiled.error()));
  auto group =
      std::make_shared<URLTest>(std::move(options), std::move(*compiled), std::move(compatible), std::move(runtime),
                                std::move(test_url), disable_udp, std::move(expected_status), tolerance);
  // The hook outlives nothing it needs: it holds the group weakly.
  std::weak_ptr<URLTest> weak = group;
  std::lock_guard lock(group->failure_state()->hook_mutex);
  // The group owns the failure state and the state owns this hook, so a strong pointer here would
  // form a cycle and the group would never be freed.
  group->failure_state()->reset_hook = [weak] {
    if (auto g = weak.lock()) g->reset_cache();
  };
  return group;
}

// Only the cached choice goes; fastest_ stays, so the next computation still weighs the previous
// fastest against the tolerance. Must not be called with cache_mutex_ or selection_mutex_ held.
void URLTest::reset_cache() const {
  std::lock_guard lock(cache_mutex_);
  cached_ = nullptr;
}

const ProxyPtr& URLTest::choose(const Metadata&, bool touch) const {
  std::lock_guard lock(cache_mutex_);
  const io::Duration now = runtime()->now();
  // A choice cached at 100 s is reused at 109 s and computed again at 110 s. Within that time the
  // member is returned without a new health check.
  if (cached_ != nullptr && now - cached_at_ < kCacheLifetime) {
    // A cache hit skips members(touch), which would otherwise have touched the providers, so it is
    // done here.
    if (touch)
      for (const auto& p : providers()) p->touch();
    return *cached_;
  }
  cached_ = &compute(touch);
  cached_at_ = now;
  return *cached_;
}

// Called with cache_mutex_ held, which also guards fastest_. An alive selected member wins
// outright; otherwise the lowest delay replaces the current fastest only when it beats it by more
// than the tolerance. With tolerance 50 and a fastest at 200, a candidate at 150 changes nothing
// (200 < 200 fails) while one at 149 takes over.
const ProxyPtr& URLTest::compute(bool touch) const {
  const auto& members = this->members(touch);
  const std::string& url = test_url();
  {
    // Taken inside cache_mutex_; code that needs both locks must keep this order. A dead selection
    // is passed over but not cleared, so it is used again once alive.
    std::lock_guard lock(selection_mutex_);
    if (!selected_.empty()) {
      for (const ProxyPtr& p : members)
        if (p->name() == selected_ && p->alive_for(url)) {
          fastest_ = &p;
          return p;
        }
    }
  }
  // The first member is the starting candidate whatever its health; others must be alive and
  // strictly faster to replace it, so ties go to the earlier one.
  const ProxyPtr* candidate = &members.front();
  std::uint32_t candidate_delay = (*candidate)->last_delay_for(url);
  bool not_found = true;
  // Compared by name, not by address, because fastest_ may point into an older list while the same
  // member sits in another cell of the current one.
  const std::string fastest_name = fastest_ != nullptr ? (*fastest_)->name() : std::string();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ProxyPtr& p = members[i];
    // The first member is compared too: tolerance must hold when the
    // current fastest is listed first.
    if (fastest_ != nullptr && p->name() == fastest_name) not_found = false;
    // Member 0 is already the candidate; only the name check above was needed for it.
    if (i == 0) continue;
    if (!p->alive_for(url)) continue;
    const std::uint32_t d = p->last_delay_for(url);
    if (d < candidate_delay) {
      candidate = &p;
      candidate_delay = d;
    }
  }
  // Without 16-bit wrap: a large tolerance keeps an alive member, never
  // flips to a slower one.
  if (fastest_ == nullptr || not_found || !(*fastest_)->alive_for(url) ||
      candidate_delay + tolerance_ < static_cast<std::uint32_t>((*fastest_)->last_delay_for(url)))
    fastest_ = candidate;
  return *fastest_;
}

std::shared_ptr<const GroupInfo> URLTest::group_info() const {
  return collect_info(choose(Metadata{}, false)->name(), test_url());
}

// Choices read health for the group's own URL alone, so results for the caller's URL would not
// inform them.
io::Task<OutboundResult<DelayMap>> URLTest::url_test(std::string, ExpectedStatus expected, io::Duration timeout) {
  return Group::url_test(test_url(), std::move(expected), timeout);
}

base::Result<> URLTest::set(std::string_view name) {
  if (!has_member(members(false), name)) return base::fail(base::BaseError::message("proxy not exist"));
  // force_set takes and releases selection_mutex_ itself, so the lock below is a separate one; the
  // mutex is not recursive.
  force_set(name);
  SelectionObserver observer;
  {
    std::lock_guard lock(selection_mutex_);
    observer = observer_;
  }
  if (observer) observer(this->name(), std::string(name));
  return {};
}

// The inner scope releases selection_mutex_ before reset_cache takes cache_mutex_. A choice takes
// them in the opposite order, so holding both here could deadlock.
void URLTest::force_set(std::string_view name) {
  {
    std::lock_guard lock(selection_mutex_);
    selected_ = std::string(name);
  }
  reset_cache();
}

std::string URLTest::selected() const {
  std::lock_guard lock(selection_mutex_);
  return selected_;
}

void URLTest::set_selection_observer(SelectionObserver observer) {
  std::lock_guard lock(selection_mutex_);
  observer_ = std::move(observer);
}

// --- LoadBalance -----------------------------------------------------------

namespace {

// The static is initialised once, even with concurrent first calls. Hashes therefore agree across
// all groups of one process but differ between runs, so they must not be persisted or compared
// between processes.
base::SipKey process_lb_key() {
  static const base::SipKey key = [] {
    base::Bytes bytes(16);
    rt::SystemRand().fill_bytes(bytes);
    return base::SipKey::from_bytes(bytes);
  }();
  return key;
}

std::uint64_t unix_nanos() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; casting the negative count to unsigned would give a huge
  // number.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Adding the time lets repeated calls with one key land on different members. The sum may wrap,
// which is harmless for unsigned values. The guard matters because jump_hash returns -1 for n = 0.
std::int64_t jump_hash_now(std::uint64_t key, std::int64_t n) { return n == 0 ? 0 : jump_hash(key + unix_nanos(), n); }

}  // namespace

// Hosts under one registrable domain share a key: a.example.com and b.example.com both give
// "example.com", so they hash to the same value. A name with no registrable domain falls through
// to the destination IP.
std::string lb_destination_key(const Metadata& metadata) {
  if (!metadata.host.empty()) {
    if (base::IpAddr::parse(metadata.host)) return metadata.host;
    if (auto domain = psl::registrable_domain(metadata.host)) return std::string(*domain);
  }
  if (metadata.destination_ip) return metadata.destination_ip->to_string();
  return {};
}

std::uint64_t lb_key_hash(std::string_view key) {
  base::SipHasher h(1, 3, process_lb_key());
  h.write(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  h.write_u8(0xFF);
  return h.finish();
}

// b is the last bucket reached and j the next jump; the last b below n is the result. For key 0
// and n = 1, b becomes 0, key becomes 1, j becomes 2^31, and 0 is returned. When n grows by one, a
// key either keeps its bucket or moves to the new one. n must be at least 1 for a usable index.
std::int64_t jump_hash(std::uint64_t key, std::int64_t n) {
  std::int64_t b = -1;
  std::int64_t j = 0;
  while (j < n) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // The divisor is at most 2^31, so the ratio is at least 1 and j lands beyond b, which is what
    // ends the loop.
    const double v = static_cast<double>(b + 1) *
                     (static_cast<double>(std::int64_t{1} << 31) / static_cast<double>((key >> 33) + 1));
    // Converting a double outside the int64 range is undefined behaviour, so the value is clamped
    // before the cast.
    if (std::isnan(v)) j = 0;
    else if (v >= 9.2233720368547758e18) j = std::numeric_limits<std::int64_t>::max();
    else if (v <= -9.2233720368547758e18) j = std::numeric_limits<std::int64_t>::min();
    else j = static_cast<std::int64_t>(v);
  }
  return b;
}

base::Result<std::shared_ptr<LoadBalance>> LoadBalance::create(GroupBaseOptions options, bool disable_udp,
                                                               std::string test_url, std::string expected_status,
                                                               std::string_view strategy, ProxyPtr compatible,
                                                               io::RuntimePtr runtime) {
  LoadBalanceStrategy s;
  if (strategy == "consistent-hashing") s = LoadBalanceStrategy::ConsistentHashing;
  else if (strategy == "round-robin") s = LoadBalanceStrategy::RoundRobin;
  else if (strategy == "sticky-sessions") s = LoadBalanceStrategy::StickySessions;
  else return base::fail(base::BaseError::message("unsupported strategy: " + std::string(strategy)));
  options.kind = AdapterType::LoadBalance;
  auto compiled = compile(options);
  if (!compiled) return base::fail(std::move(compiled.error()));
  return std::make_shared<LoadBalance>(std::move(options), std::move(*compiled), std::move(compatible),
                                       std::move(runtime), std::move(test_url), disable_udp, std::move(expected_status),
                                       s, nullptr);
}

LoadBalance::LoadBalance(GroupBaseOptions options, Compiled compiled, ProxyPtr compatible, io::RuntimePtr runtime,
                         std::string test_url, bool disable_udp, std::string expected_status,
                         LoadBalanceStrategy strategy, std::shared_ptr<const base::WallClock> clock)
    : Group(std::move(options), std::move(compiled), std::move(compatible), std::move(runtime), std::move(test_url),
            disable_udp),
      expected_status_(std::move(expected_status)),
      strategy_(strategy),
      // An entry expires 600 s after its write: the cache keeps an entry
      // while its stamp is not below now, so the stamp is one second less.
      sessions_(base::LruOptions{.capacity = 1000, .max_age = 599, .clock = std::move(clock)}) {}

const ProxyPtr& LoadBalance::choose(const Metadata& metadata, bool touch) const {
  const ProxyRefs& members = this->members(touch);
  switch (strategy_) {
    case LoadBalanceStrategy::ConsistentHashing: return consistent_hashing(members, metadata);
    case LoadBalanceStrategy::RoundRobin: return round_robin(members, touch);
    case LoadBalanceStrategy::StickySessions: return sticky_sessions(members, metadata);
  }
  return members.front();
}

// Probes the hashes k to k + 4, which may repeat an index, then takes the first alive member in
// list order. A destination keeps its member while the list and the members' health stay the same.
const ProxyPtr& LoadBalance::consistent_hashing(const ProxyRefs& members, const Metadata& metadata) const {
  const std::uint64_t k = lb_key_hash(lb_destination_key(metadata));
  const auto n = static_cast<std::int64_t>(members.size());
  for (std::uint64_t i = 0; i < 5; ++i) {
    const ProxyPtr& p = members[static_cast<std::size_t>(jump_hash(k + i, n))];
    if (alive(p)) return p;
  }
  for (const ProxyPtr& p : members)
    if (alive(p)) return p;
  return members.front();
}

const ProxyPtr& LoadBalance::round_robin(const ProxyRefs& members, bool touch) const {
  std::lock_guard lock(rr_mutex_);
  const std::size_t n = members.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The modulo also covers a list that has shrunk since the counter was stored.
    const ProxyPtr& p = members[(rr_counter_ + i) % n];
    if (alive(p)) {
      // The counter moves past the member taken, dead ones included: with four members, counter 1
      // and member 1 dead, member 2 is returned and 3 stored. Without `touch` the choice is only a
      // peek and the turn is not used up.
      if (touch) rr_counter_ = (rr_counter_ + i + 1) % n;
      return p;
    }
  }
  return members.front();
}

const ProxyPtr& LoadBalance::sticky_sessions(const ProxyRefs& members, const Metadata& metadata) const {
  const std::string source = metadata.source_ip ? metadata.source_ip->to_string() : std::string("invalid IP");
  // Source and destination are hashed together, so one client can be held to different members for
  // different destinations. Connections without a source IP share the placeholder text.
  const std::uint64_t k = lb_key_hash(source + lb_destination_key(metadata));
  const auto n = static_cast<std::int64_t>(members.size());
  std::lock_guard lock(sticky_mutex_);
  const std::size_t* stored = sessions_.get(k);
  // The table stores positions, not members, so an index from a longer list must be checked before
  // use. The value is copied out before any set call touches the cache.
  const bool from_table = stored != nullptr && *stored < members.size();
  std::size_t first = from_table ? *stored : static_cast<std::size_t>(jump_hash_now(k, n));
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The first attempt uses the stored or freshly drawn index; up to three more draw again with a
    // newer time.
    const std::size_t index = attempt == 0 ? first : static_cast<std::size_t>(jump_hash_now(k, n));
    if (!alive(members[index])) continue;
    // A hit from the table is not written back, so its lifetime runs from the original write and
    // not from the last use.
    if (!(attempt == 0 && from_table)) sessions_.set(k, index);
    return members[index];
  }
  // After four dead picks position 0 is remembered, so the next choice for this key tries the
  // first member first.
  sessions_.set(k, 0);
  return members.front();
}

// No current member is reported, since the pick depends on the connection or the turn.
std::shared_ptr<const GroupInfo> LoadBalance::group_info() const { return collect_info(std::nullopt, test_url()); }

}  // namespace vexa::group
