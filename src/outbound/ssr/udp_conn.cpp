/*
 * Encrypts packets to one server and decrypts its replies, one packet to a datagram. Sending draws
 * an IV, seals under a lock and writes to the socket; receiving alternates a readiness wait with a
 * read that does not wait and that skips datagrams failing to decrypt. Each direction has its own
 * cipher state and lock, so sealing and opening do not block each other.
 */
#include "outbound/ssr/udp_conn.hpp"

#include <array>

#include "outbound/ss/packet_conn.hpp"
#include "proto/ssr/udp_cipher.hpp"

namespace vexa::outbound::ssr {

base::Result<std::unique_ptr<SsrUdpConn>> SsrUdpConn::create(std::shared_ptr<net::NetPacketConn> socket,
                                                             base::SocketAddr server,
                                                             proto::shadowsocks::StreamCipherKind kind, base::Bytes key,
                                                             rt::RuntimeRandPtr rng) {
  if (auto checked = proto::ssr::check_udp_cipher_key(kind, key); !checked)
    return base::fail(std::move(checked.error()));
  return std::make_unique<SsrUdpConn>(std::move(socket), server, kind, std::move(key), std::move(rng));
}

io::Task<base::Result<>> SsrUdpConn::send(base::ConstByteSpan packet) {
  std::array<std::uint8_t, 32> iv_room{};
  const base::ByteSpan iv = base::ByteSpan(iv_room).first(proto::shadowsocks::stream_cipher_iv_len(kind_));
  rng_->fill_bytes(iv);
  // The lambda ends the lock's scope before the co_await below: a std::mutex must be unlocked by
  // the thread that locked it, and a suspended task may resume on another.
  auto datagram = [&] {
    std::lock_guard lock(seal_mutex_);
    return sealer_.seal(iv, packet);
  }();
  if (!datagram) co_return base::fail(std::move(datagram.error()));
  auto sent = co_await socket_->write_to(*datagram, server_);
  if (!sent) co_return base::fail(std::move(sent.error()));
  co_return base::Result<>{};
}

std::optional<base::Result<io::Buffer>> SsrUdpConn::try_receive() {
  for (;;) {
    auto datagram = io::Buffer::with_size(kDatagramSize);
    auto got = ss::try_read_from_server(*socket_, server_, datagram.free_bytes(), "ssr udp");
    if (!got) return std::nullopt;
    if (!*got) return base::fail(std::move(got->error()));
    auto packet = [&] {
      std::lock_guard lock(open_mutex_);
      return opener_.open(datagram.free_bytes().first(**got));
    }();
    if (!packet) {
      ss::drop_datagram(packet.error().message());
      continue;
    }
    // The plaintext is the tail of the received bytes, so the difference in size is the IV: 116
    // bytes received with a 100-byte packet give 16, and the window becomes the last 100 bytes.
    const std::size_t iv_len = **got - packet->size();
    datagram.extend(**got);
    datagram.advance(iv_len);
    return datagram;
  }
}

io::Task<base::Result<io::Buffer>> SsrUdpConn::receive() {
  for (;;) {
    if (auto ready = co_await wait_readable(); !ready) co_return base::fail(std::move(ready.error()));
    // None means the socket ran dry, perhaps after dropped datagrams, so the loop waits again.
    if (auto got = try_receive()) co_return std::move(*got);
  }
}

}  // namespace vexa::outbound::ssr
