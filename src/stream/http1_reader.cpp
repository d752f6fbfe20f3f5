/*
 * Reads HTTP/1 responses off a stream through one buffer, where the window from begin_ to end_
 * holds bytes read but not yet taken. read_head scans that window until a head is complete, then
 * sets body_ to the framing the head gives; read_body takes payload through body_. Both call fill
 * when the window has too little. A body must be read to its end before the next read_head, or its
 * leftover bytes would be scanned as a head.
 */
#include "stream/http1_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "io/ext_io.hpp"

namespace vexa::stream {

namespace http1 = proto::http1;
using base::BaseError;
using base::Result;

namespace {

// Room for reading the answer: its head and, piece by piece, the framing
// of its body.
constexpr std::size_t kReadAhead = 64 * 1024;

std::unexpected<BaseError> fault(http1::ParseError e) {
  return base::fail(BaseError::message(std::string(http1::error_text(e))));
}
std::unexpected<BaseError> stream_fault(const BaseError& e) {
  return base::fail(BaseError::message(io::into_io_error(e).message()));
}

std::string_view as_text(base::ConstByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Http1ResponseReader::Http1ResponseReader(io::StreamConnPtr conn, std::size_t head_limit)
    : conn_(std::move(conn)), head_limit_(head_limit), buf_(kReadAhead) {}

std::string_view Http1ResponseReader::pending() const {
  return as_text(base::ConstByteSpan(buf_).subspan(begin_, end_ - begin_));
}

io::Task<Result<bool>> Http1ResponseReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {
    // Taken bytes at the front are reclaimed before the buffer grows: with begin_ at 60000 and
    // end_ at 65536, the 5536 pending bytes move to the front and 60000 become free. Views from
    // pending() don't survive this.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else {
      buf_.resize(buf_.size() * 2);
    }
  }
  auto n = co_await conn_->read(base::ByteSpan(buf_).subspan(end_));
  if (!n) {
    if (n.error().is(BaseError::Kind::Eof)) co_return false;
    co_return stream_fault(n.error());
  }
  // An in-memory stream ends with a read of nothing.
  end_ += *n;
  co_return *n > 0;
}

io::Task<Result<http1::ResponseHead>> Http1ResponseReader::read_head(bool to_head_request) {
  http1::HeadScanner scanner(head_limit_);
  http1::ResponseHead head;
  http1::HeadFacts facts;
  for (;;) {
    if (begin_ < end_) {
      const auto step = scanner.scan(pending(), head, facts);
      if (step.kind == http1::HeadStep::Kind::Failed) co_return fault(step.error);
      if (step.kind == http1::HeadStep::Kind::Done) {
        begin_ += step.size;
        body_ = http1::BodyDecoder(http1::response_body(head.status, to_head_request, facts), facts);
        co_return head;
      }
    }
    // Bytes still in the window when the stream ends mean a head cut short; an empty window means
    // no answer had started.
    const bool begun = begin_ < end_;
    auto more = co_await fill();
    if (!more) co_return base::fail(std::move(more.error()));
    if (!*more) co_return fault(begun ? http1::ParseError::PartialMessage : http1::ParseError::EndOfStream);
  }
}

io::Task<Result<std::size_t>> Http1ResponseReader::read_body(base::ByteSpan out) {
  for (;;) {
    if (body_.done()) co_return std::size_t{0};
    if (begin_ < end_) {
      const auto step = body_.step(pending(), out.size());
      // data_at counts from the old begin_, so the copy comes before begin_ moves.
      std::memcpy(out.data(), buf_.data() + begin_ + step.data_at, step.data_size);
      begin_ += step.used;
      if (step.error) co_return fault(*step.error);
      if (step.data_size > 0) co_return step.data_size;
      // Only framing was consumed, perhaps the last of it, so done() is checked again before a
      // read that could wait for bytes that never come.
      if (step.used > 0) continue;
    } else if (const std::size_t direct = body_.passthrough(out.size()); direct > 0) {
      auto n = co_await conn_->read(out.first(direct));
      if (!n && !n.error().is(BaseError::Kind::Eof)) co_return stream_fault(n.error());
      if (n && *n > 0) {
        // The payload already lies in out; the decoder steps over it only to keep its own state in
        // line with the stream.
        const auto step = body_.step(as_text(out.first(*n)), *n);
        co_return step.data_size;
      }
      if (auto e = body_.finish()) co_return fault(*e);
      co_return std::size_t{0};
    }
    auto more = co_await fill();
    if (!more) co_return base::fail(std::move(more.error()));
    if (!*more) {
      if (auto e = body_.finish()) co_return fault(*e);
      co_return std::size_t{0};
    }
  }
}

}  // namespace vexa::stream
