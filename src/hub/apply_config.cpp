#include "hub/apply_config.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cachefile/cache_store.hpp"
#include "hub/apply_routing.hpp"
#include "hub/apply_listeners.hpp"
#include "inbound/http_forward.hpp"
#include "log/log.hpp"
#include "net/listener.hpp"
#include "statistic/tracker.hpp"

namespace vexa::hub {

std::vector<std::string> legacy_port_warnings(const config::RawConfig& raw) {
  std::vector<std::string> lines;
  const std::pair<const char*, std::int64_t> ports[] = {{"redir-port", raw.redir_port},
                                                        {"tproxy-port", raw.tproxy_port}};
  for (const auto& [key, value] : ports) {
    if (value == 0) continue;
    lines.push_back("legacy top-level `" + std::string(key) + ": " + std::to_string(value) +
                    "` parsed but redir/tproxy inbound is platform-blocked (no syscall leaf; "
                    "[L-M6-REDIR-TPROXY-SYSCALL-DEFERRED] / [L-IIIG-LEGACY-PORTS])");
  }
  return lines;
}

std::optional<std::string_view> sniffing_deprecation_warning(const config::RawSniffer& sniffer) {
  if (!sniffer.sniff.empty() || sniffer.sniffing.empty() || !sniffer.enable) return std::nullopt;
  return "Deprecated: Use Sniff instead";
}

io::Task<base::Result<>> apply_config(const config::RawConfig& raw, const rt::RuntimeServices& services) {
  using log::LogLevel;
  for (auto& line : config::deprecation_warnings(raw)) log::emit_log(LogLevel::Warning, std::move(line));
  // cache.db is read here, on the blocking pool: its first use would
  // otherwise read it on a worker or under the fake-IP pool's lock.
  std::move_only_function<void()> load_cache = [] { (void)cachefile::CacheFile::instance(); };
  co_await services.runtime->spawn_blocking(std::move(load_cache));
  cachefile::set_store_selected_enabled(raw.profile.store_selected);
  auto routing = build_routing(raw, services);
  if (!routing) co_return std::unexpected(std::move(routing.error()));
  if (auto line = sniffing_deprecation_warning(raw.sniffer)) log::emit_log_str(LogLevel::Warning, *line);
  for (auto& line : legacy_port_warnings(raw)) log::emit_log(LogLevel::Warning, std::move(line));
  if (auto r = apply_inbound_settings(raw); !r) co_return r;
  co_await publish_routing(std::move(*routing), raw, services);
  // The engine stays across applies (a later one hands over its matcher), so
  // listeners kept from the last apply already follow the new rules.
  const inbound::ListenDeps deps{std::make_shared<net::DefaultTcpListenFactory>(services.listen_executor),
                                 std::make_shared<net::DefaultUdpListenFactory>(services.listen_executor),
                                 services.runtime, inbound::make_http_forwarder()};
  if (auto r = apply_listeners(raw, tunnel::current_engine(), deps); !r) co_return r;
  statistic::start_traffic_ticker(services.runtime);
  co_return base::Result<>{};
}

void return_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vexa::hub
