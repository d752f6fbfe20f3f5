#include "controller/connections_stream.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controller/pool_send.hpp"
#include "stream/stream_io.hpp"

namespace vexa::controller {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Part = std::shared_ptr<std::string>;

// Part buffers kept from one answer to the next: their pages stay in, so
// an answer faults in nothing new, and the memory does not spread over the
// heap of every pool thread that happens to make a part.
class PartShelf {
 public:
  std::string take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) {
      std::string fresh;
      // One record past the part's size is the usual overshoot.
      fresh.reserve(kConnectionsPart + 4096);
      return fresh;
    }
    std::string s = std::move(kept_.back());
    kept_.pop_back();
    return s;
  }
  void give(std::string s) {
    // A part grown by a huge record is not kept.
    if (s.capacity() > 2 * kConnectionsPart) return;
    s.clear();
    std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) kept_.push_back(std::move(s));
  }

 private:
  // Two answers' worth.
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<std::string> kept_;
};

PartShelf& shelf() {
  static auto* s = new PartShelf;
  return *s;
}

Part new_part() {
  return Part(new std::string(shelf().take()), [](std::string* s) {
    shelf().give(std::move(*s));
    delete s;
  });
}

// Replaces `part` with the next part of `doc`, made on the pool; empty once
// the document has ended. False when the job failed.
io::Task<bool> make_part(io::Spawner& pool, std::shared_ptr<ConnectionsDocument> doc, Part part) {
  part->clear();
  if (doc->done()) co_return true;
  auto made = std::make_shared<bool>(false);
  // Named: co_await temporaries.
  std::move_only_function<void()> job = [doc = std::move(doc), part = std::move(part), made] {
    doc->write_next(*part, kConnectionsPart);
    *made = true;
  };
  co_await pool.spawn_blocking(std::move(job));
  co_return *made;
}

// What one write of a part hands the kernel before the worker serves
// others, where the sends cannot go to the pool. On loopback a send runs
// the receiving side too, so half a megabyte in one call held the worker
// (and every tunnel setup queued on it) for a few hundred microseconds;
// this much takes a few dozen.
constexpr std::size_t kSendSlice = 64 * 1024;

io::Task<bool> send_part(io::StreamConn& conn, Part part) {
  base::ConstByteSpan bytes(reinterpret_cast<const std::uint8_t*>(part->data()), part->size());
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kSendSlice);
    if (!co_await stream::write_all(conn, bytes.first(n))) co_return false;
    bytes = bytes.subspan(n);
    if (!bytes.empty())
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  co_return true;
}

// The document holds a reference to every record it lists: dropping ten
// thousand of them is a few hundred microseconds of cache misses, which the
// pool takes instead of the worker.
io::Task<void> release_on(io::Spawner& pool, std::shared_ptr<ConnectionsDocument> doc) {
  if (!doc) co_return;
  // Named: co_await temporaries.
  std::move_only_function<void()> job = [doc = std::move(doc)]() mutable { doc.reset(); };
  co_await pool.spawn_blocking(std::move(job));
}

io::Task<bool> write_parts(io::StreamConn& conn, io::Spawner& pool, ConnectionsBody& body) {
  if (std::optional<PoolSender> sender = PoolSender::over(conn)) {
    // The pool makes each part and sends it in the same job; the document
    // goes with the refill, and is let go on the pool.
    PoolSender::Refill refill = [doc = std::move(body.doc)](std::string& part) {
      if (!doc->done()) doc->write_next(part, kConnectionsPart);
    };
    co_return co_await sender->send(pool, std::move(body.first), std::move(refill));
  }
  // Two buffers: the next part is made while this one is sent, so the
  // socket does not wait on a hand-over to the pool for every part.
  Part ready = std::move(body.first);
  Part next = new_part();
  while (!ready->empty()) {
    // Named: co_await temporaries.
    io::Task<bool> making = make_part(pool, body.doc, next);
    io::Task<bool> sending = send_part(conn, ready);
    const auto [made, sent] = co_await (std::move(making) && std::move(sending));
    if (!made || !sent) co_return false;
    std::swap(ready, next);
  }
  co_return true;
}

}  // namespace

io::Task<std::optional<ConnectionsBody>> measured_off_worker(std::shared_ptr<io::Spawner> pool,
                                                             std::shared_ptr<statistic::TrackerManager> tracker) {
  // The job owns its result: a request cut while it runs leaves nothing the
  // job still touches. A job that throws leaves none. The first part is made
  // in the same job, which saves a hand-over to the pool and back.
  auto out = std::make_shared<std::optional<ConnectionsBody>>();
  // Named: co_await temporaries.
  std::move_only_function<void()> job = [tracker = std::move(tracker), out] {
    ConnectionsBody body{std::make_shared<ConnectionsDocument>(tracker->snapshot()), new_part(), 0};
    body.size = body.doc->measure();
    body.doc->write_next(*body.first, kConnectionsPart);
    *out = std::move(body);
  };
  co_await pool->spawn_blocking(std::move(job));
  co_return std::move(*out);
}

io::Task<bool> write_in_parts(io::StreamConn& conn, std::shared_ptr<io::Spawner> pool, ConnectionsBody body) {
  const bool written = co_await write_parts(conn, *pool, body);
  co_await release_on(*pool, std::move(body.doc));
  co_return written;
}

PartedBody parted_body(std::shared_ptr<io::Spawner> pool, ConnectionsBody body) {
  PartedBody parted;
  parted.size = body.size;
  // Written once: the server calls it for one answer. The body moves on
  // to the write, so that the write holds the document's last reference.
  parted.write = [pool = std::move(pool), body = std::move(body)](io::StreamConn& conn) mutable {
    return write_in_parts(conn, pool, std::exchange(body, {}));
  };
  return parted;
}

}  // namespace vexa::controller
