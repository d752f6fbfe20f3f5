// One KCP connection's state: the control block, the FEC sides, the packet
// layer and the UDP socket, behind one mutex that the pump and the
// stream's writers share. Nothing here waits: every step runs under the
// lock and the datagrams a step produces leave in one sendmmsg after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/ip.hpp"
#include "kcp/outbox.hpp"
#include "net/udp_conn.hpp"
#include "proto/kcp/control.hpp"
#include "proto/kcp/fec.hpp"
#include "proto/kcp/protection.hpp"

namespace vexa::kcp {

using proto::kcp::KcpError;
using Clock = std::chrono::steady_clock;

// The transport settings an outbound hands over, before any clamp.
struct KcpOptions {
  std::optional<std::string> key = {};
  std::uint32_t mtu = 0;
  std::uint32_t interval = 0;
  std::uint32_t resend = 0;
  std::uint32_t snd_wnd = 0;
  std::uint32_t rcv_wnd = 0;
  std::uint32_t fec_data = 0;
  std::uint32_t fec_parity = 0;
  bool nodelay = false;
  bool nc = false;
};

struct KcpSessionConfig {
  std::optional<Clock::duration> idle_timeout = std::chrono::seconds(60);
  // Without a datagram for this long the pump asks for the peer's window:
  // the answer proves the peer alive and renews the idle clock.
  Clock::duration idle_probe = std::chrono::seconds(15);
  Clock::duration tick = std::chrono::milliseconds(10);
  std::uint32_t mtu = 64;
  std::uint32_t interval = 10;
  std::uint32_t resend = 0;
  std::uint32_t snd_wnd = 16;
  std::uint32_t rcv_wnd = 16;
  bool nodelay = false;
  bool nc = false;
  bool stream = true;
  bool fec = false;
  std::uint32_t data_shards = 0;
  std::uint32_t parity_shards = 0;
  bool flush_after_send = true;
};

// The options with the transport's clamps: mtu at least 64, interval at
// least 10 ms, windows at least 16, FEC only for 1 <= D, 1 <= P, D + P <= 256.
KcpSessionConfig session_config(const KcpOptions& options);

// The low 32 bits of the wall clock in nanoseconds, XOR the process id.
std::uint32_t conversation_id();

class KcpSession {
 public:
  // "invalid kcp data" for an mtu below 64.
  static std::expected<std::shared_ptr<KcpSession>, KcpError> create(
      std::uint32_t conv, std::shared_ptr<net::NetPacketConn> socket,
      std::shared_ptr<proto::kcp::PacketProtection> protection, base::SocketAddr peer, KcpSessionConfig config);

  const KcpSessionConfig& config() const { return config_; }
  const base::SocketAddr& peer() const { return peer_; }
  const std::shared_ptr<net::NetPacketConn>& socket() const { return socket_; }

  // Everything below under lock().
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Each step that can emit datagrams sends them before it returns.
  // Queues all of `data` (at most 255 segments) and flushes when the
  // configuration says so, resending nothing for its timeout: that is the
  // pump's, once it has taken in what waits in the socket.
  std::expected<std::size_t, KcpError> send(base::ConstByteSpan data);
  // One datagram from the peer, opened where it lies: false when it does
  // not open (the idle clock is then left as it was). Nothing is sent: the
  // caller runs update once it has given the session what came in.
  bool input(base::ByteSpan datagram);
  // A flush with the timers, or (for the later parts of a long flush,
  // after the owner took in more) without: at most `new_at_most` segments
  // go out for the first time.
  void update(std::size_t new_at_most = static_cast<std::size_t>(-1));
  void update_without_timeouts(std::size_t new_at_most);
  // Once per tick: FEC shards held too long behind a gap go to the
  // control block.
  void release_held();
  std::optional<std::size_t> recv(base::ByteSpan out) { return control_.recv(out); }
  void request_window() { control_.request_window(); }

  bool closed() const { return closed_; }
  void close() { closed_ = true; }
  Clock::time_point last_receive() const { return last_receive_; }
  proto::kcp::Control& control() { return control_; }

 private:
  class Sink;
  class ToControl;
  KcpSession(std::uint32_t conv, std::shared_ptr<net::NetPacketConn> socket,
             std::shared_ptr<proto::kcp::PacketProtection> protection, base::SocketAddr peer, KcpSessionConfig config,
             std::optional<proto::kcp::FecEncoder> encoder, std::optional<proto::kcp::FecDecoder> decoder);

  void send_out();
  std::uint32_t clock_ms() const;

  std::mutex mutex_;
  KcpSessionConfig config_;
  std::optional<proto::kcp::FecDecoder> decoder_;
  Clock::time_point last_receive_;
  Clock::time_point epoch_;
  base::SocketAddr peer_;
  std::shared_ptr<proto::kcp::PacketProtection> protection_;
  Outbox outbox_;
  std::shared_ptr<net::NetPacketConn> socket_;
  proto::kcp::Control control_;
  bool closed_ = false;
};

}  // namespace vexa::kcp
