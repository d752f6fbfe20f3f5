// The connection tracker: every connection the tunnel forwards is registered
// with the process-wide TrackerManager while it lives, held by a tracker
// whose counter takes the bytes moving through it into its own record and
// into the manager's totals and per-second counters.
//
// The controller reads the manager (snapshot, traffic, memory) and closes
// connections through it. Look-ups copy references under a table lock and
// release it before anything else runs, and entries the table lets go of are
// released after unlocking: a tracker's close and destructor take a table
// lock themselves (close leaves the table) or run arbitrary inner close
// code, so neither may ever run with a lock held.
//
// The table is split into shards, each under its own lock, because a
// snapshot copies every reference: over one lock, a dashboard polling ten
// thousand connections held every new connection's registration for a
// millisecond or more each time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "io/conn.hpp"
#include "io/runtime.hpp"
#include "outbound/conn.hpp"
#include "relay/relay.hpp"
#include "rules/rule_type.hpp"
#include "statistic/rendered_text.hpp"
#include "statistic/tracked_metadata.hpp"

namespace vexa::statistic {

// The record of one tracked connection, as the controller shows it. Only
// the two counters change after registration.
struct TrackerInfo {
  static constexpr std::size_t kIdLength = 36;

  TrackerInfo() = default;
  explicit TrackerInfo(constant::Metadata&& md) : metadata(std::move(md)) {}
  explicit TrackerInfo(const constant::Metadata& md) : metadata(md) {}

  // A random version-4 UUID, lower-case and hyphenated.
  std::string_view id() const { return {id_chars.data(), id_chars.size()}; }

  // First, next to the reference counts a snapshot touches anyway: a
  // listing of thousands of records reads only these from each one.
  std::atomic<std::uint64_t> upload{0};    // bytes written to the outbound
  std::atomic<std::uint64_t> download{0};  // bytes read from the outbound
  // The controller's text of the fields below, made when a listing first
  // shows the record: they do not change once it is registered.
  RenderedSlot rendered;

  std::array<char, kIdLength> id_chars{};
  // The connection's metadata with remoteDestination set to the outbound
  // connection's remote destination.
  TrackedMetadata metadata;
  std::int64_t start = 0;           // Unix seconds at registration
  std::vector<std::string> chains;  // leaf outbound first
  std::vector<std::string> provider_chains;
  // The matched rule's display name ("Match"), "" without a rule. Names are
  // static texts, so the record keeps only a view.
  std::string_view rule;
  std::string rule_payload;
};

using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// A fresh random version-4 UUID in its 36-character text form.
std::array<char, TrackerInfo::kIdLength> new_uuid_v4();

// Builds the record of a connection about to be tracked: a new id, the
// metadata with `conn`'s remote destination, `conn`'s chains, the rule's
// display name and payload (both "" without a rule), start from `clock`.
// A caller done with its metadata moves it in (the record is built around
// it; a Metadata move is far from free, so it is not passed on by value).
TrackerInfoPtr make_tracker_info(constant::Metadata&& metadata, const outbound::Connection& conn,
                                 std::optional<rules::RuleType> rule, std::string_view payload,
                                 const base::WallClock& clock);
TrackerInfoPtr make_tracker_info(const constant::Metadata& metadata, const outbound::Connection& conn,
                                 std::optional<rules::RuleType> rule, std::string_view payload,
                                 const base::WallClock& clock);

// How the manager holds a tracked connection.
class Tracker {
 public:
  virtual ~Tracker() = default;
  // "TcpTracker { push_to_manager: true }".
  virtual std::string debug() const = 0;
  std::string_view id() const { return info_->id(); }
  TrackerInfoPtr info() const { return info_; }
  constant::NetworkKind network() const { return info_->metadata.network; }
  // Leaves the manager, then closes the inner connection and returns that
  // result. A second close only reaches the inner connection.
  virtual base::Result<> close() = 0;

 protected:
  explicit Tracker(TrackerInfoPtr info) : info_(std::move(info)) {}
  TrackerInfoPtr info_;
};

using TrackerPtr = std::shared_ptr<Tracker>;

struct TrackerSnapshot {
  std::uint64_t download_total = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t memory = 0;
  std::vector<TrackerInfoPtr> connections;  // in no particular order
};

struct Traffic {
  std::uint64_t up = 0;  // bytes of the last completed second
  std::uint64_t down = 0;
  std::uint64_t up_total = 0;
  std::uint64_t down_total = 0;
};

class TrackerManager {
 public:
  // The process-wide manager, created on the first call and never replaced.
  static const std::shared_ptr<TrackerManager>& global();

