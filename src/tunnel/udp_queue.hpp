// BoundedPacketQueue: the single-consumer job queue of the UDP shards and of
// every packet sender. Producers never wait: a full or closed queue hands
// the job back and the producer drops it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "io/conn.hpp"
#include "io/waker.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::tunnel {

class BoundedPacketQueue {
 public:
  explicit BoundedPacketQueue(std::size_t bound) : bound_(bound) {}

  // Appends the job and wakes the consumer; false (the job untouched) when
  // the queue is closed or already holds `bound` jobs.
  bool push(const UdpJobPtr& job);
  // The front job, waiting while the queue is empty; none once it is closed
  // and empty. Only one task may pop.
  io::Task<std::optional<UdpJobPtr>> pop();
  // Sets the closed flag, wakes the consumer, then discards every queued
  // job outside the lock. Idempotent.
  void close();

  std::size_t bound() const { return bound_; }
  std::size_t size() const;
  bool closed() const;

 private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::deque<UdpJobPtr> jobs_;
  bool closed_ = false;
  // Set by the consumer when it found nothing, so that producers pay for a
  // wake-up only when someone sleeps.
  bool consumer_waiting_ = false;
  io::WakerPtr waker_ = io::make_waker();
};

}  // namespace vexa::tunnel
