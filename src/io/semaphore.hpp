// Semaphore: a count of permits that tasks take and give back, waiting in
// the order they asked while none is free. Closing fails every waiting and
// later take; permits given back after a close are ignored.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

#include "io/conn.hpp"
#include "io/queue.hpp"

namespace vexa::io {

class Semaphore {
 public:
  Semaphore(const asio::any_io_executor& ex, std::size_t permits) : taken_(ex, permits) {}

  // Takes one permit now: false when none is free or the semaphore is closed.
  bool try_acquire() { return taken_.try_send(Token{}); }
  // Takes one permit, waiting for it: false once closed. An abort of the
  // waiting task unwinds it without a permit.
  Task<bool> acquire() { return taken_.send(Token{}); }
  // Gives one permit back.
  void release() { (void)taken_.try_recv(); }
  void close() { taken_.close(); }
  bool is_closed() const { return taken_.is_closed(); }

 private:
  // Each queued token is one permit taken, so the free permits are the
  // queue's free room and waiters queue as senders do.
  struct Token {};
  Queue<Token> taken_;
};

}  // namespace vexa::io