  TrackerManager() = default;
  TrackerManager(const TrackerManager&) = delete;
  TrackerManager& operator=(const TrackerManager&) = delete;

  // Registers under the tracker's id, replacing one already there.
  void join(TrackerPtr tracker);
  // Removes the entry of `id`, if any.
  void leave(std::string_view id);

  void add_upload(std::uint64_t bytes) {
    upload_this_second_.fetch_add(bytes, std::memory_order_relaxed);
    upload_total_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void add_download(std::uint64_t bytes) {
    download_this_second_.fetch_add(bytes, std::memory_order_relaxed);
    download_total_.fetch_add(bytes, std::memory_order_relaxed);
  }

  TrackerSnapshot snapshot() const;
  TrackerPtr find(std::string_view id) const;
  std::vector<TrackerPtr> all_trackers() const;
  Traffic traffic() const;
  void store_memory(std::uint64_t bytes) { memory_.store(bytes, std::memory_order_relaxed); }
  // The resident size the controller's memory stream last stored; 0 before.
  std::uint64_t memory() const { return memory_.load(std::memory_order_relaxed); }

  // Closes the tracker registered under `id`; false when there is none.
  bool close_by_id(std::string_view id);
  // Closes the trackers present at this moment; later ones stay.
  void close_all();

  // Turns the per-second counters into the rates (the ticker's step).
  void tick();

 private:
  // Enough that at ten thousand connections a snapshot holds any one lock
  // for under two hundred references, and that registrations rarely meet.
  static constexpr std::size_t kShards = 64;
  struct Entry {
    TrackerPtr tracker;
    std::size_t slot;  // of its record in the shard's records
  };
  struct Shard {
    mutable std::mutex mutex;
    // Keys view the id inside each tracker's own record, which the entry's
    // reference keeps alive.
    std::unordered_map<std::string_view, Entry> trackers;
    // The shard's records side by side, in no order: a snapshot of
    // thousands copies them from here rather than walking the table's nodes
    // and every tracker behind them.
    std::vector<TrackerInfoPtr> records;

    // Drops records[slot], moving the last record into its place; returns
    // the dropped reference for the caller to release after unlocking.
    TrackerInfoPtr drop_record(std::size_t slot);
  };
  Shard& shard_of(std::string_view id);
  const Shard& shard_of(std::string_view id) const;

  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> upload_this_second_{0};
  std::atomic<std::uint64_t> download_this_second_{0};
  std::atomic<std::uint64_t> upload_rate_{0};
  std::atomic<std::uint64_t> download_rate_{0};
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
  std::atomic<std::uint64_t> memory_{0};
};

using TrackerManagerPtr = std::shared_ptr<TrackerManager>;

// Adds counted bytes to the record and, when pushing, to the manager. A
// tracked stream's bytes are counted by the relay, which is handed the
// counter as its observer; a tracked packet connection counts its own.
class TrafficCounter final : public relay::TrafficObserver {
 public:
  TrafficCounter(TrackerInfo& info, TrackerManager& manager, bool push_to_manager)
      : info_(info), manager_(manager), push_(push_to_manager) {}
  void uploaded(std::uint64_t n) override {
    info_.upload.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.add_upload(n);
  }
  void downloaded(std::uint64_t n) override {
    info_.download.fetch_add(n, std::memory_order_relaxed);
    if (push_) manager_.add_download(n);
  }
  bool push_to_manager() const { return push_; }

 private:
  TrackerInfo& info_;
  TrackerManager& manager_;
  bool push_;
};

// What both trackers share: the manager and the counter.
class CountingTracker : public Tracker {
 public:
  bool push_to_manager() const { return counter_.push_to_manager(); }

 protected:
  CountingTracker(TrackerInfoPtr info, TrackerManagerPtr manager, bool push_to_manager)
      : Tracker(std::move(info)), manager_(std::move(manager)), counter_(*info_, *manager_, push_to_manager) {}
  // "<type> { push_to_manager: true }".
  std::string debug_as(std::string_view type_name) const;

