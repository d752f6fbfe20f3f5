// The accept side of the system stack: the kernel TCP listeners on the TUN
// interface's own addresses complete the handshakes of the rewritten flows,
// and KernelAcceptSource turns each accepted connection back into the
// client and the destination it addressed, through the NAT port the
// connection comes from.
//
// The accepted connection holds a lease on its mapping; the lease only
// tells the ledger that the mapping is held. The mapping itself goes when
// the ledger says the flow is over (see kernel_accept_ledger.hpp), so that
// what the kernel still sends after the tunnel let go finds its way back.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "io/conn.hpp"
#include "io/waker.hpp"
#include "net/listener.hpp"
#include "tun/source.hpp"
#include "tun_system/kernel_accept_ledger.hpp"

namespace vexa::tun_system {

class NatTable;

// What an accepted connection holds of its flow's mapping.
class NatLease {
 public:
  NatLease(std::shared_ptr<FlowLedger> ledger, std::uint16_t port);
  ~NatLease();
  NatLease(const NatLease&) = delete;
  NatLease& operator=(const NatLease&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::shared_ptr<FlowLedger> ledger_;
  std::uint16_t port_;
};

// The accepted kernel stream with the lease of its flow. Bytes pass
// unchanged, so the relay may splice past it.
class KernelAcceptedConn final : public io::TransparentStreamConn<io::StreamConnPtr> {
 public:
  KernelAcceptedConn(io::StreamConnPtr stream, std::shared_ptr<NatLease> lease)
      : TransparentStreamConn(std::move(stream)), lease_(std::move(lease)) {}
  // The lease goes after the stream is closed.
  ~KernelAcceptedConn() override;
  const NatLease& lease() const { return *lease_; }

 private:
  std::shared_ptr<NatLease> lease_;
};

class KernelAcceptSource final : public tun::TunTcpSource {
 public:
  // `listeners`: the IPv4 one first when there is one.
  KernelAcceptSource(std::shared_ptr<NatTable> table, std::shared_ptr<FlowLedger> ledger,
                     std::vector<net::SharedStreamListener> listeners);

  // The next accepted connection with the client and destination of its
  // mapping. Closed once the source was closed; a listener's error as it
  // is; a peer without mapping is "no NAT mapping for kernel accept peer
  // {peer}" (its connection closed), and the next accept goes on.
  io::Task<std::expected<tun::AcceptedFlow, base::BaseError>> accept() override;
  // Ends pending and later accepts with Closed and lets go of the
  // listeners (each closes with its last reference). Always none.
  std::optional<base::BaseError> close() override;

  std::size_t listener_count() const;

 private:
  struct Accepted {
    base::Result<std::pair<io::StreamConnPtr, base::SocketAddr>> result;
  };
  struct Stash {
    std::mutex mutex;
    std::deque<Accepted> items;
  };
  std::expected<tun::AcceptedFlow, base::BaseError> hand_over(Accepted accepted);

  std::shared_ptr<NatTable> table_;
  std::shared_ptr<FlowLedger> ledger_;
  mutable std::mutex mutex_;
  std::vector<net::SharedStreamListener> listeners_;
  // Connections accepted by an accept that lost the race against another
  // listener's: handed out first by the next accept, so none is dropped.
  std::shared_ptr<Stash> stash_ = std::make_shared<Stash>();
  std::atomic<bool> closed_{false};
  io::WakerPtr close_waker_ = io::make_waker();
};

using KernelAcceptSourcePtr = std::shared_ptr<KernelAcceptSource>;

// Binds a kernel listener for the rewritten flows of one family on
// (`address`, port 0): address reuse, backlog 128, non-blocking, on `ex`.
// "bind tun listener: {}" with the bind error's kind.
std::expected<net::SharedStreamListener, base::IoError> bind_kernel_listener(const boost::asio::any_io_executor& ex,
                                                                             const base::IpAddr& address);

}  // namespace vexa::tun_system
