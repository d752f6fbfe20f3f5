/*
 * Carries UDP datagrams over one stream in two ways. The plain connection takes one stream read as
 * one datagram and keeps to a single peer. The XUDP connection writes each datagram as a frame and
 * rebuilds incoming frames from the bytes kept in `pending_`, since a frame may span several reads
 * or share one with others. Both of its packet reads go through read_frame, which calls read_more
 * until a frame is whole. Locks keep writers apart, and in the XUDP case readers too.
 */
#include "outbound/vmess/packet_conn.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "proto/vmess/chunk.hpp"

namespace vexa::outbound::vmess {

using base::BaseError;

namespace {

// One read of the stream: a chunk's payload mostly comes whole.
constexpr std::size_t kXudpReadLen = 8192;

}  // namespace

base::Result<> VmessPacketConn::close() {
  wake_packet_waits();
  return inner_->close();
}

io::Task<base::Result<base::SocksAddr>> VmessPacketConn::read_packet(io::Buffer& buf) {
  // One chunk whole, or none: a datagram larger than the room is dropped,
  // never handed up cut. The scratch is leased once the chunk is there (a
  // failed wait is the read's to report).
  (void)co_await inner_->wait_readable();
  // Sized for the largest chunk and not for the caller's room, so the true length is known before
  // anything is copied into `buf`.
  base::Bytes scratch = base::buf::acquire(proto::vmess::kMaxChunkLen);
  auto n = co_await inner_->read(scratch);
  if (!n) {
    base::buf::release(std::move(scratch));
    co_return base::fail(std::move(n.error()));
  }
  // Zero bytes mean the end of the stream, so a datagram without payload cannot be told from it.
  if (*n == 0) {
    base::buf::release(std::move(scratch));
    co_return base::fail(BaseError::eof());
  }
  // The chunk has already left the stream: with 1400 bytes free, a 1500-byte datagram is lost,
  // `buf` stays as it was, and the next call reads the datagram after it.
  if (*n > buf.free_len()) {
    base::buf::release(std::move(scratch));
    co_return base::fail(BaseError::short_buffer());
  }
  std::memcpy(buf.free_bytes().data(), scratch.data(), *n);
  buf.extend(*n);
  base::buf::release(std::move(scratch));
  co_return remote_;
}

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> VmessPacketConn::wait_read_packet() {
  (void)co_await inner_->wait_readable();
  // The chunk is read straight into the buffer handed back. It has room for a full chunk, so there
  // is no copy and no short-buffer case here.
  io::Buffer buf = io::Buffer::with_size(proto::vmess::kMaxChunkLen);
  auto n = co_await inner_->read(buf.free_bytes());
  if (!n) co_return base::fail(std::move(n.error()));
  if (*n == 0) co_return base::fail(BaseError::eof());
  buf.extend(*n);
  co_return std::pair{std::move(buf), remote_};
}

io::Task<base::Result<>> VmessPacketConn::write_packet(io::Buffer buf, base::SocksAddr dest) {
  // The text forms are compared, so a destination given as a host name does not match a `remote_`
  // made from an IP, even if it resolves to that IP. This comes before the size check: an
  // oversized datagram for another peer also counts as sent.
  if (dest.to_string() != remote_.to_string()) co_return base::Result<>{};
  // A datagram must fit one chunk, because the other side would take two chunks for two datagrams.
  // A length equal to the limit still passes.
  if (buf.len() > max_datagram_) {
    co_return base::fail(base::message("vmess udp: datagram too large: " + std::to_string(buf.len()) + " > " +
                                       std::to_string(max_datagram_)));
  }
  auto guard = co_await write_lock_.lock();
  co_return co_await inner_->write_buffer(std::move(buf));
}

io::Task<base::Result<>> XudpPacketConn::write_packet(io::Buffer buf, base::SocksAddr dest) {
  // Taken before encoding, not just before writing: `new_sent_` decides the form of the frame, and
  // the frame encoded as the first must also reach the stream first.
  auto guard = co_await write_lock_.lock();
  auto addr = dest.to_bytes();
  if (!addr) co_return base::fail(std::move(addr.error()));
  auto frame = proto::xudp::encode_packet(*addr, buf.data(), !new_sent_, global_id_);
  if (!frame) co_return base::fail(base::message(layer_ + " xudp encode: " + frame.error().to_string()));
  // Set only once encoding has worked, so a datagram the encoder refuses leaves the opening form
  // to the next one. A failed write does not set it back.
  new_sent_ = true;
  co_return co_await inner_->write_buffer(io::Buffer::from_bytes(std::move(*frame)));
}

io::Task<base::Result<std::pair<base::Bytes, base::SocksAddr>>> XudpPacketConn::read_frame() {
  // Held until a whole frame is out, waits for the stream included, so concurrent readers each get
  // complete frames in stream order.
  auto guard = co_await read_lock_.lock();
  for (;;) {
    auto decoded = proto::xudp::decode_frame(pending_);
    if (!decoded) co_return base::fail(base::message(layer_ + " xudp decode: " + decoded.error().to_string()));
    // Nothing is erased for a partial frame. If 200 bytes of a 300-byte frame are here, they stay,
    // more are appended, and decoding starts again from the first byte.
    if (std::holds_alternative<proto::xudp::Incomplete>(*decoded)) {
      if (auto more = co_await read_more(); !more) co_return base::fail(std::move(more.error()));
      continue;
    }
    // Results without a `used` member take nothing off the buffer. With 200 bytes pending and a
    // frame of 120, the 80 left over serve the next call before the stream is read again.
    const auto used = std::visit(
        [](const auto& f) -> std::size_t {
          if constexpr (requires { f.used; }) return f.used;
          else return 0;
        },
        *decoded);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    // The exchange leaves a fresh empty vector behind, so `pending_` no longer refers to storage
    // the pool may hand to someone else.
    if (pending_.empty()) base::buf::release(std::exchange(pending_, base::Bytes{}));
    if (std::holds_alternative<proto::xudp::NoData>(*decoded)) continue;
    if (std::holds_alternative<proto::xudp::End>(*decoded)) co_return base::fail(BaseError::eof());
    if (std::holds_alternative<proto::xudp::ErrorFlag>(*decoded)) co_return base::fail(BaseError::closed());
    auto& data = std::get<proto::xudp::Data>(*decoded);
    // A frame that names no source is taken to come from the session's own remote.
    if (!data.addr) co_return std::pair{std::move(data.payload), remote_};
    auto source = base::SocksAddr::decode_at(*data.addr, 0);
    if (!source) co_return base::fail(std::move(source.error()));
    // The address must fill its field exactly: an IPv4 one takes 1 + 4 + 2 = 7 bytes, so a field
    // of 8 is refused.
    if (source->second != data.addr->size()) co_return base::fail(base::message("trailing bytes after socks5 address"));
    co_return std::pair{std::move(data.payload), std::move(source->first)};
  }
}

// Called with the read lock held, as it changes `pending_`. A stream that ends in the middle of a
// frame gives a plain eof.
io::Task<base::Result<>> XudpPacketConn::read_more() {
  (void)co_await inner_->wait_readable();
  base::Bytes scratch = base::buf::acquire(kXudpReadLen);
  auto n = co_await inner_->read(scratch);
  if (!n || *n == 0) {
    base::buf::release(std::move(scratch));
    co_return base::fail(n ? BaseError::eof() : std::move(n.error()));
  }
  // With nothing pending the scratch itself becomes the buffer, which saves a copy; otherwise its
  // bytes are appended and it goes back to the pool.
  if (pending_.empty()) {
    scratch.resize(*n);
    pending_ = std::move(scratch);
    co_return base::Result<>{};
  }
  pending_.insert(pending_.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
  base::buf::release(std::move(scratch));
  co_return base::Result<>{};
}

io::Task<base::Result<>> XudpPacketConn::wait_packet_readable() {
  {
    // The lock covers only the look at `pending_` and is dropped before the stream wait, so a
    // reader is not shut out meanwhile. Stream readiness does not promise a whole frame: a read
    // after it may still have to wait.
    auto guard = co_await read_lock_.lock();
    if (!pending_.empty()) {
      auto decoded = proto::xudp::decode_frame(pending_);
      if (!decoded || !std::holds_alternative<proto::xudp::Incomplete>(*decoded)) co_return base::Result<>{};
    }
  }
  co_return co_await wait_stream_readable(*inner_);
}

base::Result<> XudpPacketConn::close() {
  wake_packet_waits();
  return inner_->close();
}

io::Task<base::Result<base::SocksAddr>> XudpPacketConn::read_packet(io::Buffer& buf) {
  auto frame = co_await read_frame();
  if (!frame) co_return base::fail(std::move(frame.error()));
  // The frame is already consumed, so a datagram too large for the room is lost and not offered
  // again.
  if (frame->first.size() > buf.free_len()) co_return base::fail(BaseError::short_buffer());
  std::memcpy(buf.free_bytes().data(), frame->first.data(), frame->first.size());
  buf.extend(frame->first.size());
  co_return std::move(frame->second);
}

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> XudpPacketConn::wait_read_packet() {
  auto frame = co_await read_frame();
  if (!frame) co_return base::fail(std::move(frame.error()));
  co_return std::pair{io::Buffer::from_bytes(std::move(frame->first)), std::move(frame->second)};
}

}  // namespace vexa::outbound::vmess