  TrackerManagerPtr manager_;
  TrafficCounter counter_;
};

// A tracked stream: the record of an outbound stream connection and its
// owner, not a layer over it. The relay moves the connection's bytes
// itself and counts them into counter(): reads as download, writes as
// upload, only those that succeed, whether it copies or splices.
class TcpTracker final : public CountingTracker {
 public:
  TcpTracker(io::StreamConnPtr conn, TrackerInfoPtr info, TrackerManagerPtr manager, bool push_to_manager)
      : CountingTracker(std::move(info), std::move(manager), push_to_manager), conn_(std::move(conn)) {}

  std::string debug() const override { return debug_as("TcpTracker"); }
  base::Result<> close() override;

  // The outbound connection, for the relay; the tracker keeps it.
  io::StreamConn& conn() { return *conn_; }
  // Where the relay counts the connection's bytes.
  relay::TrafficObserver& counter() { return counter_; }

 private:
  io::StreamConnPtr conn_;
};

// A tracked packet connection: packets read count as download, packets
// written as upload; the chain and resolve operations pass through.
class UdpTracker final : public io::ForwardingConnBase<outbound::OutboundPacketConn, outbound::OutboundPacketConnPtr>,
                         public CountingTracker {
 public:
  UdpTracker(outbound::OutboundPacketConnPtr inner, TrackerInfoPtr info, TrackerManagerPtr manager,
             bool push_to_manager)
      : ForwardingConnBase(std::move(inner)), CountingTracker(std::move(info), std::move(manager), push_to_manager) {}

  std::string debug() const override { return debug_as("UdpTracker"); }
  base::Result<> close() override;

  io::Task<base::Result<io::SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<base::Result<std::pair<io::Buffer, io::SocksAddr>>> wait_read_packet() override;
  io::Task<base::Result<>> write_packet(io::Buffer buf, io::SocksAddr dest) override;
  io::CloseWrite* as_close_write() override { return nullptr; }
  // The wait holds no frame of the tracker's: nothing is counted until a
  // packet is taken.
  io::Task<base::Result<>> wait_packet_readable() override { return inner_->wait_packet_readable(); }
  std::optional<base::Result<std::pair<io::Buffer, io::SocksAddr>>> try_read_packet() override;

  std::vector<std::string> chains() const override { return inner_->chains(); }
  std::vector<std::string> provider_chains() const override { return inner_->provider_chains(); }
  void copy_chains(std::vector<std::string>& chains, std::vector<std::string>& providers) const override {
    inner_->copy_chains(chains, providers);
  }
  void append_to_chains(const outbound::OutboundAdapter& outbound) override { inner_->append_to_chains(outbound); }
  std::string remote_destination() const override { return inner_->remote_destination(); }
  io::Task<outbound::OutboundResult<>> resolve_udp(constant::Metadata& metadata, io::IpResolver& resolver) override {
    return inner_->resolve_udp(metadata, resolver);
  }
};

// Registration as the TCP path and the UDP sessions do it: the record
// (make_tracker_info), the tracker with push_to_manager set, joined to
// `manager`. The returned tracker is the outbound connection from then on;
// its close removes it from the manager. The TCP path is done with its
// metadata by then and moves it into the record; a UDP session keeps its own.
std::shared_ptr<TcpTracker> track_tcp(const TrackerManagerPtr& manager, outbound::OutboundConnPtr conn,
                                      constant::Metadata&& metadata, std::optional<rules::RuleType> rule,
                                      std::string_view payload, const base::WallClock& clock);
std::shared_ptr<UdpTracker> track_udp(const TrackerManagerPtr& manager, outbound::OutboundPacketConnPtr conn,
                                      const constant::Metadata& metadata, std::optional<rules::RuleType> rule,
                                      std::string_view payload, const base::WallClock& clock);

// Starts the once-per-process task that, every second, turns the global
// manager's per-second counters into its rates. True when this call
// started it; later calls (a configuration reload) do nothing.
bool start_traffic_ticker(const io::RuntimePtr& runtime);

// The ticker's body, on any manager: sleep one second, tick, forever.
io::Task<void> run_traffic_ticker(io::Timer& timer, TrackerManager& manager);

}  // namespace vexa::statistic
