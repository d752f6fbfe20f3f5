/*
 * Hides the start of a stream behind an HTTP exchange. The first write is folded into a request
 * and later ones pass unchanged; the first reads drop the server's response head, after which
 * bytes come through as they are. Each direction has its own flag, so neither waits for the other.
 * Body bytes that arrive along with the head are held under the mutex and handed out before the
 * socket is read again.
 */
#include "outbound/ssr/obfs_http.hpp"

#include <algorithm>
#include <cstring>

namespace vexa::outbound::ssr {

namespace {

using proto::ssr::ResponseHeadSkipper;

// A pooled buffer held for one exchange and given back however it ends.
struct Scratch {
  explicit Scratch(std::size_t n) : bytes(base::buf::acquire(n)) {}
  ~Scratch() { base::buf::release(std::move(bytes)); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  base::Bytes bytes;
};

}  // namespace

io::StreamConnPtr HttpObfs::stream_conn(io::StreamConnPtr conn, rt::RuntimeRandPtr rng, ClockPtr) && {
  return std::make_unique<HttpObfsConn>(std::move(conn), std::move(base_), post_, std::move(rng));
}

io::Task<base::Result<std::size_t>> HttpObfsConn::write(base::ConstByteSpan in) {
  // The exchange tests and sets the flag in one step, so a single write builds the request. A
  // failed send leaves it set, and no second head follows.
  if (header_sent_.exchange(true)) {
    auto sent = co_await send(in);
    if (!sent) co_return base::fail(std::move(sent.error()));
    co_return in.size();
  }
  const auto draw = [this](std::size_t n) {
    return static_cast<std::size_t>(rng_->intn(static_cast<std::int64_t>(n)));
  };
  const base::Bytes request = proto::ssr::http_request(base_, post_, in, draw);
  auto sent = co_await send(request);
  if (!sent) co_return base::fail(std::move(sent.error()));
  // Counts the caller's bytes, not the request's: 100 bytes handed in are reported as 100.
  co_return in.size();
}

io::Task<base::Result<std::size_t>> HttpObfsConn::read(base::ByteSpan out) {
  // An empty span must not wait on the socket or start skipping the head.
  if (out.empty()) co_return std::size_t{0};
  {
    std::lock_guard lock(mutex_);
    if (const std::size_t n = leftover_.take(out); n > 0) co_return n;
  }
  if (!header_received_.load(std::memory_order_acquire)) {
    // A 0 here means the head ended exactly with a read. Returning it would look like the end of
    // the stream to read_buffer, so the read goes on to the socket.
    auto n = co_await skip_head(out);
    if (!n || *n > 0) co_return n;
  }
  co_return co_await inner_->read(out);
}

// Reads until the head has passed: the bytes behind it in `out` (0 when
// the head ended a read exactly), the rest kept for later reads.
io::Task<base::Result<std::size_t>> HttpObfsConn::skip_head(base::ByteSpan out) {
  Scratch scratch(ResponseHeadSkipper::kHeadLimit);
  for (;;) {
    auto n = co_await inner_->read(scratch.bytes);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(base::BaseError::eof());
    const base::ConstByteSpan got = base::ConstByteSpan(scratch.bytes).first(*n);
    // The skipper keeps its state between calls, so the head may be split over several reads, and
    // each piece is fed once.
    const ResponseHeadSkipper::Fed fed = skipper_.feed(got);
    if (fed.step == ResponseHeadSkipper::Step::TooLong) co_return base::fail(base::BaseError::eof());
    if (fed.step == ResponseHeadSkipper::Step::NeedMore) continue;
    const base::ConstByteSpan body = got.subspan(fed.body_at);
    // With 300 bytes read, a body at 200 and room for 64, 64 are copied now and 36 kept.
    const std::size_t now = std::min(out.size(), body.size());
    std::memcpy(out.data(), body.data(), now);
    if (now < body.size()) {
      std::lock_guard lock(mutex_);
      leftover_.bytes.assign(body.begin() + static_cast<std::ptrdiff_t>(now), body.end());
      leftover_.at = 0;
    }
    // Set only once the leftover is stored, so a reader that sees the flag does not overlook held
    // bytes.
    header_received_.store(true, std::memory_order_release);
    co_return now;
  }
}

io::Task<base::Result<>> HttpObfsConn::wait_readable() {
  {
    // Held bytes count as readable even when the socket is silent; without this test a caller
    // could wait for data that has already arrived.
    std::lock_guard lock(mutex_);
    if (!leftover_.empty()) co_return base::Result<>{};
  }
  co_return co_await inner_->wait_readable();
}

}  // namespace vexa::outbound::ssr
