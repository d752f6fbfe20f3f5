// The configuration apply: turns a parsed document into the running system.
//
// So far it holds the steps whose parts exist: the warnings about deprecated
// keys and about legacy inbound ports this platform does not serve, the
// routing half (apply_routing.hpp) and the inbound listeners and `tunnels`
// forwards (apply_listeners.hpp). The other steps join it with the
// subsystems they build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "io/conn.hpp"
#include "rt/runtime_services.hpp"

namespace vexa::hub {

// Runs under the apply lock, on a thread of the runtime; logs its warnings
// through the log sink. On failure nothing has been published.
io::Task<base::Result<>> apply_config(const config::RawConfig& raw, const rt::RuntimeServices& services);

// Hands the heap that reading and applying a document freed back to the
// system: called once an apply is done (at start-up and after each reload),
// so that a big document's start-up peak does not stay resident.
void return_free_heap();

// The old-style sniffer list in use: `sniffing` set while `sniff` is not,
// with the sniffer enabled.
std::optional<std::string_view> sniffing_deprecation_warning(const config::RawSniffer& sniffer);

// One warning per non-zero `redir-port` / `tproxy-port`: nothing is opened
// for them.
std::vector<std::string> legacy_port_warnings(const config::RawConfig& raw);

}  // namespace vexa::hub
