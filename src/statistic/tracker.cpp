/*
 * Registers live connections in a sharded table and counts the bytes that pass through them.
 * track_tcp and track_udp build the record, wrap the connection in a tracker and join it to the
 * manager; closing the tracker removes it again. Within a shard, the table maps an id to a tracker
 * and to the slot of its record in a dense vector, and both change together under the shard's
 * lock. Byte counts go through relaxed atomics instead, and the ticker turns the per-second ones
 * into rates.
 */
#include "statistic/tracker.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include "rt/rand.hpp"

namespace vexa::statistic {

std::array<char, TrackerInfo::kIdLength> new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  rt::SystemRand().fill_bytes(b);
  // The masks replace only the marked bits: a random 0xe7 becomes 0x47 in byte 6 and 0xa7 in byte
  // 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, TrackerInfo::kIdLength> out{};
  std::size_t o = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, and 32 digits plus 4
    // hyphens fill the 36 characters exactly.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0x0f];
  }
  return out;
}

namespace {

// The record is built around the metadata, copied or moved in once.
template <class Md>
TrackerInfoPtr build_tracker_info(Md&& metadata, const outbound::Connection& conn, std::optional<rules::RuleType> rule,
                                  std::string_view payload, const base::WallClock& clock) {
  auto info = std::make_shared<TrackerInfo>(std::forward<Md>(metadata));
  info->id_chars = new_uuid_v4();
  // Must come after the record is built, since the metadata brings its own remote_destination,
  // which this replaces.
  info->metadata.remote_destination = conn.remote_destination();
  info->start = clock.unix_time_now();
  conn.copy_chains(info->chains, info->provider_chains);
  if (rule) {
    info->rule = rules::rule_type_name(*rule);
    info->rule_payload = std::string(payload);
  }
  return info;
}

}  // namespace

TrackerInfoPtr make_tracker_info(constant::Metadata&& metadata, const outbound::Connection& conn,
                                 std::optional<rules::RuleType> rule, std::string_view payload,
                                 const base::WallClock& clock) {
  return build_tracker_info(std::move(metadata), conn, rule, payload, clock);
}

TrackerInfoPtr make_tracker_info(const constant::Metadata& metadata, const outbound::Connection& conn,
                                 std::optional<rules::RuleType> rule, std::string_view payload,
                                 const base::WallClock& clock) {
  return build_tracker_info(metadata, conn, rule, payload, clock);
}

// --- TrackerManager ---

const std::shared_ptr<TrackerManager>& TrackerManager::global() {
  static const std::shared_ptr<TrackerManager> manager = std::make_shared<TrackerManager>();
  return manager;
}

namespace {

// The shard of an id: the hash's top bits, which the shard's own table does
// not pick its buckets by.
std::size_t shard_index(std::string_view id, std::size_t shards) {
  // Keeps the top 8 bits, a value from 0 to 255: with 64 shards, 0xc5 (197) goes to shard 5.
  constexpr unsigned kTop = std::numeric_limits<std::size_t>::digits - 8;
  return (std::hash<std::string_view>{}(id) >> kTop) % shards;
}

}  // namespace

TrackerManager::Shard& TrackerManager::shard_of(std::string_view id) { return shards_[shard_index(id, kShards)]; }

const TrackerManager::Shard& TrackerManager::shard_of(std::string_view id) const {
  return shards_[shard_index(id, kShards)];
}

// The caller holds the shard's lock and has already erased the table entry of this slot. With
// records A, B, C, dropping slot 0 moves C there and sets the slot in C's entry to 0. The lookup
// is dereferenced unchecked, so every record that stays must have its entry in the table.
TrackerInfoPtr TrackerManager::Shard::drop_record(std::size_t slot) {
  TrackerInfoPtr dropped = std::move(records[slot]);
  if (slot + 1 != records.size()) {
    records[slot] = std::move(records.back());
    trackers.find(records[slot]->id())->second.slot = slot;
  }
  records.pop_back();
  return dropped;
}

