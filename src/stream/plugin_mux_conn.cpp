/*
 * Carries one session's data in mux frames over the inner stream. On the read side,
 * next_data_frame parses frame heads and leaves the payload length in remaining_, which read then
 * uses up before it looks for another head. On the write side, each call's payload is framed into
 * one block and written whole. The read_buffer and write_buffer methods go through read and write,
 * so they share the same state.
 */
#include "stream/plugin_mux_conn.hpp"

#include <algorithm>

#include "base/wire.hpp"
#include "stream/stream_io.hpp"

namespace vexa::stream {

namespace pm = proto::plugin_mux;

// Reads and drops n bytes in pieces no larger than scratch: with 512 bytes of scratch, 1000 goes
// as 512 and 488. scratch must not be empty, or n would never shrink.
io::Task<Result<>> PluginMuxConn::skip(std::size_t n, base::ByteSpan scratch) {
  while (n > 0) {
    const std::size_t step = std::min(n, scratch.size());
    if (auto r = co_await read_full(*inner_, scratch.first(step)); !r) co_return r;
    n -= step;
  }
  co_return Result<>{};
}

io::Task<Result<bool>> PluginMuxConn::next_data_frame() {
  std::array<std::uint8_t, pm::kMaxMetadata> scratch{};
  for (;;) {
    const base::ByteSpan len2 = base::ByteSpan(scratch).first(2);
    // The stream beneath may end between frames: a clean end here.
    auto first = co_await inner_->read(len2);
    if (!first && first.error().kind() != base::BaseError::Kind::Eof) co_return base::fail(std::move(first.error()));
    if (!first || *first == 0) co_return false;
    // One byte of the length has come, so the frame has begun, and failing to get the other is an
    // error, not a clean end.
    if (*first < 2) {
      if (auto r = co_await read_full(*inner_, len2.subspan(*first)); !r) co_return base::fail(std::move(r.error()));
    }
    auto metalen = pm::check_metalen(base::wire::load_be16(len2));
    if (!metalen) co_return base::fail(std::move(metalen.error()));
    const base::ByteSpan meta = base::ByteSpan(scratch).first(*metalen);
    if (auto r = co_await read_full(*inner_, meta); !r) co_return base::fail(std::move(r.error()));
    const pm::Metadata m = pm::parse_metadata(meta);
    std::size_t data_len = 0;
    if (m.has_data()) {
      if (auto r = co_await read_full(*inner_, len2); !r) co_return base::fail(std::move(r.error()));
      data_len = base::wire::load_be16(len2);
    }
    const bool carries = m.status == pm::status::kNew || m.status == pm::status::kKeep;
    // An empty Keep is passed over, because remaining_ would stay 0 and read would have no payload
    // to ask for.
    if (carries && data_len > 0) {
      remaining_ = static_cast<std::uint32_t>(data_len);
      co_return true;
    }
    // Data of a frame that is no New or Keep is not this stream's.
    if (auto r = co_await skip(data_len, scratch); !r) co_return base::fail(std::move(r.error()));
    if (m.status == pm::status::kEnd) co_return false;
  }
}

io::Task<Result<std::size_t>> PluginMuxConn::read(base::ByteSpan out) {
  if (out.empty()) co_return std::size_t{0};
  if (remaining_ == 0) {
    // The end is remembered, so later reads return 0 without touching the inner stream again.
    if (ended_) co_return std::size_t{0};
    auto more = co_await next_data_frame();
    if (!more) co_return base::fail(std::move(more.error()));
    if (!*more) {
      ended_ = true;
      co_return std::size_t{0};
    }
  }
  auto n = co_await inner_->read(out.first(std::min<std::size_t>(out.size(), remaining_)));
  if (!n) co_return base::fail(std::move(n.error()));
  // remaining_ is above 0 here, so the stream stopped inside a frame: an error, where an end
  // between frames gives 0.
  if (*n == 0) co_return base::fail(base::BaseError::eof());
  remaining_ -= static_cast<std::uint32_t>(*n);
  co_return *n;
}

// Unlike read, the end of the stream comes back as an Eof error, and a full buffer succeeds
// without reading.
io::Task<Result<>> PluginMuxConn::read_buffer(base::Buffer& buf) {
  if (buf.free_len() == 0) co_return Result<>{};
  auto n = co_await read(buf.free_bytes());
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(base::BaseError::eof());
  buf.extend(*n);
  co_return Result<>{};
}

io::Task<Result<std::size_t>> PluginMuxConn::write(base::ConstByteSpan in) {
  base::Bytes frames;
  frames.reserve(in.size() + 24 + in.size() / pm::kMaxData * 8);
  // exchange gives the old value, so just one call puts the New frame before its data, even if
  // that data is empty.
  if (!new_sent_.exchange(true)) pm::append_new_frame(frames);
  pm::append_keep_frames(frames, in);
  if (auto r = co_await write_all(*inner_, frames); !r) co_return base::fail(std::move(r.error()));
  // Counts the caller's bytes, not the larger framed size.
  co_return in.size();
}

io::Task<Result<>> PluginMuxConn::write_buffer(base::Buffer buf) {
  auto n = co_await write(buf.data());
  if (!n) co_return base::fail(std::move(n.error()));
  co_return Result<>{};
}

}  // namespace vexa::stream
