// The inbound steps of a configuration apply: the users and prefix lists
// every HTTP, SOCKS and mixed listener reads, then the listeners themselves
// (from `listeners:` and the legacy port keys), reconciled with the running
// ones once the tunnel engine is in place.
#pragma once

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "inbound/inbound.hpp"
#include "inbound/listener_config.hpp"
#include "tunnel/engine.hpp"

namespace vexa::hub {

// The listener set of a document, legacy ports included (their problems are
// logged); a refused entry or prefix text fails the apply.
base::Result<std::vector<inbound::ListenerConfig>> plan_listeners(const config::RawConfig& raw);

// Checks the listener entries and replaces the process-wide users, LAN
// and skip-auth lists and the bind address.
base::Result<> apply_inbound_settings(const config::RawConfig& raw);

// Starts, keeps, rebinds and closes listeners and `tunnels` forwards to
// match the document.
base::Result<> apply_listeners(const config::RawConfig& raw, std::shared_ptr<tunnel::TunnelHandler> tunnel,
                               const inbound::ListenDeps& deps);

}  // namespace vexa::hub
