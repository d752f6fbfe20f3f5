// What the tasks of the system stack share besides their packets: the stop
// signals, the statistics counters, and the record that takes their failure
// reports.
//
// A failure is recorded once for the whole TUN runtime (the first one wins,
// none once a stop was asked for); the task that recorded it also leaves its
// own text here, raises every stop signal so that the other tasks end, and
// runs the callbacks registered for that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "io/conn.hpp"
#include "io/waker.hpp"
#include "tun/failure.hpp"

namespace vexa::tun_system {

// A flag with a wake-up: raised once, for good. Every wait completes at once
// when the flag is already up.
class StopSignal {
 public:
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Completes once the flag is up. Aborting the waiting task unwinds it.
  io::Task<> wait();
  // As wait(), but an abort ends it quietly: the side of a race (`||`)
  // that loses every time the other side has something.
  io::Task<> wait_or_aborted();
  // Completes once the flag is up or `other` woke, whichever comes first;
  // the caller looks again at both. Aborting the waiting task unwinds it.
  io::Task<> wait_or(io::Waker& other);

 private:
  std::atomic<bool> raised_{false};
  io::WakerPtr waker_ = io::make_waker();
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

// Counters of the packet paths, each moved by one atomically.
struct SystemStats {
  std::atomic<std::uint64_t> tcp_packets{0};
  std::atomic<std::uint64_t> udp_packets{0};
  std::atomic<std::uint64_t> icmp_packets{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> malformed{0};
  std::atomic<std::uint64_t> udp_queue_full{0};
  std::atomic<std::uint64_t> icmp_queue_full{0};
  // Answers of the kernel listener for a NAT port without mapping.
  std::atomic<std::uint64_t> reverse_misses{0};
  // Frames the device refused on the way in, and packets it refused on the
  // way out: dropped, the tasks go on.
  std::atomic<std::uint64_t> device_refused{0};
  // Mappings the reader let go (both FINs, a reset, or idle too long).
  std::atomic<std::uint64_t> flows_released{0};
};

inline void bump(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

class BackendRecord {
 public:
  explicit BackendRecord(tun::FailureSlotPtr slot) : slot_(std::move(slot)) {}

  SystemStats& stats() { return stats_; }
  const SystemStats& stats() const { return stats_; }
  tun::FailureSlot& slot() const { return *slot_; }
  const tun::FailureSlotPtr& slot_ptr() const { return slot_; }

  // A signal that a failure raises.
  void add_stop_signal(StopSignalPtr signal);
  // Run once, after the first recorded failure (at once when it already
  // happened).
  void on_failure(std::move_only_function<void()> callback);

  // The "[TUN-SYSTEM] stage: error" text of the recorded failure.
  std::optional<std::string> failure_message() const;
  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  friend void report_system_failure(BackendRecord&, std::string_view, std::string_view, const base::IoError&);

  tun::FailureSlotPtr slot_;
  SystemStats stats_;
  mutable std::mutex message_mutex_;
  std::optional<std::string> message_;
  std::atomic<bool> failed_{false};
  std::mutex signals_mutex_;
  std::vector<StopSignalPtr> signals_;
  std::mutex callbacks_mutex_;
  std::vector<std::move_only_function<void()>> callbacks_;
};

using BackendRecordPtr = std::shared_ptr<BackendRecord>;

// A task of the backend failed at `stage`. Only when this is the failure
// that gets recorded: its text is kept, every stop signal raised and the
// failure callbacks run. Never fails.
void report_system_failure(BackendRecord& record, std::string_view task, std::string_view stage,
                           const base::IoError& error);

}  // namespace vexa::tun_system
