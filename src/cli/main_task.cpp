#include "cli/main_task.hpp"

#include <utility>

#include "cachefile/cache_file.hpp"
#include "controller/server.hpp"
#include "hub/apply_config.hpp"
#include "hub/apply_lock.hpp"
#include "hub/apply_tun.hpp"
#include "hub/build_resolvers.hpp"
#include "hub/geo_updater.hpp"
#include "hub/reload_guard.hpp"
#include "hub/tun_repair.hpp"
#include "hub/running_settings.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "log/log.hpp"
#include "statistic/tracker.hpp"
#include "tunnel/engine.hpp"
#include "tun/services.hpp"
#include "tunnel/udp_nat_table.hpp"

namespace vexa::cli {

using log::LogLevel;

std::vector<std::string> banner_lines(std::span<const BoundListener> listeners,
                                      std::span<const BoundForward> forwards) {
  std::size_t count = 0;
  for (const auto& l : listeners) count += l.addrs.size();
  std::vector<std::string> lines;
  lines.push_back("vexa started: " + std::to_string(count) + " inbound listener address(es) bound");
  for (const auto& l : listeners) {
    for (const auto& a : l.addrs) lines.push_back("  inbound[" + l.name + "] listening at " + a.to_string());
  }
  for (const auto& f : forwards) lines.push_back("  tunnel[" + f.label + "] listening at " + f.addr.to_string());
  return lines;
}

std::vector<std::string> unsupported_controller_warnings(const config::RawConfig& raw) {
  const std::pair<const char*, const std::string*> keys[] = {
      {"external-controller-tls", &raw.external_controller_tls},
      {"external-controller-unix", &raw.external_controller_unix},
      {"external-controller-pipe", &raw.external_controller_pipe},
      {"external-doh-server", &raw.external_doh_server},
      {"external-ui", &raw.external_ui},
  };
  std::vector<std::string> lines;
  for (const auto& [key, value] : keys) {
    if (value->empty()) continue;
    lines.push_back("`" + std::string(key) +
                    "` configured but not yet supported by the REST control plane (slice 1 = http only); "
                    "ignoring [L-REST-TLS-UNIX-PIPE-SILENT-IGNORE]");
  }
  return lines;
}

controller::ControllerSettings controller_settings_of(const config::RawConfig& raw) {
  controller::ControllerSettings s;
  s.listen = raw.external_controller;
  s.secret = raw.secret;
  std::vector<std::string> origins{"*"};
  bool private_network = true;
  if (raw.external_controller_cors) {
    if (raw.external_controller_cors->allow_origins) origins = *raw.external_controller_cors->allow_origins;
    if (raw.external_controller_cors->allow_private_network)
      private_network = *raw.external_controller_cors->allow_private_network;
  }
  s.cors = controller::make_cors_settings(origins, private_network);
  return s;
}

namespace {

io::Task<> watch_stop(ShutdownSignal& signal, std::shared_ptr<std::atomic<bool>> stop) {
  co_await signal.wait();
  *stop = true;
}

io::Task<> close_tun_at_shutdown(const rt::RuntimeServices& services) {
  auto tun = services.tun;
  if (!tun) co_return;
  std::function<std::expected<tun::TunOwnerSnapshot, base::ErrorPtr>()> close = [tun] { return tun->owner.close(); };
  auto closed = co_await hub::on_blocking_pool(*services.runtime, std::move(close));
  if (!closed) log::emit_log(LogLevel::Error, "shutdown: close global tun failed: " + closed.error()->message());
}

void log_all(LogLevel level, std::vector<std::string> lines) {
  for (auto& line : lines) log::emit_log(level, std::move(line));
}

// Shutdown: from here on no reload, repair or apply starts; one that is
// running finishes first.
io::Task<> shut_down(const rt::RuntimeServices& services, hub::GeodataBranch& geodata) {
  log::emit_log_str(LogLevel::Info, "vexa shutting down");
  // No reload starts from here on; streams are cut and plain requests get
  // a moment to finish.
  hub::remove_reload_seam();
  co_await controller::stop_controller();
  hub::ApplyGuard held = co_await hub::apply_lock().lock();
  hub::mark_shutting_down(held);
  inbound::close_all_listeners();
  inbound::close_all_tunnels();
  co_await close_tun_at_shutdown(services);
  // Ends every relayed connection and UDP session while the runtime still
  // runs, so each ends the ordinary way.
  statistic::TrackerManager::global()->close_all();
  // The DNS side stores its pools' state first; the cache file then writes
  // what is still only in memory (fake-IP mappings of the last second).
  hub::shut_down_dns();
  geodata.abort();
  if (auto* cache = cachefile::CacheFile::loaded_instance()) co_await cache->flush_async();
}

}  // namespace

io::Task<base::Result<>> run(std::string config_text, const rt::RuntimeServices& services, ShutdownSignal shutdown) {
  controller::ControllerSettings controller_settings;
  {
    auto raw = config::unmarshal_raw_config(config_text);
    // The decoded record holds copies of what it needs; the text of a big
    // document is as large as the file and would otherwise stay resident
    // for the life of the process.
    std::string().swap(config_text);
    if (!raw) co_return base::fail(base::BaseError::message("config parse: " + raw.error().message()));

    hub::tun_repair_context().with([](hub::TunRepairState& s) { s.shutting_down = false; });
    {
      hub::ApplyGuard held = co_await hub::apply_lock().lock();
      auto applied = co_await hub::apply_config(*raw, services);
      if (!applied) {
        // A TUN that cannot start fails the apply after the listeners are
        // up; they go while the runtime still runs.
        inbound::close_all_listeners();
        inbound::close_all_tunnels();
        co_return base::fail(std::move(applied.error()));
      }
    }
    log_all(LogLevel::Warning, unsupported_controller_warnings(*raw));
    hub::install_reload_seam(hub::ReloadSeam{services, raw->global_client_fingerprint});
    controller_settings = controller_settings_of(*raw);
  }  // the document is applied: what the running configuration needs, it holds
  hub::return_free_heap();

  // Caught before the banner says the process is up, so that a stop request
  // sent by whoever waits for the banner always takes the orderly way out.
  co_await shutdown.arm();
  log_all(LogLevel::Info, banner_lines(inbound::bound_listeners(), inbound::bound_tunnels()));
  controller::RouteContext routes(services);
  routes.listener_port_source = inbound::bound_port;
  co_await controller::start_controller(std::move(controller_settings),
                                        std::make_shared<const controller::RouteContext>(std::move(routes)));
  // Beside the wait for the stop request: a stop drops it where it stands.
  auto geodata = hub::GeodataBranch::start(services.runtime, services.tls_connector);

  // The TUN repair worker watches the TUN until the stop request, which a
  // task beside it waits for. (Each argument is named first: GCC 12
  // mishandles temporaries inside a co_await's operand.)
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto here = co_await boost::asio::this_coro::executor;
  auto stop_watch = services.runtime->spawn_on(here, watch_stop(shutdown, stop));
  auto worker_deps = hub::process_repair_worker_deps(services, [stop] { return stop->load(); });
  auto supervised = co_await hub::tun_repair_worker(std::move(worker_deps), std::nullopt);
  stop_watch.abort();
  co_await shut_down(services, geodata);
  if (!supervised) co_return base::fail(base::message(supervised.error().text()));
  co_return base::Result<>{};
}

}  // namespace vexa::cli
