// The TUN steps of a configuration apply: the `tun` section checked with
// the rest of the document (a refusal there changes nothing), and the
// TUN brought in line with it once the engine and listeners are up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/raw_config.hpp"
#include "dns/resolver.hpp"
#include "hub/tun_context.hpp"
#include "rt/runtime_services.hpp"
#include "tun/start.hpp"

namespace vexa::hub {

struct TunPlan {
  tun::TunSettings settings;
  std::vector<base::SocketAddr> dns_hijack;
  bool enable = false;
};

// `ipv6_in_use`: the document wants IPv6 and the host has it.
base::Result<TunPlan> plan_tun(const config::RawTun& section, bool ipv6_in_use);

// One line when the TUN would capture the daemon's own connections: the
// routes are steered into it and nothing binds the dials elsewhere.
std::optional<std::string> self_capture_warning(const config::RawTun& section);

// The starter for the device and the stacks this build carries. The
// callback runs when the default interfaces change (the DNS clients drop
// their connections bound to the old one).
tun::TunStarterPtr make_tun_starter(const rt::RuntimeServices& services, std::function<void()> on_interface_change);

// Starts, keeps or stops the TUN on the blocking pool. On success, what a
// repair restarts from (none when the plan disables the TUN).
io::Task<std::expected<std::optional<RememberedTun>, base::ErrorPtr>> apply_tun(
    const TunPlan& plan, const rt::RuntimeServices& services, std::shared_ptr<tunnel::TunnelHandler> handler,
    dns::ResolverPtr resolver, outbound::dns::DnsRelayPtr relay);

// The TUN inbound's name in connection records.
inline constexpr std::string_view kTunInboundName = "DEFAULT-TUN";

// Runs the owner's blocking work on the blocking pool and hands its result
// back to the waiting task.
template <class T>
io::Task<T> on_blocking_pool(io::Runtime& runtime, std::function<T()> job) {
  auto out = std::make_shared<std::optional<T>>();
  std::move_only_function<void()> run = [out, job = std::move(job)] { out->emplace(job()); };
  co_await runtime.spawn_blocking(std::move(run));
  co_return std::move(**out);
}

}  // namespace vexa::hub
