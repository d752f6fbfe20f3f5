// The datagram cipher of a ShadowsocksR UDP session over one socket to the
// server: every packet goes out as its own datagram under a fresh IV. The
// protocol plugin's packet layer sits on it and adds the address and any
// framing. A datagram that is not from the server or fails a check is
// dropped (its text at debug) and the read goes on: a session would end on
// a read error. Idle sessions hold no buffer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "io/conn.hpp"
#include "net/udp_conn.hpp"
#include "proto/shadowsocks/cipher_kind.hpp"
#include "proto/ssr/udp_cipher.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::ssr {

class SsrUdpConn final : public io::ConnBase {
 public:
  // Datagrams are read whole into buffers of this size.
  static constexpr std::size_t kDatagramSize = 16384;

  // A key of another length than the kind's is refused here ("ssr udp
  // cipher conn: 子密钥长度错误: ..."), since every datagram would fail it.
  static base::Result<std::unique_ptr<SsrUdpConn>> create(std::shared_ptr<net::NetPacketConn> socket,
                                                          base::SocketAddr server,
                                                          proto::shadowsocks::StreamCipherKind kind, base::Bytes key,
                                                          rt::RuntimeRandPtr rng);

  // One datagram to the server: a fresh IV, then `packet` encrypted.
  io::Task<base::Result<>> send(base::ConstByteSpan packet);
  // The next packet from the server, decrypted: the data window of a
  // pooled buffer.
  io::Task<base::Result<io::Buffer>> receive();

  // The pieces of receive() for a layer that waits on readiness itself:
  // the socket's wait, then a packet if one is there (none when the socket
  // has run dry), and the wake-up of every wait.
  io::Task<base::Result<>> wait_readable() { return socket_->wait_readable(); }
  std::optional<base::Result<io::Buffer>> try_receive();
  void wake_readable_waits() { socket_->wake_readable_waits(); }

  base::Result<> close() override { return socket_->close(); }
  std::optional<io::SocketAddr> local_addr() const override { return socket_->local_addr(); }
  std::optional<io::SocketAddr> remote_addr() const override { return socket_->remote_addr(); }
  base::Result<> set_deadline(io::OptDuration d) override { return socket_->set_deadline(d); }
  base::Result<> set_read_deadline(io::OptDuration d) override { return socket_->set_read_deadline(d); }
  base::Result<> set_write_deadline(io::OptDuration d) override { return socket_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return nullptr; }

  SsrUdpConn(std::shared_ptr<net::NetPacketConn> socket, base::SocketAddr server,
             proto::shadowsocks::StreamCipherKind kind, base::Bytes key, rt::RuntimeRandPtr rng)
      : socket_(std::move(socket)),
        server_(server),
        kind_(kind),
        rng_(std::move(rng)),
        sealer_(kind, key, false),
        opener_(kind, key, true) {}

 private:
  std::shared_ptr<net::NetPacketConn> socket_;
  base::SocketAddr server_;
  proto::shadowsocks::StreamCipherKind kind_;
  rt::RuntimeRandPtr rng_;
  // Each direction's cipher state, kept across datagrams; a lock each, held
  // while one datagram is sealed or opened, as sends may come from more
  // than one task.
  std::mutex seal_mutex_;
  proto::ssr::UdpDatagramCipher sealer_;
  std::mutex open_mutex_;
  proto::ssr::UdpDatagramCipher opener_;
};

}  // namespace vexa::outbound::ssr
