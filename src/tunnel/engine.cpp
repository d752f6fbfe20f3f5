#include "tunnel/engine.hpp"

#include <mutex>
#include <vector>

#include "base/published.hpp"
#include "statistic/tracker.hpp"
#include "tunnel/engine_slots.hpp"
#include "tunnel/gates.hpp"
#include "tunnel/status_wait.hpp"
#include "tunnel/tcp_path.hpp"
#include "tunnel/udp.hpp"

namespace vexa::tunnel {
namespace {

// Serialises installs: the look at the running engine and the move of its
// slots are one step. Readers never take it.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: the engine lives as long as the process, and its parts
// hold timers and sockets of runtime contexts that are gone by the time
// static objects are destroyed at exit.
base::Published<Engine>& installed_engine() {
  static auto* engine = new base::Published<Engine>;
  return *engine;
}

// Never destroyed either, for the same reason.
std::vector<EnginePtr>& retired_engines() {
  static auto* engines = new std::vector<EnginePtr>;
  return *engines;
}

// A connection the status gate turned away during a publish: it waits for
// the tunnel to serve again, then takes the road every connection takes.
io::Task<> wait_then_serve(io::StreamConnPtr conn, constant::Metadata metadata,
                           std::shared_ptr<const EngineParts> parts, std::shared_ptr<sniffer::TcpSniffHook> sniffer,
                           std::shared_ptr<StatusWait> wait) {
  // Named: co_await temporaries.
  auto admission = wait->admit(metadata);
  const bool admitted = co_await std::move(admission);
  if (!admitted) {
    (void)conn->close();
    co_return;
  }
  co_await tcp_connection_task(std::move(conn), metadata, parts, sniffer);
}

}  // namespace

std::shared_ptr<Engine> Engine::create(EngineOptions options) {
  std::shared_ptr<Engine> engine(new Engine());
  engine->parts_ = std::make_shared<const EngineParts>(EngineParts{
      std::make_shared<RuleMatcherSlot>(std::move(options.matcher)),
      std::make_shared<DnsEnhancerSlot>(std::move(options.dns)),
      std::move(options.hosts),
      std::move(options.runtime),
      std::move(options.rand),
      std::move(options.clock),
      options.tracker ? std::move(options.tracker) : statistic::TrackerManager::global(),
  });
  engine->tcp_sniffer_ = std::move(options.tcp_sniffer);
  engine->status_wait_ = std::make_shared<StatusWait>(options.status_wait_limit);
  engine->udp_ = make_udp_context(*engine->parts_, std::move(options.udp_resolver), std::move(options.udp_sniffer));
  return engine;
}

Engine::~Engine() = default;

void Engine::handle_tcp(io::StreamConnPtr conn, const constant::Metadata& metadata) {
  if (!passes_status_gate(metadata)) {
    parts_->runtime->spawn_detached_here(
        wait_then_serve(std::move(conn), metadata, parts_, tcp_sniffer_, status_wait_));
    return;
  }
  // Detached: nothing keeps a handle on the task, which owns the connection
  // until it ends. On the caller's worker, where the connection's wake-ups
  // arrive: a handshake served on one worker and relayed on another would
  // pay a hop between threads for the hand-off and for every wake-up after.
  parts_->runtime->spawn_detached_here(tcp_connection_task(std::move(conn), metadata, parts_, tcp_sniffer_));
}

void Engine::handle_udp(std::shared_ptr<InboundPacket> packet, const constant::Metadata& metadata) {
  udp_->handle_udp(std::move(packet), metadata);
}

std::shared_ptr<UdpNatTable> Engine::session_table() { return udp_->session_table(); }

void Engine::status_opened() { status_wait_->wake(); }

bool install_engine(EnginePtr engine) {
  std::lock_guard lock(install_mutex());
  const EnginePtr installed = installed_engine().get();
  if (!installed || installed->parts().runtime != engine->parts().runtime) {
    // An engine of another runtime (a process that runs several in turn, as
    // the tests do) is kept, like the last one at exit: its UDP workers may
    // still wait on a runtime that is gone, and closing their queues would
    // post to it.
    if (installed) retired_engines().push_back(installed);
    installed_engine().publish(std::move(engine));
    return true;
  }
  // Only the slots move over; the rest of the new engine is discarded when
  // `engine` goes (after the lock: its parts may take locks of their own).
  installed->dns_slot()->replace(engine->dns_slot()->get());
  installed->matcher_slot()->replace(engine->matcher_slot()->get());
  return false;
}

EnginePtr current_engine() { return installed_engine().get(); }

void set_matcher_mode(RuleMatcherSlot& slot, TunnelMode mode) { slot.get()->set_mode(mode); }

}  // namespace vexa::tunnel
