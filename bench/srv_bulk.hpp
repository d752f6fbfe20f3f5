// A bench server's bulk download over several threads: the sender sends
// while another thread fills the next buffers (reads the target and
// enciphers, or only enciphers what a third thread read ahead), so that one
// connection's server side can move two or three times what one thread
// can, and a client that needs less CPU per byte than another is not held
// to the same rate by the server.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "srv_sockets.hpp"

namespace vexa::bench {

// A download past this many bytes is a bulk transfer; short and idle
// connections keep their one thread.
constexpr std::uint64_t kSrvBulkAfter = std::uint64_t{4} << 20;

// Fills up to `depth` buffers ahead of their taker on a thread of its own:
// `fill(buf)` puts into `buf` (its old contents gone, its storage reused)
// the next bytes and answers the payload bytes they stand for, 0 at the
// end or on a failure. Dropping it stops the thread after the fill under
// way, which must itself end (a recv blocked on a socket wakes with a
// shutdown of the socket's read side). Each side wakes the other after
// letting go of the lock: woken under it, the other thread would wake only
// to sleep on the lock until this one left it, two wake-ups per hand-off
// where one will do.
class SrvAhead {
 public:
  using Fill = std::function<std::size_t(SrvBytes&)>;
  SrvAhead(std::size_t depth, Fill fill) : fill_(std::move(fill)), empty_(depth) {
    filler_ = std::thread([this] { run(); });
  }
  ~SrvAhead() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      changed_.notify_all();
    }
    filler_.join();
  }
  SrvAhead(const SrvAhead&) = delete;
  SrvAhead& operator=(const SrvAhead&) = delete;

  // The next filled buffer in `out` (whose old storage goes back to the
  // filler) and its payload; false at the end.
  bool take(SrvBytes& out, std::size_t& payload) {
    std::unique_lock lock(mutex_);
    if (out.capacity() > 0) {
      empty_.push_back(std::move(out));
      lock.unlock();
      changed_.notify_all();
      lock.lock();
    }
    changed_.wait(lock, [&] { return !full_.empty() || ended_; });
    if (full_.empty()) return false;
    out = std::move(full_.front().bytes);
    payload = full_.front().payload;
    full_.pop_front();
    return true;
  }

 private:
  struct Piece {
    SrvBytes bytes;
    std::size_t payload = 0;
  };

  void run() {
    for (;;) {
      SrvBytes buf;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !empty_.empty() || stopped_; });
        if (stopped_) break;
        buf = std::move(empty_.back());
        empty_.pop_back();
      }
      const std::size_t payload = fill_(buf);
      if (payload == 0) break;
      {
        std::lock_guard lock(mutex_);
        full_.push_back({std::move(buf), payload});
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

  Fill fill_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> full_;
  std::vector<SrvBytes> empty_;
  bool stopped_ = false;
  bool ended_ = false;
  std::thread filler_;
};

// Sends the rest of a download to `client` from this thread while another
// runs `fill(out)`: one read of `target`, and in `out` (its old contents
// gone) the bytes that go to the client for it; it answers the payload
// bytes it took, 0 at the target's end or on a failure. At most `depth`
// buffers are filled ahead of the sender. `relayed` counts payload bytes
// once they are sent.
inline void srv_bulk_send(int client, int target, std::size_t depth, SrvAhead::Fill fill,
                          std::atomic<std::uint64_t>& relayed) {
  SrvAhead ahead(depth, std::move(fill));
  SrvBytes bytes;
  std::size_t payload = 0;
  while (ahead.take(bytes, payload)) {
    if (!srv_send_all(client, bytes.data(), bytes.size())) {
      // A filler blocked on the target wakes with its end.
      ::shutdown(target, SHUT_RD);
      break;
    }
    relayed.fetch_add(payload, std::memory_order_relaxed);
  }
}

// The reads of `target` for a bulk download on a thread of their own, each
// of up to `size` bytes, `depth` of them ahead: for a server whose
// enciphering alone keeps its filling thread busy.
inline SrvAhead::Fill srv_reads_of(int target, std::size_t size) {
  return [target, size](SrvBytes& buf) -> std::size_t {
    buf.resize(size);
    const auto r = ::recv(target, buf.data(), buf.size(), 0);
    if (r <= 0) return 0;
    buf.resize(static_cast<std::size_t>(r));
    return buf.size();
  };
}

}  // namespace vexa::bench
