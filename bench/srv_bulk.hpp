// A bench server's bulk download on two threads: one reads the target and
// enciphers while the other sends, so that one connection's server side can
// move about twice what one thread can, and a client that needs less CPU
// per byte than another is not held to the same rate by the server.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "srv_sockets.hpp"

namespace vexa::bench {

// A download past this many bytes is a bulk transfer; short and idle
// connections keep their one thread.
constexpr std::uint64_t kSrvBulkAfter = std::uint64_t{4} << 20;

// Sends the rest of a download to `client` from this thread while another
// runs `fill(out)`: one read of `target`, and in `out` (its old contents
// gone) the bytes that go to the client for it; it answers the payload
// bytes it took, 0 at the target's end or on a failure. At most `depth`
// buffers are filled ahead of the sender. `relayed` counts payload bytes
// once they are sent. Each side wakes the other after letting go of the
// lock: woken under it, the other thread would wake only to sleep on the
// lock until this one left it, two wake-ups per hand-off where one will do.
template <class Fill>
void srv_bulk_send(int client, int target, std::size_t depth, Fill fill, std::atomic<std::uint64_t>& relayed) {
  struct Piece {
    SrvBytes bytes;
    std::size_t payload = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> full;
  std::vector<SrvBytes> empty(depth);
  bool read_done = false;
  bool send_failed = false;

  std::thread reader([&] {
    for (;;) {
      SrvBytes buf;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !empty.empty() || send_failed; });
        if (send_failed) break;
        buf = std::move(empty.back());
        empty.pop_back();
      }
      const std::size_t payload = fill(buf);
      if (payload == 0) break;
      {
        std::lock_guard lock(mutex);
        full.push_back({std::move(buf), payload});
      }
      changed.notify_all();
    }
    {
      std::lock_guard lock(mutex);
      read_done = true;
    }
    changed.notify_all();
  });
  for (;;) {
    Piece piece;
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return !full.empty() || read_done; });
      if (full.empty()) break;
      piece = std::move(full.front());
      full.pop_front();
    }
    if (!srv_send_all(client, piece.bytes.data(), piece.bytes.size())) {
      {
        std::lock_guard lock(mutex);
        send_failed = true;
      }
      changed.notify_all();
      // A reader blocked on the target wakes with its end.
      ::shutdown(target, SHUT_RD);
      break;
    }
    relayed.fetch_add(piece.payload, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex);
      empty.push_back(std::move(piece.bytes));
    }
    changed.notify_all();
  }
  reader.join();
}

}  // namespace vexa::bench