void TrackerManager::join(TrackerPtr tracker) {
  // Released after the lock: a destructor may re-enter.
  TrackerPtr replaced;
  TrackerInfoPtr replaced_record;
  Shard& shard = shard_of(tracker->id());
  {
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.trackers.find(tracker->id()); it != shard.trackers.end()) {
      replaced = std::move(it->second.tracker);
      const std::size_t slot = it->second.slot;
      shard.trackers.erase(it);  // the key views the replaced record's id
      replaced_record = shard.drop_record(slot);
    }
    // Taken before the tracker is moved into the entry. The view stays valid because it points
    // into the record on the heap, not into the moved pointer.
    const std::string_view key = tracker->id();
    shard.records.push_back(tracker->info());
    shard.trackers.emplace(key, Entry{std::move(tracker), shard.records.size() - 1});
  }
}

void TrackerManager::leave(std::string_view id) {
  // Released after the lock.
  TrackerPtr removed;
  TrackerInfoPtr removed_record;
  Shard& shard = shard_of(id);
  {
    std::lock_guard lock(shard.mutex);
    auto it = shard.trackers.find(id);
    // An unknown id is ignored, which lets a tracker that has been replaced or already removed be
    // closed again.
    if (it == shard.trackers.end()) return;
    // Moving the reference out first keeps the record alive, and with it the characters the
    // table's key views, while the entry is erased.
    removed = std::move(it->second.tracker);
    const std::size_t slot = it->second.slot;
    shard.trackers.erase(it);
    removed_record = shard.drop_record(slot);
  }
}

namespace {

// Reserves for what the shards hold now, plus a little for registrations
// that land while they are copied one by one.
template <class Shards, class Out>
void reserve_for(const Shards& shards, std::vector<Out>& out) {
  std::size_t n = 0;
  for (const auto& shard : shards) {
    std::lock_guard lock(shard.mutex);
    n += shard.records.size();
  }
  // The shards are locked one at a time, so the sum is only an estimate and the vector may still
  // grow. For 10000 records this reserves 10000 + 156 + 16 = 10172.
  out.reserve(n + n / 64 + 16);
}

}  // namespace

TrackerSnapshot TrackerManager::snapshot() const {
  TrackerSnapshot snap;
  reserve_for(shards_, snap.connections);
  // No lock spans all shards, so the result is not one instant: a connection may join or leave a
  // shard before or after it is copied.
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    snap.connections.insert(snap.connections.end(), shard.records.begin(), shard.records.end());
  }
  snap.upload_total = upload_total_.load(std::memory_order_relaxed);
  snap.download_total = download_total_.load(std::memory_order_relaxed);
  snap.memory = memory_.load(std::memory_order_relaxed);
  return snap;
}

TrackerPtr TrackerManager::find(std::string_view id) const {
  const Shard& shard = shard_of(id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.trackers.find(id);
  // The reference is copied while the lock is held, so the tracker outlives a concurrent leave.
  return it == shard.trackers.end() ? nullptr : it->second.tracker;
}

std::vector<TrackerPtr> TrackerManager::all_trackers() const {
  std::vector<TrackerPtr> out;
  reserve_for(shards_, out);
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, entry] : shard.trackers) out.push_back(entry.tracker);
  }
  return out;
}

Traffic TrackerManager::traffic() const {
  return {upload_rate_.load(std::memory_order_relaxed), download_rate_.load(std::memory_order_relaxed),
          upload_total_.load(std::memory_order_relaxed), download_total_.load(std::memory_order_relaxed)};
}

bool TrackerManager::close_by_id(std::string_view id) {
  // find has released the shard's lock by the time close runs; close calls leave, which takes the
  // same non-recursive mutex.
  TrackerPtr tracker = find(id);
  if (!tracker) return false;
  (void)tracker->close();
  return true;
}

void TrackerManager::close_all() {
  for (const TrackerPtr& tracker : all_trackers()) (void)tracker->close();
}

