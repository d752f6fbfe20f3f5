// The one writer of a session's carrier: frames queued by any task go out
// whole and in order from the session's strand, so a caller that gives up
// never leaves part of a frame behind, and the carrier is only ever written
// from the strand it is read from.
#pragma once

#include <memory>

#include "io/conn.hpp"
#include "io/queue.hpp"

namespace vexa::mux {

// A header and its body, each written in full.
struct OutFrame {
  base::Bytes head;
  base::Bytes body;
};

using FrameQueue = io::Queue<OutFrame>;

// Writes the queued frames until the queue is closed and drained (then
// shuts the carrier's write side: true) or a write fails (false; later
// frames are dropped unwritten).
io::Task<bool> write_frames(FrameQueue& frames, io::StreamConn& carrier);

// `task` with `self` held for as long as it runs: a session's tasks keep
// its state alive.
template <class S>
io::Task<> holding(std::shared_ptr<S> self, io::Task<> task) {
  co_await std::move(task);
  self.reset();
}

}  // namespace vexa::mux
