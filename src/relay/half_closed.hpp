// Watching half-closed relays without a timer each.
//
// Most connections end one direction and then the other within moments:
// a relay whose first direction has ended in a half-close is listed on the
// sweep of its worker, and taken off again when its second direction ends.
// That costs a few pointer stores and a clock reading; the sweep's one timer
// runs only while something is listed, and is armed again only once it has
// run out. Every quarter of the idle limit the sweep looks at each listed
// relay's other direction, and cuts a relay whose direction has waited for
// its source all along for the limit: the cut comes between the limit and
// a quarter more after its last byte.
//
// The sweep of a worker context lives in the context (an Asio service) and
// is touched by that context's one thread only, as its relays are. A relay
// whose executor is not a context's own (a strand over a context that
// several threads run) gets a sweep of its own on that executor instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "io/conn.hpp"

namespace vexa::relay::detail {

using SweepClock = std::chrono::steady_clock;

class HalfClosedSweep;

// A half-closed relay as its sweep sees it, kept in the relay's frame. It
// leaves its sweep when destroyed.
class HalfClosedWatch {
 public:
  HalfClosedWatch() = default;
  HalfClosedWatch(const HalfClosedWatch&) = delete;
  HalfClosedWatch& operator=(const HalfClosedWatch&) = delete;

  bool listed() const { return sweep_ != nullptr; }
  // Off its sweep's list; nothing when not listed.
  void leave();

  // The beat of the direction still open: odd while it waits for its
  // source, and a new value at every wait, so that two equal odd looks mean
  // it has waited all along.
  virtual std::uint32_t open_beat() const = 0;
  // Closes both sides: the open direction has waited for the idle limit.
  // Called by the sweep, once the watch is off its list.
  virtual void cut() = 0;

 protected:
  ~HalfClosedWatch() { leave(); }

 private:
  friend class HalfClosedSweep;
  HalfClosedSweep* sweep_ = nullptr;
  HalfClosedWatch* prev_ = nullptr;
  HalfClosedWatch* next_ = nullptr;
  std::uint32_t seen_ = 0;
  SweepClock::time_point since_{};
  io::Duration idle_{};
};

class HalfClosedSweep {
 public:
  // Sweeps on `ex`, which must run one handler at a time, as the executor
  // of every relay listed here does.
  explicit HalfClosedSweep(const boost::asio::any_io_executor& ex);
  // Whatever is still listed is dropped from the list.
  ~HalfClosedSweep();
  HalfClosedSweep(const HalfClosedSweep&) = delete;
  HalfClosedSweep& operator=(const HalfClosedSweep&) = delete;

  // Lists `w` (not listed elsewhere) to be cut once its open direction has
  // waited for `idle`, counted from now.
  void add(HalfClosedWatch& w, io::Duration idle);
  // No sweep after this: the context is going, and its relays with it.
  // They stay listed until they leave. Idempotent.
  void stop();

  // The sweep a relay running on `ex` lists itself on: its context's, or
  // one made in `own` when `ex` is not a context's own executor.
  static HalfClosedSweep& of(const boost::asio::any_io_executor& ex, std::unique_ptr<HalfClosedSweep>& own);

 private:
  friend class HalfClosedWatch;
  void remove(HalfClosedWatch& w);
  void arm(SweepClock::time_point at);
  void sweep();

  boost::asio::steady_timer timer_;
  HalfClosedWatch* first_ = nullptr;
  // The timer's period while it runs: the shortest of the ticks of the
  // watches listed since it last ran out.
  io::Duration tick_{};
  SweepClock::time_point due_{};
  bool armed_ = false;
  bool stopped_ = false;
};

// How often a watch with the idle limit `idle` wants to be looked at.
io::Duration sweep_tick(io::Duration idle);

}  // namespace vexa::relay::detail