void TrackerManager::tick() {
  // The exchange reads and clears in one step, so bytes added meanwhile count toward the next
  // second instead of being lost.
  upload_rate_.store(upload_this_second_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
  download_rate_.store(download_this_second_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

// --- the trackers ---

std::string CountingTracker::debug_as(std::string_view type_name) const {
  return std::string(type_name) + (push_to_manager() ? " { push_to_manager: true }" : " { push_to_manager: false }");
}

base::Result<> TcpTracker::close() {
  // The manager's reference may go away here, so the caller must hold its own for conn_ to be
  // usable afterwards. The entry stays removed even if the inner close fails.
  manager_->leave(id());
  return conn_->close();
}

base::Result<> UdpTracker::close() {
  manager_->leave(id());
  return inner_->close();
}

// --- UdpTracker ---

io::Task<base::Result<io::SocksAddr>> UdpTracker::read_packet(io::Buffer& buf) {
  // The buffer may already hold data, so only its growth is counted: an end moving from 100 to
  // 1300 counts 1200 bytes.
  const std::size_t before = buf.end();
  auto r = co_await inner_->read_packet(buf);
  if (r) counter_.downloaded(buf.end() - before);
  co_return r;
}

io::Task<base::Result<std::pair<io::Buffer, io::SocksAddr>>> UdpTracker::wait_read_packet() {
  auto r = co_await inner_->wait_read_packet();
  if (r) counter_.downloaded(r->first.len());
  co_return r;
}

std::optional<base::Result<std::pair<io::Buffer, io::SocksAddr>>> UdpTracker::try_read_packet() {
  auto r = inner_->try_read_packet();
  // Two layers are tested: the optional must hold a result, and that result must be a packet
  // rather than an error.
  if (r && *r) counter_.downloaded((*r)->first.len());
  return r;
}

io::Task<base::Result<>> UdpTracker::write_packet(io::Buffer buf, io::SocksAddr dest) {
  // Read before the buffer is moved into the inner call, and counted only if the write succeeds.
  const std::size_t n = buf.len();
  auto r = co_await inner_->write_packet(std::move(buf), std::move(dest));
  if (r) counter_.uploaded(n);
  co_return r;
}

// --- registration and the ticker ---

namespace {

template <class TrackerT, class ConnPtr>
std::shared_ptr<TrackerT> track(const TrackerManagerPtr& manager, ConnPtr conn, TrackerInfoPtr info) {
  auto tracker = std::make_shared<TrackerT>(std::move(conn), std::move(info), manager, true);
  manager->join(tracker);
  return tracker;
}

// Takes both pointers by value so that the coroutine frame owns them; run_traffic_ticker gets bare
// references and never returns by itself.
io::Task<void> ticker_main(io::RuntimePtr runtime, TrackerManagerPtr manager) {
  co_await run_traffic_ticker(*runtime, *manager);
}

}  // namespace

std::shared_ptr<TcpTracker> track_tcp(const TrackerManagerPtr& manager, outbound::OutboundConnPtr conn,
                                      constant::Metadata&& metadata, std::optional<rules::RuleType> rule,
                                      std::string_view payload, const base::WallClock& clock) {
  // The record reads from *conn, so it has to be complete before conn is moved into the tracker.
  auto info = make_tracker_info(std::move(metadata), *conn, rule, payload, clock);
  return track<TcpTracker>(manager, std::move(conn), std::move(info));
}

std::shared_ptr<UdpTracker> track_udp(const TrackerManagerPtr& manager, outbound::OutboundPacketConnPtr conn,
                                      const constant::Metadata& metadata, std::optional<rules::RuleType> rule,
                                      std::string_view payload, const base::WallClock& clock) {
  auto info = make_tracker_info(metadata, *conn, rule, payload, clock);
  return track<UdpTracker>(manager, std::move(conn), std::move(info));
}

io::Task<void> run_traffic_ticker(io::Timer& timer, TrackerManager& manager) {
  for (;;) {
    co_await timer.sleep(std::chrono::seconds(1));
    manager.tick();
  }
}

bool start_traffic_ticker(const io::RuntimePtr& runtime) {
  // The lock makes the test and the spawn one step, so two concurrent calls cannot both start a
  // ticker. The static handle remembers the start across calls, whichever runtime is passed.
  static std::mutex mutex;
  static io::TaskHandle handle;
  std::lock_guard lock(mutex);
  if (handle) return false;
  handle = runtime->spawn(ticker_main(runtime, TrackerManager::global()));
  return true;
}

}  // namespace vexa::statistic
