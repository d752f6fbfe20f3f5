// BoundedPacketQueue: the single-consumer job queue of the UDP shards and of
// every packet sender. Producers never wait: a full or closed queue hands
// the job back and the producer drops it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "io/conn.hpp"
#include "io/waker.hpp"
#include "tunnel/udp_packet.hpp"

namespace vexa::tunnel {

// The jobs of one queue, oldest first: a ring that takes no memory until
// the first push and doubles up to what the queue needs, so that a queue
// that sits empty (an idle session's) holds a few slots at most.
class JobRing {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push_back(UdpJobPtr job);
  UdpJobPtr pop_front();

 private:
  std::unique_ptr<UdpJobPtr[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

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

  // The same queue without a waiting consumer: a consumer runs only while
  // the queue has jobs, and the push that finds none running is told to
  // start one. The queue begins with its consumer claimed, so that jobs
  // pushed before the owner is ready only queue; the owner then drains
  // (pop_or_release) as any consumer does. Not mixed with pop().
  enum class Pushed { Rejected, Queued, StartConsumer };
  Pushed push_or_claim(const UdpJobPtr& job);
  // The front job; none releases the consumer (the queue was empty or
  // closed), and the caller must stop taking jobs. Releasing gives the
  // queue's slots back.
  std::optional<UdpJobPtr> pop_or_release();

  std::size_t bound() const { return bound_; }
  std::size_t size() const;
  bool closed() const;

 private:
  const std::size_t bound_;
  mutable std::mutex mutex_;
  JobRing jobs_;
  bool closed_ = false;
  // Set by the consumer when it found nothing, so that producers pay for a
  // wake-up only when someone sleeps.
  bool consumer_waiting_ = false;
  // Whether a consumer of push_or_claim's kind runs (or its owner is not yet
  // ready).
  bool consumer_claimed_ = true;
  // Made by the first pop() that finds nothing (under the lock): a queue
  // drained by push_or_claim's consumers never needs one.
  io::WakerPtr waker_;
};

}  // namespace vexa::tunnel
