// The main task: parses the configuration, applies it, announces what is
// listening, waits for the stop request and takes the system down in order.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "cli/shutdown_signal.hpp"
#include "config/raw_config.hpp"
#include "controller/server.hpp"
#include "inbound/registry.hpp"
#include "inbound/tunnels.hpp"
#include "io/conn.hpp"
#include "rt/runtime_services.hpp"

namespace vexa::cli {

using BoundListener = inbound::BoundListener;

using BoundForward = inbound::BoundTunnel;

// The start-up banner: the count of bound listener addresses, one line per
// address, then one line per `tunnels` forward (not counted).
std::vector<std::string> banner_lines(std::span<const BoundListener> listeners, std::span<const BoundForward> forwards);

// The controller's address, secret and CORS settings, with the CORS
// defaults (any origin, private-network answers on) for what is absent.
controller::ControllerSettings controller_settings_of(const config::RawConfig& raw);

// One warning per controller key that is set but not served.
std::vector<std::string> unsupported_controller_warnings(const config::RawConfig& raw);

// The error's text is what the process prints after "vexa: ".
io::Task<base::Result<>> run(std::string config_text, const rt::RuntimeServices& services, ShutdownSignal shutdown);

}  // namespace vexa::cli
