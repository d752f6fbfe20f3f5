// The packets the system stack has for the TUN device, between the tasks
// that make them and the one writer that owns the device's write side.
//
// Two bounded lanes: A for TCP and ICMP, B for UDP replies, so that a burst
// of UDP replies cannot starve the TCP path (and back). When both hold
// packets the writer alternates between them, starting with A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/buffer.hpp"

namespace vexa::tun_system {

enum class WriteLane : std::uint8_t {
  A,  // rewritten TCP packets, ICMP answers
  B,  // UDP replies
};

inline constexpr std::uint32_t kLaneALimit = 64;
inline constexpr std::uint32_t kLaneBLimit = 256;

enum class PushStatus : std::uint8_t { Pushed, Full, Closed };

// Full and Closed hand the packet back (dropping it returns its buffer).
struct PushResult {
  PushStatus status = PushStatus::Pushed;
  std::optional<base::PooledBuf> packet;
};

struct WriteQueueStats {
  std::uint64_t dropped_a = 0;
  std::uint64_t dropped_b = 0;
  std::uint32_t peak_a = 0;
  std::uint32_t peak_b = 0;
  std::uint32_t peak_total = 0;
  std::uint32_t len_a = 0;
  std::uint32_t len_b = 0;
};

class WriteQueue {
 public:
  explicit WriteQueue(std::uint32_t limit_a = kLaneALimit, std::uint32_t limit_b = kLaneBLimit);

  // A producer that gets Pushed wakes the writer itself (after this
  // returns, with no lock held). `count_drop` counts a refusal of a full
  // lane in the lane's drop counter.
  PushResult push(WriteLane lane, bool count_drop, base::PooledBuf packet);
  // The next packet, or none when both lanes are empty or the queue closed.
  std::optional<base::PooledBuf> pop();
  // Drops every queued packet and refuses every later push and pop.
  void close();

  bool closed() const;
  bool empty() const;
  WriteQueueStats stats() const;

 private:
  mutable std::mutex mutex_;
  std::deque<base::PooledBuf> lane_a_;
  std::deque<base::PooledBuf> lane_b_;
  std::uint32_t limit_a_;
  std::uint32_t limit_b_;
  std::uint64_t dropped_a_ = 0;
  std::uint64_t dropped_b_ = 0;
  std::uint32_t peak_a_ = 0;
  std::uint32_t peak_b_ = 0;
  std::uint32_t peak_total_ = 0;
  bool prefer_a_ = true;
  bool closed_ = false;
};

}  // namespace vexa::tun_system
