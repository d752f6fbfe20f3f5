// The native UDP of the ss and ss2022 entries: datagrams sealed one by one
// and sent straight to the server's UDP port. A datagram that is not from
// the server, or that fails to open or a check, is dropped (its reason at
// debug) and the read goes on; socket errors end it. Idle sessions hold no
// buffer: readiness is waited for on the socket, a buffer is taken only
// once a datagram is there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/unix_time.hpp"
#include "net/udp_conn.hpp"
#include "outbound/conn.hpp"
#include "proto/shadowsocks/session_keys.hpp"
#include "proto/shadowsocks/udp_2022.hpp"
#include "rt/rand.hpp"

namespace vexa::outbound::ss {

// A datagram waiting on `socket` read into `buf` when it is from `server`:
// one from elsewhere is dropped (its source at debug, under `layer`) and the
// next one taken. None once the socket has run dry; else the datagram's
// length or the socket's error.
std::optional<Result<std::size_t>> try_read_from_server(net::NetPacketConn& socket, const base::SocketAddr& server,
                                                        base::ByteSpan buf, std::string_view layer);

// A datagram refused after it was read: `why` at debug.
void drop_datagram(std::string_view why);

class SsPacketConn : public io::PacketConn, public PacketReadiness {
 public:
  static constexpr std::size_t kDatagramSize = 16384;

  SsPacketConn(std::shared_ptr<net::NetPacketConn> socket, base::SocketAddr server)
      : socket_(std::move(socket)), server_(server) {}

  io::Task<Result<SocksAddr>> read_packet(io::Buffer& buf) override;
  io::Task<Result<std::pair<io::Buffer, SocksAddr>>> wait_read_packet() override;
  io::Task<Result<>> write_packet(io::Buffer buf, SocksAddr dest) override;

  io::Task<Result<>> wait_packet_readable() override { return socket_->wait_readable(); }
  std::optional<Result<std::pair<io::Buffer, SocksAddr>>> try_read_packet() override;
  void wake_packet_waits() override { socket_->wake_readable_waits(); }

  Result<> close() override { return socket_->close(); }
  std::optional<io::SocketAddr> local_addr() const override { return socket_->local_addr(); }
  std::optional<io::SocketAddr> remote_addr() const override { return socket_->remote_addr(); }
  Result<> set_deadline(io::OptDuration d) override { return socket_->set_deadline(d); }
  Result<> set_read_deadline(io::OptDuration d) override { return socket_->set_read_deadline(d); }
  Result<> set_write_deadline(io::OptDuration d) override { return socket_->set_write_deadline(d); }
  io::CloseWrite* as_close_write() override { return nullptr; }

 protected:
  // A datagram from the server opened in place: the payload's source and
  // the payload inside `datagram`.
  struct Opened {
    SocksAddr source;
    base::ConstByteSpan payload;
  };
  virtual Result<Opened> open(base::ByteSpan datagram) = 0;
  virtual Result<base::Bytes> seal(const base::SocksAddr& dest, base::ConstByteSpan payload) = 0;

 private:
  std::shared_ptr<net::NetPacketConn> socket_;
  base::SocketAddr server_;
};

// The classic AEAD methods: a fresh salt per datagram.
class AeadUdpConn final : public SsPacketConn {
 public:
  AeadUdpConn(std::shared_ptr<net::NetPacketConn> socket, base::SocketAddr server,
              proto::shadowsocks::MethodKeysPtr keys, rt::RuntimeRandPtr rand)
      : SsPacketConn(std::move(socket), server), keys_(std::move(keys)), rand_(std::move(rand)) {}

 private:
  Result<Opened> open(base::ByteSpan datagram) override;
  Result<base::Bytes> seal(const base::SocksAddr& dest, base::ConstByteSpan payload) override;

  proto::shadowsocks::MethodKeysPtr keys_;
  rt::RuntimeRandPtr rand_;
};

// The 2022 methods: one client session per connection, packet ids from 0,
// the server's sessions followed for replays and turnover.
class Ss2022UdpConn final : public SsPacketConn {
 public:
  Ss2022UdpConn(std::shared_ptr<net::NetPacketConn> socket, base::SocketAddr server,
                proto::shadowsocks::Udp2022Keys keys, std::uint64_t client_session, rt::RuntimeRandPtr rand,
                std::shared_ptr<const base::WallClock> clock)
      : SsPacketConn(std::move(socket), server),
        keys_(std::move(keys)),
        client_session_(client_session),
        rand_(std::move(rand)),
        clock_(std::move(clock)) {}

 private:
  Result<Opened> open(base::ByteSpan datagram) override;
  Result<base::Bytes> seal(const base::SocksAddr& dest, base::ConstByteSpan payload) override;

  proto::shadowsocks::Udp2022Keys keys_;
  std::uint64_t client_session_;
  rt::RuntimeRandPtr rand_;
  std::shared_ptr<const base::WallClock> clock_;
  std::atomic<std::uint64_t> next_packet_id_{0};
  std::mutex tracker_mutex_;
  proto::shadowsocks::ServerSessionTracker tracker_;
};

}  // namespace vexa::outbound::ss
