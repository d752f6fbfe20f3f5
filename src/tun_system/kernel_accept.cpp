/*
 * Turns connections the kernel has finished accepting into flows that carry their original client
 * and destination. accept() races the listeners against the close waker, and every outcome travels
 * through the stash, from which hand_over() takes it to the NAT table and wraps the stream with a
 * lease on its port. close() sets the flag before it wakes anyone, so a woken accept finds the
 * source closed at the top of its loop.
 */
#include "tun_system/kernel_accept.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tun/failure.hpp"
#include "tun_system/nat_table.hpp"

namespace vexa::tun_system {

NatLease::NatLease(std::shared_ptr<FlowLedger> ledger, std::uint16_t port) : ledger_(std::move(ledger)), port_(port) {
  // Paired with the let_go in the destructor; as the lease cannot be copied, one lease counts as
  // exactly one hold.
  ledger_->hold(port_);
}

NatLease::~NatLease() { ledger_->let_go(port_); }

// The order is spelled out because a derived class's members are destroyed before its base's: left
// to the language, lease_ would go while the inherited inner_ was still open.
KernelAcceptedConn::~KernelAcceptedConn() {
  // The stream first: the flow's mapping is only let go once the
  // connection is gone.
  inner_.reset();
  lease_.reset();
}

KernelAcceptSource::KernelAcceptSource(std::shared_ptr<NatTable> table, std::shared_ptr<FlowLedger> ledger,
                                       std::vector<net::SharedStreamListener> listeners)
    : table_(std::move(table)), ledger_(std::move(ledger)), listeners_(std::move(listeners)) {}

std::size_t KernelAcceptSource::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

namespace {

// One listener's accept whose outcome lands in the stash even when the
// race it runs in has already been decided by another listener.
template <class Stash, class Accepted>
io::Task<void> accept_into_stash(net::SharedStreamListener listener, std::shared_ptr<Stash> stash) {
  // Errors are stashed like connections, so a listener's failure also reaches a caller of
  // accept(). The lock is taken only after the await, so the mutex is never held across a
  // suspension.
  auto result = co_await listener->accept();
  std::lock_guard lock(stash->mutex);
  stash->items.push_back(Accepted{std::move(result)});
}

}  // namespace

io::Task<std::expected<tun::AcceptedFlow, base::BaseError>> KernelAcceptSource::accept() {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) co_return std::unexpected(base::BaseError::closed());
    {
      std::unique_lock lock(stash_->mutex);
      if (!stash_->items.empty()) {
        Accepted accepted = std::move(stash_->items.front());
        stash_->items.pop_front();
        // Unlocked first, so the table's and the ledger's locks are not taken inside the stash's.
        lock.unlock();
        co_return hand_over(std::move(accepted));
      }
    }
    std::vector<net::SharedStreamListener> listeners;
    {
      std::lock_guard lock(mutex_);
      // The copied references keep the listeners alive through the await even when close() empties
      // listeners_ meanwhile.
      listeners = listeners_;
    }
    // Also guards the listeners[0] below, for a close() that ran after the flag was checked.
    if (listeners.empty()) co_return std::unexpected(base::BaseError::closed());
    // Named: co_await temporaries (README).
    auto closing = close_waker_->wait_or_aborted();
    auto first = accept_into_stash<Stash, Accepted>(listeners[0], stash_);
    if (listeners.size() == 1) {
      // The race itself yields nothing: the next turn of the loop finds either the closed flag or
      // a stashed outcome.
      co_await (std::move(closing) || std::move(first));
    } else {
      auto second = accept_into_stash<Stash, Accepted>(listeners[1], stash_);
      co_await (std::move(closing) || std::move(first) || std::move(second));
    }
  }
}

std::expected<tun::AcceptedFlow, base::BaseError> KernelAcceptSource::hand_over(Accepted accepted) {
  if (!accepted.result) return std::unexpected(std::move(accepted.result.error()));
  auto [stream, peer] = std::move(*accepted.result);
  std::optional<NatEntry> entry;
  // The peer's port is the NAT port: a connection from port 10007 is looked up as entry 10007. A
  // closed table counts as having no mapping.
  if (!table_->closed()) entry = table_->touch(peer.port);
  if (!entry) {
    (void)stream->close();
    return std::unexpected(base::message("no NAT mapping for kernel accept peer " + peer.to_string()));
  }
  auto lease = std::make_shared<NatLease>(ledger_, peer.port);
  tun::AcceptedFlow flow{.source = entry->client, .conn = {}, .destination = entry->destination};
  flow.conn = std::make_unique<KernelAcceptedConn>(std::move(stream), std::move(lease));
  return flow;
}

std::optional<base::BaseError> KernelAcceptSource::close() {
  closed_.store(true, std::memory_order_release);
  close_waker_->wake();
  std::vector<net::SharedStreamListener> taken;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock but closed outside it; a second close() finds an empty list and
    // does nothing more.
    taken.swap(listeners_);
  }
  // A listener closes with its last reference; an accept under way holds
  // one only until it notices the close.
  for (const auto& listener : taken) (void)listener->close();
  return std::nullopt;
}

std::expected<net::SharedStreamListener, base::IoError> bind_kernel_listener(const boost::asio::any_io_executor& ex,
                                                                             const base::IpAddr& address) {
  net::DefaultTcpListenFactory factory(ex);
  // Port 0 lets the kernel choose a free port.
  auto listener = factory.listen_tcp(base::SocketAddr{.ip = address, .port = 0});
  if (!listener) {
    const base::IoError cause = tun::io_error_of(listener.error());
    return std::unexpected(base::IoError::with_message(cause.kind(), "bind tun listener: " + cause.message()));
  }
  return std::move(*listener);
}

}  // namespace vexa::tun_system
