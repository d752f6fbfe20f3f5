#include "inbound/http_head.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "io/syscall_step.hpp"

namespace vexa::inbound {

namespace http1 = proto::http1;
using base::BaseError;

constexpr const char* kHeadsHoldTooMuch = "http: request heads hold too many bytes";

void ReadAheadConn::release_if_drained() {
  if (offset_ < pending_.size()) return;
  base::Bytes().swap(pending_);
  offset_ = 0;
}

io::StreamConnPtr ReadAheadConn::unwrap(std::unique_ptr<ReadAheadConn> conn) {
  if (!conn->raw_now()) return conn;
  return std::move(conn->inner_);
}

std::size_t ReadAheadConn::serve(base::ByteSpan out) {
  const std::size_t n = std::min(out.size(), pending_.size() - offset_);
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
  offset_ += n;
  release_if_drained();
  return n;
}

std::pair<io::StreamConnPtr, base::Bytes> ReadAheadConn::take_apart(std::unique_ptr<ReadAheadConn> conn) {
  base::Bytes rest(conn->pending_.begin() + static_cast<std::ptrdiff_t>(conn->offset_), conn->pending_.end());
  return {std::move(conn->inner_), std::move(rest)};
}

namespace {

// One non-blocking read of what the socket holds, up to `most` bytes, into
// `into` (sized to what came); nullopt when it would wait. A step past the
// connection's own reads, so the socket is told of its readiness and of an
// end, as for a splice.
std::optional<Result<std::size_t>> take_queued(io::KernelStream& k, base::Bytes& into, std::size_t most) {
  if (k.closed()) return base::fail(BaseError::closed());
  // On the thread's stack: a connection keeps only what came.
  std::array<std::uint8_t, kHeadReadChunk> scratch;
  int error_number = 0;
  const std::uint32_t mark = k.readiness_mark(io::Direction::Read);
  std::optional<Result<std::size_t>> got = io::syscall_step(io::keeping_errno(error_number, [&] {
    return ::recv(k.native_handle(), scratch.data(), std::min(most, scratch.size()), MSG_DONTWAIT);
  }));
  if (!got) {
    k.would_block(io::Direction::Read, mark);
    return std::nullopt;
  }
  if (!*got) {
    k.spliced_end(error_number);
    return got;
  }
  if (**got == 0) {
    k.spliced_end(0);
    return base::fail(BaseError::eof());
  }
  into.assign(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(**got));
  return got;
}

}  // namespace

io::Task<Result<std::size_t>> ReadAheadConn::refill(std::size_t most) {
  base::Bytes().swap(pending_);
  offset_ = 0;
  most = std::min(most, kHeadReadChunk);
  for (;;) {
    if (io::KernelStream* k = inner_->kernel_stream()) {
      if (auto got = take_queued(*k, pending_, most)) co_return std::move(*got);
    }
    if (auto ready = co_await inner_->wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
    if (inner_->kernel_stream()) continue;
    // A stream that is no bare socket is read through a pooled chunk, which
    // goes back at once.
    base::Buffer chunk = base::Buffer::with_size(most);
    const base::ByteSpan into = chunk.free_bytes().first(most);
    auto n = co_await inner_->read(into);
    if (n && *n > 0) pending_.assign(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
}

io::Task<Result<std::uint8_t>> ReadAheadConn::peek() {
  if (offset_ >= pending_.size()) {
    auto n = co_await refill(small_read_ ? small_read_ : kHeadReadChunk);
    if (!n) co_return base::fail(std::move(n.error()));
    if (*n == 0) co_return base::fail(BaseError::eof());
  }
  co_return pending_[offset_];
}

io::Task<Result<std::size_t>> ReadAheadConn::read(base::ByteSpan out) {
  if (offset_ >= pending_.size() && !out.empty() && out.size() < small_read_) {
    auto n = co_await refill(small_read_);
    if (!n || *n == 0) co_return n;
  }
  if (offset_ < pending_.size()) co_return serve(out);
  co_return co_await inner_->read(out);
}

io::Task<Result<>> ReadAheadConn::read_buffer(base::Buffer& buf) {
  if (offset_ < pending_.size()) {
    buf.extend(serve(buf.free_bytes()));
    co_return Result<>{};
  }
  co_return co_await inner_->read_buffer(buf);
}

io::Task<Result<>> ReadAheadConn::wait_readable() {
  if (offset_ < pending_.size()) co_return Result<>{};
  co_return co_await inner_->wait_readable();
}

io::Task<Result<std::string>> ReadAheadConn::read_line(std::size_t& budget, rt::ByteBudget::Hold* hold) {
  std::string line;
  for (;;) {
    if (offset_ == pending_.size()) {
      auto n = co_await refill(kHeadReadChunk);
      if (!n) co_return base::fail(std::move(n.error()));
      if (*n == 0) co_return base::fail(BaseError::eof());
      if (hold && !hold->add(held())) co_return base::fail(BaseError::message(kHeadsHoldTooMuch));
    }
    const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(offset_);
    const auto lf = std::find(begin, pending_.end(), std::uint8_t{'\n'});
    const std::size_t take = static_cast<std::size_t>(lf - begin);
    if (line.size() + take > kMaxHeadLine || take >= budget)
      co_return base::fail(BaseError::message("http: request line/header too long"));
    line.append(begin, lf);
    budget -= take;
    offset_ += take;
    if (lf == pending_.end()) continue;
    ++offset_;
    --budget;
    release_if_drained();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return base::utf8_lossy(base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
}

namespace {

io::Task<Result<HeaderList>> read_header_lines(ReadAheadConn& in, std::size_t& budget, const char* too_many,
                                               rt::ByteBudget::Hold* hold = nullptr) {
  HeaderList headers;
  for (;;) {
    auto line = co_await in.read_line(budget, hold);
    if (!line) co_return base::fail(std::move(line.error()));
    if (line->empty()) co_return headers;
    if (headers.size() == kMaxHeaders) co_return base::fail(BaseError::message(too_many));
    auto header = http1::parse_header_line(*line);
    if (!header) co_return base::fail(std::move(header.error()));
    headers.push_back(std::move(*header));
  }
}

}  // namespace

io::Task<Result<RequestHead>> read_request_head(ReadAheadConn& in, rt::ByteBudget* bytes_in_flight) {
  std::size_t budget = kMaxHeadBytes;
  rt::ByteBudget::Hold hold(bytes_in_flight);
  // What is kept already (a mixed port's first read, a pipelined request)
  // is held by this head as much as what its reads bring.
  if (!hold.add(in.held())) co_return base::fail(BaseError::message(kHeadsHoldTooMuch));
  auto line = co_await in.read_line(budget, &hold);
  if (!line) co_return base::fail(std::move(line.error()));
  auto head = http1::parse_request_line(*line);
  if (!head) co_return base::fail(std::move(head.error()));
  auto headers = co_await read_header_lines(in, budget, "http: too many headers", &hold);
  if (!headers) co_return base::fail(std::move(headers.error()));
  head->headers = std::move(*headers);
  co_return std::move(*head);
}

io::Task<Result<ResponseHead>> read_response_head(ReadAheadConn& in) {
  std::size_t budget = kMaxHeadBytes;
  auto line = co_await in.read_line(budget);
  if (!line) co_return base::fail(std::move(line.error()));
  auto head = http1::parse_status_line(*line);
  if (!head) co_return base::fail(std::move(head.error()));
  auto headers = co_await read_header_lines(in, budget, "http: too many response headers");
  if (!headers) co_return base::fail(std::move(headers.error()));
  head->headers = std::move(*headers);
  co_return std::move(*head);
}

}  // namespace vexa::inbound
