// The far ends a KCP client is tested against: a server built from the
// same session code (its conversation id taken from the first datagram),
// and a seeded UDP relay that drops, duplicates and reorders on the way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "base/wire.hpp"
#include "kcp/session.hpp"
#include "kcp/stream.hpp"
#include "net/udp_conn.hpp"
#include "proto/kcp/protection.hpp"

namespace vexa::testing {

namespace asio = boost::asio;

// A KCP server for one client, on 127.0.0.1 unless told another address
// and port.
class KcpTestServer {
 public:
  explicit KcpTestServer(const asio::any_io_executor& ex,
                         const asio::ip::udp::endpoint& bind = {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::ip::udp::socket socket(ex, bind);
    port_ = socket.local_endpoint().port();
    kcp::set_socket_buffers(socket.native_handle());
    socket_ = net::RuntimeUdpConn::create(std::move(socket));
  }
  std::uint16_t port() const { return port_; }
  base::SocketAddr address() const { return {base::IpAddr::v4(127, 0, 0, 1), port_}; }

  // Waits for the client's first datagram and serves the session it opens.
  io::Task<std::unique_ptr<kcp::KcpStream>> accept(kcp::KcpOptions options,
                                                   std::optional<kcp::KcpSessionConfig> config = std::nullopt) {
    base::Bytes buf(65536);
    for (;;) {
      auto got = co_await socket_->read_from(buf);
      if (!got || got->first < 4) continue;
      const auto [size, from] = *got;
      const std::uint32_t conv = base::wire::load_be32(buf);
      auto protection = options.key && !options.key->empty() ? proto::kcp::PacketProtection::keyed(*options.key)
                                                             : proto::kcp::PacketProtection::plain();
      auto session =
          kcp::KcpSession::create(conv, socket_, protection, from, config.value_or(kcp::session_config(options)));
      if (!session) continue;
      {
        auto lock = (*session)->lock();
        (*session)->input(base::ByteSpan(buf).first(size));
        (*session)->update();
      }
      co_return kcp::KcpStream::start(co_await asio::this_coro::executor, std::move(*session));
    }
  }

 private:
  std::shared_ptr<net::NetPacketConn> socket_;
  std::uint16_t port_ = 0;
};

// Relays datagrams between one client (the first source it hears) and a
// server port, with seeded faults in each direction.
class LossyUdpRelay {
 public:
  struct Faults {
    int drop_percent = 0;
    int dup_percent = 0;
    int reorder_percent = 0;
    // When set: datagrams are taken in runs of `group`, and at most
    // `group_drops` of each run are dropped, for the first `group_until`.
    std::size_t group = 0;
    std::size_t group_drops = 0;
    std::size_t group_until = 0;
  };

  LossyUdpRelay(std::uint16_t server_port, Faults upstream, Faults downstream, unsigned seed)
      : up_(upstream), down_(downstream), rng_(seed) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    server_ = sa;
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyUdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t dropped_upstream() const { return up_count_.dropped; }
  std::uint64_t dropped_downstream() const { return down_count_.dropped; }

 private:
  struct Held {
    std::vector<char> bytes;
    bool valid = false;
  };

  void send(const sockaddr_in& to, const char* p, std::size_t n) {
    ::sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // What one direction has relayed and dropped.
  struct Count {
    std::atomic<std::uint64_t> relayed{0};
    std::atomic<std::uint64_t> dropped{0};
    std::size_t run_drops = 0;
  };

  bool drop(const Faults& f, Count& c) {
    std::uniform_int_distribution<int> pct(0, 99);
    const std::size_t index = c.relayed++;
    bool dropped = false;
    if (f.group != 0) {
      if (index % f.group == 0) c.run_drops = 0;
      dropped = index < f.group_until && c.run_drops < f.group_drops && pct(rng_) < f.drop_percent;
      if (dropped) ++c.run_drops;
    } else {
      dropped = pct(rng_) < f.drop_percent;
    }
    if (dropped) ++c.dropped;
    return dropped;
  }

  void forward(const Faults& f, Count& c, Held& held, const sockaddr_in& to, const char* p, std::size_t n) {
    std::uniform_int_distribution<int> pct(0, 99);
    if (drop(f, c)) return;
    if (pct(rng_) < f.dup_percent) send(to, p, n);
    if (!held.valid && pct(rng_) < f.reorder_percent) {
      held.bytes.assign(p, p + n);
      held.valid = true;
      return;
    }
    send(to, p, n);
    if (held.valid) {
      send(to, held.bytes.data(), held.bytes.size());
      held.valid = false;
    }
  }

  void run() {
    std::vector<char> buf(65536);
    std::optional<sockaddr_in> client;
    Held up_held, down_held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        // Nothing else came: what was held back goes now.
        if (up_held.valid) send(server_, up_held.bytes.data(), up_held.bytes.size());
        if (down_held.valid && client) send(*client, down_held.bytes.data(), down_held.bytes.size());
        up_held.valid = down_held.valid = false;
        continue;
      }
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const auto r = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (r < 0) continue;
      const bool from_server = from.sin_port == server_.sin_port && from.sin_addr.s_addr == server_.sin_addr.s_addr;
      if (from_server) {
        if (client) forward(down_, down_count_, down_held, *client, buf.data(), static_cast<std::size_t>(r));
      } else {
        if (!client) client = from;
        forward(up_, up_count_, up_held, server_, buf.data(), static_cast<std::size_t>(r));
      }
    }
  }

  Faults up_, down_;
  std::mt19937 rng_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  std::atomic<bool> stop_{false};
  Count up_count_, down_count_;
  std::thread thread_;
};

}  // namespace vexa::testing
