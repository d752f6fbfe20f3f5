/*
 * Starts and stops the accept loops and UDP relays of one configured listener. `listen` collects
 * bound addresses and their running tasks in local lists and swaps them into the members under the
 * mutex once every address has succeeded; a failure rolls the local lists back and leaves the
 * members untouched. `close` takes the members out again, records their task handles in `closed_`
 * and stops them, and `wait_closed` polls those recorded handles.
 */
#include "inbound/inbound.hpp"

#include <thread>

#include "inbound/http_server.hpp"
#include "inbound/socks_server.hpp"
#include "inbound/socks_udp.hpp"
#include "net/accept_loop.hpp"
#include "rt/worker_loops.hpp"

namespace vexa::inbound {

namespace {

// Blocks until every task has ended or `limit` has passed.
bool wait_finished(const std::vector<io::TaskHandle>& tasks, std::chrono::milliseconds limit) {
  // One deadline covers the whole list: with a limit of 1000 ms and ten tasks, the wait is about
  // one second, not ten.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& t : tasks) {
    while (!t.finished()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// How long a listener that failed to bind waits for the sockets it had
// already bound to be released, so that none stays held after the failure.
constexpr std::chrono::milliseconds kRollbackWait{1000};

}  // namespace

ServerInbound::~ServerInbound() { close(); }

// Aborts each task before closing its socket, but does not wait for it to unwind. Both lists are
// emptied here, so a caller that wants to wait must copy the task handles first.
void ServerInbound::stop(std::vector<Bound>& bound, std::vector<BoundUdp>& udp) {
  for (auto& b : bound) {
    for (auto& t : b.tasks) t.abort();
    for (auto& l : b.listeners) (void)l->close();
  }
  for (auto& u : udp) {
    u.task.abort();
    (void)u.socket->close();
  }
  bound.clear();
  udp.clear();
}

Result<> ServerInbound::listen(std::shared_ptr<tunnel::TunnelHandler> tunnel) {
  const auto own = listener_modifiers(config_.name, config_.rule, config_.proxy);
  const auto store = access::listener_authenticator_store(config_.users);
  const char* fallback = config_.kind == ServerKind::Http    ? "DEFAULT-HTTP"
                         : config_.kind == ServerKind::Socks ? "DEFAULT-SOCKS"
                                                             : "DEFAULT-MIXED";
  auto [modifiers, gate] = build_metadata_modifiers(own, fallback, store);
  auto context = std::make_shared<const ServeContext>(
      ServeContext{deps_.runtime, tunnel, modifiers, config_.kind == ServerKind::Socks ? nullptr : deps_.forwarder,
                   deps_.handshake_timeout, deps_.head_bytes});

  // Every worker accepts on each address and serves the connections it
  // took, so that none waits for one busy accepting worker.
  const auto loops = rt::worker_loops(deps_.runtime);
  std::vector<Bound> bound;
  std::vector<BoundUdp> udp;
  const bool with_udp = config_.kind != ServerKind::Http && config_.udp;
  for (const auto& addr : config_.addresses) {
    auto pair = bind_pair(addr, loops, with_udp);
    if (!pair) {
      // Earlier addresses already have running accept loops, so their tasks must end too. The
      // failing address needs nothing here: bind_pair closed what it had opened.
      roll_back(bound, udp);
      return base::fail(pair.error());
    }
    auto& [listeners, socket] = *pair;
    std::shared_ptr<const net::ConnectionHandler> handler;
    std::shared_ptr<UdpAssociations> associations;
    if (config_.kind == ServerKind::Http) {
      handler = std::make_shared<const net::ConnectionHandler>(
          http_connection_handler(std::make_shared<const HttpListenerState>(HttpListenerState{context, store, gate})));
    } else {
      // Made anew for each address and shared by its TCP handler and its UDP relay, so the two see
      // the same associations.
      associations = std::make_shared<UdpAssociations>();
      handler = std::make_shared<const net::ConnectionHandler>(
          socks_connection_handler(std::make_shared<const SocksListenerState>(
              SocksListenerState{context, store, gate, config_.kind == ServerKind::Mixed, config_.udp, associations})));
    }
    Bound b;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      auto task = net::accept_loop(listeners[i], handler, deps_.runtime);
      // Listener i runs on loop i: with 4 loops, listeners 0 to 3 go to loops 0 to 3. A listener
      // beyond the last loop is left to the runtime to place.
      b.tasks.push_back(i < loops.size() ? deps_.runtime->spawn_on(loops[i], std::move(task))
                                         : deps_.runtime->spawn(std::move(task)));
    }
    b.listeners = std::move(listeners);
    bound.push_back(std::move(b));
    // The relay gets `own`, not `modifiers`, so the default name is not passed to it.
    if (socket) udp.push_back({deps_.runtime->spawn(socks_udp_relay(socket, own, tunnel, associations)), socket});
  }
  std::vector<base::SocketAddr> bound_addrs;
  for (const auto& b : bound)
    if (auto a = b.listeners.front()->local_addr()) bound_addrs.push_back(*a);
  auto listed = deps_.own_listeners ? deps_.own_listeners->add(std::move(bound_addrs)) : nullptr;
  // Declared outside the lock's scope, so the replaced lists are destroyed after the mutex is
  // released.
  std::vector<Bound> old_bound;
  std::vector<BoundUdp> old_udp;
  {
    std::lock_guard lock(mutex_);
    old_bound = std::exchange(bound_, std::move(bound));
    old_udp = std::exchange(udp_, std::move(udp));
    listed_ = std::move(listed);
  }
  return {};
}

void ServerInbound::close() {
  std::vector<Bound> bound;
  std::vector<BoundUdp> udp;
  {
    std::lock_guard lock(mutex_);
    bound = std::exchange(bound_, {});
    udp = std::exchange(udp_, {});
    listed_.reset();
    // Recorded under the same lock that takes the lists, and before stop() empties them. Handles
    // are appended, so wait_closed also covers earlier calls.
    for (const auto& b : bound) closed_.insert(closed_.end(), b.tasks.begin(), b.tasks.end());
    for (const auto& u : udp) closed_.push_back(u.task);
  }
  stop(bound, udp);
}

// Copies the handles and polls without the mutex, so a long wait does not block close() or
// addresses(). Tasks not yet passed to close() are not waited for.
bool ServerInbound::wait_closed(std::chrono::milliseconds limit) const {
  std::vector<io::TaskHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = closed_;
  }
  return wait_finished(tasks, limit);
}

Result<ServerInbound::BoundPair> ServerInbound::bind_pair(const base::SocketAddr& addr,
                                                          const std::vector<boost::asio::any_io_executor>& loops,
                                                          bool with_udp) const {
  // The UDP side shares the port the TCP side got. Port 0 lets the kernel
  // pick the TCP one, and that port may already be someone's UDP port: then
  // another is picked, a few times, before the failure is reported.
  constexpr int kPickedPortTries = 8;
  for (int attempt = 1;; ++attempt) {
    auto listeners = deps_.tcp->listen_tcp_shared(addr, loops);
    if (!listeners) return base::fail(listeners.error());
    if (!with_udp) return BoundPair{std::move(*listeners), nullptr};
    auto udp_addr = addr;
    udp_addr.port = listeners->front()->local_addr().value_or(addr).port;
    auto socket = deps_.udp->listen_udp(udp_addr);
    if (socket) return BoundPair{std::move(*listeners), std::move(*socket)};
    for (auto& l : *listeners) (void)l->close();
    // A fixed port gets one try, since a retry would ask for the same port. Port 0 gets up to
    // eight, each with newly bound TCP listeners, and the last UDP error is returned.
    if (addr.port != 0 || attempt == kPickedPortTries) return base::fail(socket.error());
  }
}

void ServerInbound::roll_back(std::vector<Bound>& bound, std::vector<BoundUdp>& udp) {
  // Copied before stop() clears the lists. The wait blocks the calling thread for at most
  // kRollbackWait, and its outcome does not change the error that listen returns.
  std::vector<io::TaskHandle> tasks;
  for (const auto& b : bound) tasks.insert(tasks.end(), b.tasks.begin(), b.tasks.end());
  for (const auto& u : udp) tasks.push_back(u.task);
  stop(bound, udp);
  (void)wait_finished(tasks, kRollbackWait);
}

std::vector<base::SocketAddr> ServerInbound::addresses() const {
  std::lock_guard lock(mutex_);
  std::vector<base::SocketAddr> out;
  // front() relies on every bound address having at least one listener.
  for (const auto& b : bound_)
    if (auto a = b.listeners.front()->local_addr()) out.push_back(*a);
  return out;
}

}  // namespace vexa::inbound
