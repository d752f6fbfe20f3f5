/*
 * Carries UDP packets to and from a Shadowsocks server, one sealed datagram per packet. The base
 * class owns the socket, the source check and the buffer handling, while the two subclasses supply
 * open and seal for the classic and the 2022 formats. A read waits for readiness, takes datagrams
 * until one passes each check, and hands back its payload with the address it came from. A write
 * seals into a new datagram and sends it to the server.
 */
#include "outbound/ss/packet_conn.hpp"

#include "log/log.hpp"
#include "proto/shadowsocks/udp_packet.hpp"

namespace vexa::outbound::ss {

namespace sspkt = proto::shadowsocks;

namespace {

// DNS queries are padded up to this size, so their length tells less.
constexpr std::size_t kDnsPaddingReach = 900;
constexpr std::uint16_t kDnsPort = 53;

}  // namespace

void drop_datagram(std::string_view why) { log::emit_log(log::LogLevel::Debug, std::string(why)); }

std::optional<Result<std::size_t>> try_read_from_server(net::NetPacketConn& socket, const base::SocketAddr& server,
                                                        base::ByteSpan buf, std::string_view layer) {
  // Loops past strangers' datagrams so that nullopt means the socket is drained and the caller may
  // go back to waiting.
  for (;;) {
    auto got = socket.try_read_from(buf);
    if (!got) return std::nullopt;
    if (!*got) return base::fail(std::move(got->error()));
    // An IPv4 sender may be reported in IPv4-mapped IPv6 form. Unmapping makes it comparable with
    // the server address, which must be held unmapped too.
    const base::SocketAddr from{(*got)->second.ip.unmap(), (*got)->second.port};
    if (from == server) return (*got)->first;
    drop_datagram(std::string(layer) + ": dropped a datagram from " + from.to_string() + ", not the server");
  }
}

std::optional<Result<std::pair<io::Buffer, SocksAddr>>> SsPacketConn::try_read_packet() {
  for (;;) {
    auto datagram = io::Buffer::with_size(kDatagramSize);
    auto got = try_read_from_server(*socket_, server_, datagram.free_bytes(), "ss udp");
    if (!got) return std::nullopt;
    if (!*got) return base::fail(std::move(got->error()));
    // A view of the buffer's still unfilled room: open decrypts in place here, and the buffer's
    // own length is set only afterwards.
    const base::ByteSpan bytes = datagram.free_bytes().first(**got);
    auto opened = open(bytes);
    if (!opened) {
      drop_datagram(opened.error().message());
      continue;
    }
    // Trims the buffer to the payload without copying. With the payload at offset 39 and 100 bytes
    // long, extend(139) covers everything up to its end and advance(39) then drops what precedes
    // it, leaving 100 bytes.
    const auto offset = static_cast<std::size_t>(opened->payload.data() - bytes.data());
    datagram.extend(offset + opened->payload.size());
    datagram.advance(offset);
    return std::pair{std::move(datagram), std::move(opened->source)};
  }
}

io::Task<Result<std::pair<io::Buffer, SocksAddr>>> SsPacketConn::wait_read_packet() {
  for (;;) {
    if (auto ready = co_await wait_packet_readable(); !ready) co_return base::fail(std::move(ready.error()));
    // Readiness does not promise a packet: if what arrived was dropped, this gives nullopt and the
    // loop waits again.
    if (auto got = try_read_packet()) co_return std::move(*got);
  }
}

io::Task<Result<SocksAddr>> SsPacketConn::read_packet(io::Buffer& buf) {
  auto got = co_await wait_read_packet();
  if (!got) co_return base::fail(std::move(got.error()));
  // The packet has already left the socket, so if it does not fit into buf it is lost.
  if (auto copied = buf.write(got->first.data()); !copied) co_return base::fail(std::move(copied.error()));
  co_return std::move(got->second);
}

io::Task<Result<>> SsPacketConn::write_packet(io::Buffer buf, SocksAddr dest) {
  auto datagram = seal(dest, buf.data());
  // Frees the plaintext before the send is awaited. It must follow seal, which reads from it.
  buf = io::Buffer();
  if (!datagram) co_return base::fail(std::move(datagram.error()));
  auto sent = co_await socket_->write_to(*datagram, server_);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return Result<>{};
}

Result<SsPacketConn::Opened> AeadUdpConn::open(base::ByteSpan datagram) {
  auto plain = sspkt::open_udp_packet(*keys_, datagram);
  if (!plain) return base::fail(sspkt::layer_error("ss v1 udp conn", std::move(plain.error())));
  auto source = base::SocksAddr::decode_at(*plain, 0);
  if (!source) return base::fail(std::move(source.error()));
  // The decoder's second value is the length of the address, so the payload is whatever follows
  // it.
  return Opened{std::move(source->first), plain->subspan(source->second)};
}

Result<base::Bytes> AeadUdpConn::seal(const base::SocksAddr& dest, base::ConstByteSpan payload) {
  auto address = dest.to_bytes();
  if (!address) return base::fail(std::move(address.error()));
  std::array<std::uint8_t, sspkt::kMaxSaltLen> salt{};
  // The salt is as long as the key: a 16-byte key uses the first 16 bytes of the array.
  const base::ByteSpan salt_bytes(salt.data(), keys_->key_len());
  rand_->fill_bytes(salt_bytes);
  auto sealed = sspkt::seal_udp_packet(*keys_, salt_bytes, *address, payload);
  if (!sealed) return base::fail(sspkt::layer_error("ss v1 udp conn", std::move(sealed.error())));
  return std::move(*sealed);
}

Result<SsPacketConn::Opened> Ss2022UdpConn::open(base::ByteSpan datagram) {
  auto reply = sspkt::open_udp_2022_reply(keys_, datagram);
  if (!reply) return base::fail(std::move(reply.error()));
  {
    // Only a reply that opened under the keys reaches the tracker. The lock covers its state
    // alone, as several reads may run at once.
    std::lock_guard lock(tracker_mutex_);
    auto fresh = tracker_.check(reply->server_session, reply->packet_id, clock_->unix_time_now(), reply->timestamp);
    if (!fresh) return base::fail(sspkt::layer_error("ss2022 udp conn", std::move(fresh.error())));
  }
  auto body = sspkt::parse_udp_2022_reply_body(reply->body, client_session_);
  if (!body) return base::fail(std::move(body.error()));
  // The payload lies inside `datagram`, which the caller owns.
  const auto at = static_cast<std::size_t>(body->payload.data() - datagram.data());
  return Opened{std::move(body->source), datagram.subspan(at, body->payload.size())};
}

Result<base::Bytes> Ss2022UdpConn::seal(const base::SocksAddr& dest, base::ConstByteSpan payload) {
  // Atomic, so concurrent writers get different ids. An id is spent even if sealing fails later.
  const std::uint64_t id = next_packet_id_.fetch_add(1);
  std::size_t padding = 0;
  // Padding runs from 1 to 900 minus the payload size: a 60-byte query gets 1 to 840 bytes, ending
  // between 61 and 900. The size test also keeps the subtraction from wrapping and the argument of
  // intn above zero.
  if (dest.port == kDnsPort && payload.size() < kDnsPaddingReach)
    padding = static_cast<std::size_t>(rand_->intn(static_cast<std::int64_t>(kDnsPaddingReach - payload.size()))) + 1;
  const auto now = static_cast<std::uint64_t>(clock_->unix_time_now());
  sspkt::Udp2022Nonce nonce{};
  if (sspkt::udp_2022_uses_nonce(keys_.kind)) rand_->fill_bytes(nonce);
  auto address = dest.to_bytes();
  if (!address)
    return base::fail(base::BaseError::message("ss2022 udp conn: SOCKS 地址错误: " + address.error().message()));
  const sspkt::Udp2022Request request{
      .client_session = client_session_, .packet_id = id, .timestamp = now, .padding = padding};
  return sspkt::seal_udp_2022_request(keys_, request, *address, payload, nonce);
}

}  // namespace vexa::outbound::ss
