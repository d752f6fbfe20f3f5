/*
 * Shares a set of HTTP/2 connections among streams. An acquisition prunes the list, then takes the
 * least loaded usable entry or dials a new one, and hands back a lease. When the lease is
 * destroyed it comes back through release, which lowers the stream count and closes a spent
 * connection once it is idle. The entries, the next id and the count of running dials sit behind
 * one mutex, which is not held while a dial is awaited.
 */
#include "h2/xhttp/reuse.hpp"

#include <algorithm>

namespace vexa::h2::xhttp {

using base::fail;

namespace {

// An entry without a request limit still takes this many streams.
constexpr std::int64_t kUnlimitedRequests = 1073741823;
// Lifetimes past this are as good as none, and stay clear of the clock's range.
constexpr std::int64_t kLongestLifetimeSecs = std::int64_t{1} << 32;

}  // namespace

// The weak pointer lets a lease outlive its pool: with the pool gone there is no count left to
// lower.
Lease::~Lease() {
  if (auto pool = pool_.lock()) pool->release(id_);
}

// acquire calls shared_from_this, so a pool has to be owned by a shared_ptr, as the one made here
// is.
Result<std::shared_ptr<ReuseManager>> ReuseManager::create(const options::XhttpReuseSettingsDto& settings, H2Dial dial,
                                                           rt::RuntimeRandPtr rand, Clock clock) {
  auto limits = options::resolve_xhttp_reuse_limits(settings, *rand);
  if (!limits) return fail(limits.error());
  return std::make_shared<ReuseManager>(settings, limits->max_connections, limits->max_concurrency, std::move(dial),
                                        std::move(rand), std::move(clock));
}

ReuseManager::ReuseManager(const options::XhttpReuseSettingsDto& settings, std::int64_t max_connections,
                           std::int64_t max_concurrency, H2Dial dial, rt::RuntimeRandPtr rand, Clock clock)
    : settings_(settings),
      max_connections_(max_connections),
      max_concurrency_(max_concurrency),
      dial_(std::move(dial)),
      rand_(std::move(rand)),
      clock_(std::move(clock)) {}

// A max_concurrency_ or reuse_limit of zero or less means no limit. With max_concurrency_ 2, an
// entry at in_flight 1 still passes, and at 2 it is skipped.
bool ReuseManager::usable(const Entry& e) const {
  return !e.closed && e.remaining > 0 && (e.reuse_limit <= 0 || e.reuse_count < e.reuse_limit) &&
         (max_concurrency_ <= 0 || e.in_flight < max_concurrency_);
}

bool ReuseManager::exhausted(const Entry& e, std::chrono::steady_clock::time_point now) {
  return e.remaining <= 0 || (e.reuse_limit > 0 && e.reuse_count >= e.reuse_limit) || (e.expiry && *e.expiry < now);
}

// Both release and prune_locked may retire the same entry; the flag makes the sender's close
// happen once.
void ReuseManager::retire(Entry& e) {
  if (std::exchange(e.closed, true)) return;
  e.conn.sender->close();
}

void ReuseManager::prune_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](Entry& e) {
    // An entry out of requests or past its expiry goes only when idle, so its running streams are
    // not cut off; an ended or retired one goes at once.
    const bool gone =
        e.conn.sender->ended() || e.closed || (e.in_flight == 0 && (e.remaining <= 0 || (e.expiry && *e.expiry < now)));
    if (gone) retire(e);
    return gone;
  });
}

LeasePtr ReuseManager::take_locked(Entry& e) {
  ++e.in_flight;
  // With a request limit of 1 the first stream brings this to 0: usable then refuses the entry,
  // and release retires it when that stream ends.
  if (e.remaining > 0) --e.remaining;
  return std::make_shared<Lease>(e.id, e.conn, weak_from_this());
}

io::Task<Result<LeasePtr>> ReuseManager::acquire() {
  // Keeps the pool alive while the dial is suspended. Declared before the Dialing guard, it is
  // also destroyed after it, and that guard still locks the pool's mutex.
  auto self = shared_from_this();
  {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    prune_locked(now);
    Entry* best = nullptr;
    for (Entry& e : entries_)
      if (usable(e) && (best == nullptr || e.in_flight < best->in_flight)) best = &e;
    if (best != nullptr) {
      // Only reuse is counted, not the stream a connection was dialled for: a reuse_limit of 1
      // allows two streams in all.
      ++best->reuse_count;
      co_return take_locked(*best);
    }
    // Dials still running count as connections: acquisitions at once must
    // not together pass the limit.
    if (max_connections_ > 0 && static_cast<std::int64_t>(entries_.size()) + dialing_ >= max_connections_)
      co_return fail(base::message("manager: no available connection"));
    ++dialing_;
  }
  // Given back however the dial ends, an abandoned one included.
  struct Dialing {
    ReuseManager& pool;
    ~Dialing() {
      std::lock_guard lock(pool.mutex_);
      --pool.dialing_;
    }
  };
  std::optional<Dialing> dialing(std::in_place, *this);
  auto conn = co_await dial_();
  dialing.reset();
  if (!conn) co_return fail(conn.error());

  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto limits = options::resolve_xhttp_reuse_entry(settings_, *rand_);
  if (!limits)
    co_return fail(
        base::message("xhttp reuse entry config: " + std::string(options::range_error_text(limits.error()))));
  Entry e;
  if (limits->h_max_reusable_secs > 0)
    e.expiry = now + std::chrono::seconds(std::min(limits->h_max_reusable_secs, kLongestLifetimeSecs));
  e.conn = std::move(*conn);
  e.id = next_id_++;
  // Standing in a large count for "no limit" lets usable and exhausted test remaining without a
  // special case.
  e.remaining = limits->h_max_request_times > 0 ? limits->h_max_request_times : kUnlimitedRequests;
  e.reuse_limit = limits->c_max_reuse_times;
  entries_.push_back(std::move(e));
  // The stored entry is the one to count on; e has been moved from.
  co_return take_locked(entries_.back());
}

void ReuseManager::release(std::uint64_t id) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, id, &Entry::id);
  // The entry may already have been removed or pruned. Ids are not handed out twice, so a late
  // lease cannot lower another connection's count.
  if (it == entries_.end()) return;
  it->in_flight = std::max<std::int64_t>(0, it->in_flight - 1);
  // Closes the connection but leaves the entry listed until the next acquire prunes it.
  if (it->in_flight == 0 && exhausted(*it, now)) retire(*it);
}

void ReuseManager::remove(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, id, &Entry::id);
  // Erased without retire, so the sender is not closed here.
  if (it != entries_.end()) entries_.erase(it);
}

std::size_t ReuseManager::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vexa::h2::xhttp
