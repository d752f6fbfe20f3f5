/*
 * Sends the Trojan request header ahead of a stream's first bytes and carries UDP datagrams as
 * frames on such a stream. TrojanConn joins the header to the first payload and afterwards
 * forwards to the inner stream. TrojanPacketConn works on that inner stream directly, so the
 * header must be out before its first frame. Its two read calls share read_head, one lock and one
 * stored error, because the start of a frame is known only when the frame before it was consumed
 * whole.
 */
#include "outbound/trojan/trojan_conn.hpp"

#include "proto/socks5.hpp"
#include "proto/trojan/trojan.hpp"
#include "stream/stream_io.hpp"

namespace vexa::outbound::trojan {

namespace codec = proto::trojan;
using base::BaseError;

namespace {

base::ConstByteSpan text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TrojanConn::TrojanConn(io::StreamConnPtr inner, std::string_view password_field, std::uint8_t command, base::Bytes addr)
    : ForwardingStreamConn(std::move(inner)),
      header_(codec::encode_request_header(text_bytes(password_field), command, addr)) {}

// Returns a copy taken under the lock, so the caller can use the error after a writer has gone on.
std::optional<BaseError> TrojanConn::broken() const {
  std::lock_guard lock(broken_mutex_);
  return broken_;
}

io::Task<Result<std::size_t>> TrojanConn::read(base::ByteSpan out) {
  // Once the header is out the stream cannot break here: no lock on reads.
  if (!header_sent())
    if (auto e = broken()) co_return base::fail(std::move(*e));
  co_return co_await inner_->read(out);
}

io::Task<Result<>> TrojanConn::read_buffer(io::Buffer& buf) {
  if (!header_sent())
    if (auto e = broken()) co_return base::fail(std::move(*e));
  co_return co_await inner_->read_buffer(buf);
}

io::Task<Result<std::size_t>> TrojanConn::write(base::ConstByteSpan in) {
  if (header_sent()) co_return co_await inner_->write(in);
  if (auto e = broken()) co_return base::fail(std::move(*e));
  // Header and payload go out from one buffer, so the first data need not wait for a write of its
  // own. An empty `in` leaves just the header.
  base::Bytes first;
  first.reserve(header_.size() + in.size());
  first.insert(first.end(), header_.begin(), header_.end());
  first.insert(first.end(), in.begin(), in.end());
  if (auto sent = co_await stream::write_all(*inner_, first); !sent) {
    std::lock_guard lock(broken_mutex_);
    // Only the first error is kept, and it is also the one returned, so every caller sees the same
    // cause.
    if (!broken_) broken_ = sent.error();
    co_return base::fail(*broken_);
  }
  // Set only after the whole header is written; the release store pairs with the acquire load in
  // header_sent(), which sends later calls straight to the inner stream.
  header_sent_.store(true, std::memory_order_release);
  header_ = {};
  // The count leaves out the header: a first write of 5 bytes returns 5, whatever the header added
  // on the wire.
  co_return in.size();
}

io::Task<Result<>> TrojanConn::write_buffer(io::Buffer buf) {
  if (header_sent()) co_return co_await inner_->write_buffer(std::move(buf));
  // write sends everything or fails, so the count needs no check for a short write.
  auto sent = co_await write(buf.data());
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return Result<>{};
}

std::optional<base::Bytes> frame_addr_of(const SocksAddr& dest) {
  // An IP wins over the name here, the reverse of destination_socks_bytes.
  if (dest.ip) return proto::socks::parse_addr_to_socks_addr(base::SocketAddr{*dest.ip, dest.port});
  return proto::socks::name_addr(dest.fqdn, dest.port);
}

TrojanPacketConn::TrojanPacketConn(std::shared_ptr<TrojanConn> conn) : conn_(std::move(conn)) {}

Result<> TrojanPacketConn::close() {
  // The flag is set before the waiters are woken, so a reader or writer that then gets its lock
  // finds it and fails closed.
  closed_.store(true, std::memory_order_release);
  wake_packet_waits();
  return conn_->close();
}

io::Task<Result<TrojanPacketConn::Head>> TrojanPacketConn::read_head(bool named) {
  // A failed step reads as its own text for read_packet; wait_read_packet
  // keeps the stream's error.
  const auto failed = [named](const char* text, BaseError e) {
    return base::fail(named ? BaseError::message(text) : std::move(e));
  };
  // The longest head: a 255-byte name, its port, length and CR LF.
  std::array<std::uint8_t, proto::socks::kMaxAddrLen + 4> head{};
  std::size_t have = 0;
  // The address length depends on its leading bytes, so the loop asks again after each read and
  // fetches only what is missing. An 11-byte name takes 1 type byte, 1 length byte, 11 for the
  // name and 2 for the port, 15 in all. Reading further ahead would swallow payload.
  for (;;) {
    const auto need = codec::frame_addr_len(base::ConstByteSpan(head).first(have));
    if (!need)
      co_return failed("read addr error", proto::socks5::socks_error(proto::socks5::kReplyAddressNotSupported));
    if (have >= *need) break;
    if (auto got = co_await stream::read_full(conn_->inner(), base::ByteSpan(head).subspan(have, *need - have)); !got)
      co_return failed("read addr error", std::move(got.error()));
    have = *need;
  }
  // Length and CR LF are read apart so that each failure has its own text. After the 15-byte
  // address above, the head ends at 19.
  if (auto got = co_await stream::read_full(conn_->inner(), base::ByteSpan(head).subspan(have, 2)); !got)
    co_return failed("read length error", std::move(got.error()));
  if (auto got = co_await stream::read_full(conn_->inner(), base::ByteSpan(head).subspan(have + 2, 2)); !got)
    co_return failed("read crlf error", std::move(got.error()));
  have += 4;
  auto decoded = codec::decode_frame_head(base::ConstByteSpan(head).first(have));
  if (!decoded) co_return base::fail(std::move(decoded.error()));
  co_return Head{(*decoded)->source, (*decoded)->length};
}

io::Task<Result<SocksAddr>> TrojanPacketConn::read_framed(io::Buffer& buf) {
  auto head = co_await read_head(true);
  if (!head) co_return base::fail(std::move(head.error()));
  // The payload stays unread here, so the stream is no longer at a frame's start; read_packet
  // stores this error and stops later reads.
  if (head->length > codec::kMaxUdpPayload) co_return base::fail(BaseError::message("packet invalid"));
  if (head->length > buf.free_len()) {
    // The payload is consumed before failing: with 1000 bytes free and a 1500-byte frame, all 1500
    // are read and dropped, leaving the stream at the next head.
    base::Bytes drop(head->length);
    if (auto got = co_await stream::read_full(conn_->inner(), drop); !got)
      co_return base::fail(BaseError::message("read packet error"));
    co_return base::fail(BaseError::short_buffer());
  }
  if (auto got = co_await stream::read_full(conn_->inner(), buf.free_bytes().first(head->length)); !got)
    co_return base::fail(BaseError::message("read packet error"));
  // The buffer grows only after the full read, so a cut frame never shows up as data.
  buf.extend(head->length);
  co_return SocksAddr::from_socket_addr(head->source);
}

io::Task<Result<SocksAddr>> TrojanPacketConn::read_packet(io::Buffer& buf) {
  const auto held = co_await reading_.lock();
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  if (read_broken_) co_return base::fail(*read_broken_);
  auto got = co_await read_framed(buf);
  // ShortBuffer is the one failure that leaves the stream at a frame's start, so it is not stored
  // and the next read may go on.
  if (!got && !got.error().is(BaseError::Kind::ShortBuffer)) read_broken_ = got.error();
  co_return got;
}

io::Task<Result<std::pair<io::Buffer, SocksAddr>>> TrojanPacketConn::wait_read_packet() {
  const auto held = co_await reading_.lock();
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  if (read_broken_) co_return base::fail(*read_broken_);
  auto head = co_await read_head(false);
  if (!head) {
    read_broken_ = head.error();
    co_return base::fail(std::move(head.error()));
  }
  // The buffer is allocated once the length is known, so a session waiting for a head holds no
  // payload buffer.
  auto buf = io::Buffer::with_size(head->length);
  if (auto got = co_await stream::read_full(conn_->inner(), buf.free_bytes().first(head->length)); !got) {
    read_broken_ = got.error();
    co_return base::fail(std::move(got.error()));
  }
  buf.extend(head->length);
  co_return std::pair{std::move(buf), SocksAddr::from_socket_addr(head->source)};
}

io::Task<Result<>> TrojanPacketConn::write_packet(io::Buffer buf, SocksAddr dest) {
  const auto addr = frame_addr_of(dest);
  if (!addr) co_return base::fail(BaseError::message("trojan udp: parse dest addr error"));
  const base::Bytes frames = codec::encode_udp_packets(*addr, buf.data());
  // The frames hold their own copy of the payload, so the caller's buffer is let go before the
  // wait for the lock and the network.
  buf = io::Buffer();
  const auto held = co_await writing_.lock();
  if (closed_.load(std::memory_order_acquire)) co_return base::fail(BaseError::closed());
  co_return co_await stream::write_all(conn_->inner(), frames);
}

}  // namespace vexa::outbound::trojan
