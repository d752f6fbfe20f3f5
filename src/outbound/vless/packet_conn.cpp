/*
 * Cuts a VLESS stream into datagrams and puts datagrams back onto it. Both read calls go through
 * read_datagram, which takes one length-prefixed frame and works out where its payload starts and
 * who sent it; they differ only in where the payload is copied. Frames are read and written on the
 * stream beneath the VlessConn, so the request header must already be out, and the response header
 * is taken off before the first length.
 */
#include "outbound/vless/packet_conn.hpp"

#include <array>
#include <cstring>

#include "base/wire.hpp"
#include "proto/muxcool/xudp.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::vless {

namespace xudp = proto::xudp;
using base::BaseError;

namespace {

// One address in SOCKS5 form using every byte.
base::Result<base::SocksAddr> whole_socks_addr(base::ConstByteSpan socks) {
  auto decoded = base::SocksAddr::decode_at(socks, 0);
  if (!decoded) return base::fail(std::move(decoded.error()));
  // The decoder stops at the end of the address, so leftovers show up as a size mismatch: an IPv4
  // address takes 7 bytes, and a 9-byte span holding one is refused.
  if (decoded->second != socks.size()) return base::fail(BaseError::message("trailing bytes after socks5 address"));
  return std::move(decoded->first);
}

// The payload into the caller's free space, whole or not at all.
base::Result<> deliver(io::Buffer& buf, base::ConstByteSpan payload) {
  // By now the frame is off the stream, so a refusal here loses this datagram but leaves the next
  // read at a frame boundary.
  if (payload.size() > buf.free_len()) return base::fail(BaseError::short_buffer());
  std::memcpy(buf.free_bytes().data(), payload.data(), payload.size());
  buf.extend(payload.size());
  return {};
}

io::Buffer buffer_of(base::ConstByteSpan payload) {
  auto out = io::Buffer::with_size(payload.size());
  // memcpy must not be given a null pointer even for zero bytes, so an empty payload skips the
  // copy.
  if (!payload.empty()) {
    std::memcpy(out.free_bytes().data(), payload.data(), payload.size());
    out.extend(payload.size());
  }
  return out;
}

}  // namespace

io::Task<base::Result<VlessPacketConn::Datagram>> VlessPacketConn::read_datagram() {
  // Held until the coroutine ends: a second reader getting in between the length and the body
  // would take payload bytes for a length.
  auto held = co_await read_lock_.lock();
  if (auto ready = co_await inner_->ensure_response(); !ready) co_return base::fail(std::move(ready.error()));
  std::array<std::uint8_t, 2> length{};
  if (auto got = co_await stream::read_full(inner_->inner(), length); !got)
    co_return base::fail(std::move(got.error()));
  // Starts out as the plain form's answer, payload at 0 and the fixed destination as source; only
  // packetaddr changes either.
  Datagram out{.bytes = base::Bytes(base::wire::load_be16(length)), .payload_at = 0, .source = destination_};
  if (auto got = co_await stream::read_full(inner_->inner(), out.bytes); !got)
    co_return base::fail(std::move(got.error()));
  if (form_ == DatagramForm::Plain) co_return out;
  auto addr = xudp::decode_addr(out.bytes);
  if (!addr) co_return base::fail(BaseError::message("vless packetaddr decode addr: " + addr.error().to_string()));
  out.payload_at = addr->used;
  if (addr->socks) {
    auto source = whole_socks_addr(*addr->socks);
    if (!source) co_return base::fail(std::move(source.error()));
    out.source = std::move(*source);
  }
  co_return out;
}

io::Task<base::Result<>> VlessPacketConn::wait_packet_readable() {
  // Success, not the stored error, is returned so that the caller goes on to read and gets the
  // failure there.
  if (inner_->broken_error()) co_return base::Result<>{};
  co_return co_await wait_stream_readable(*inner_);
}

base::Result<> VlessPacketConn::close() {
  wake_packet_waits();
  return inner_->close();
}

io::Task<base::Result<base::SocksAddr>> VlessPacketConn::read_packet(io::Buffer& buf) {
  auto got = co_await read_datagram();
  if (!got) co_return base::fail(std::move(got.error()));
  if (auto put = deliver(buf, base::ConstByteSpan(got->bytes).subspan(got->payload_at)); !put)
    co_return base::fail(std::move(put.error()));
  co_return std::move(got->source);
}

io::Task<base::Result<std::pair<io::Buffer, base::SocksAddr>>> VlessPacketConn::wait_read_packet() {
  auto got = co_await read_datagram();
  if (!got) co_return base::fail(std::move(got.error()));
  co_return std::pair{buffer_of(base::ConstByteSpan(got->bytes).subspan(got->payload_at)), std::move(got->source)};
}

io::Task<base::Result<>> VlessPacketConn::write_packet(io::Buffer buf, base::SocksAddr dest) {
  const io::Buffer payload = std::move(buf);
  base::Bytes addr;
  if (form_ == DatagramForm::PacketAddr) {
    // The plain form has no room for an address, so dest is used only in this branch.
    auto socks = dest.to_bytes();
    if (!socks) co_return base::fail(std::move(socks.error()));
    auto encoded = xudp::encode_addr(*socks);
    if (!encoded)
      co_return base::fail(BaseError::message("vless packetaddr encode addr: " + encoded.error().to_string()));
    addr = std::move(*encoded);
  }
  const std::size_t len = addr.size() + payload.len();
  // The length field is 16 bits: a larger datagram is refused, never cut.
  if (len > xudp::kMaxPayload)
    co_return base::fail(BaseError::message("vless udp: datagram too large: " + std::to_string(len) + " > " +
                                            std::to_string(xudp::kMaxPayload)));
  // The length counts the address and the payload but not itself: a 7-byte address with 100 bytes
  // of payload gives the length 107 in a 109-byte frame.
  base::Bytes frame;
  frame.reserve(2 + len);
  base::WireWriter(frame).be16(static_cast<std::uint16_t>(len)).bytes(addr).bytes(payload.data());
  // Taken only once the frame is complete, so encoding never holds up another sender.
  auto held = co_await write_lock_.lock();
  co_return co_await stream::write_all(inner_->inner(), frame);
}

}  // namespace vexa::outbound::vless
