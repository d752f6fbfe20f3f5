#include "cli/main_task.hpp"

#include <utility>

#include "cachefile/cache_file.hpp"
#include "hub/apply_config.hpp"
#include "hub/apply_lock.hpp"
#include "hub/geo_updater.hpp"
#include "hub/reload_guard.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "log/log.hpp"
#include "statistic/tracker.hpp"
#include "tunnel/engine.hpp"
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

namespace {

void log_all(LogLevel level, std::vector<std::string> lines) {
  for (auto& line : lines) log::emit_log(level, std::move(line));
}

// Shutdown: from here on no reload, repair or apply starts; one that is
// running finishes first.
io::Task<> shut_down(const rt::RuntimeServices& services, hub::GeodataBranch& geodata) {
  log::emit_log_str(LogLevel::Info, "vexa shutting down");
  hub::ApplyGuard held = co_await hub::apply_lock().lock();
  hub::mark_shutting_down(held);
  inbound::close_all_listeners();
  inbound::close_all_tunnels();
  // Ends every relayed connection and UDP session while the runtime still
  // runs, so each ends the ordinary way.
  statistic::TrackerManager::global()->close_all();
  geodata.abort();
  // Fake-IP mappings made in the last second are still only in memory.
  if (auto* cache = cachefile::CacheFile::loaded_instance()) co_await cache->flush_async();
}

}  // namespace

io::Task<base::Result<>> run(std::string_view config_text, const rt::RuntimeServices& services,
                             ShutdownSignal shutdown) {
  {
    auto raw = config::unmarshal_raw_config(config_text);
    if (!raw) co_return base::fail(base::BaseError::message("config parse: " + raw.error().message()));

    hub::tun_repair_context().with([](hub::TunRepairState& s) { s.shutting_down = false; });
    {
      hub::ApplyGuard held = co_await hub::apply_lock().lock();
      if (auto applied = co_await hub::apply_config(*raw, services); !applied)
        co_return base::fail(std::move(applied.error()));
    }
    log_all(LogLevel::Warning, unsupported_controller_warnings(*raw));
  }  // the document is applied: what the running configuration needs, it holds
  hub::return_free_heap();

  // Caught before the banner says the process is up, so that a stop request
  // sent by whoever waits for the banner always takes the orderly way out.
  co_await shutdown.arm();
  log_all(LogLevel::Info, banner_lines(inbound::bound_listeners(), inbound::bound_tunnels()));
  // Beside the wait for the stop request: a stop drops it where it stands.
  auto geodata = hub::GeodataBranch::start(services.runtime);

  co_await shutdown.wait();
  co_await shut_down(services, geodata);
  co_return base::Result<>{};
}

}  // namespace vexa::cli
