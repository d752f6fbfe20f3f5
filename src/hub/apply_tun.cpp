/*
 * Checks the document's TUN section and brings the running TUN in line with it. plan_tun only
 * turns the section into a TunPlan, while apply_tun combines the plan with a starter, the tunnel
 * handler and the DNS relay, and runs the owner's start on the blocking pool so that the awaiting
 * task's thread stays free. The same bundle is handed back as a RememberedTun, from which the TUN
 * can be started again.
 */
#include "hub/apply_tun.hpp"

#include <thread>

#include "log/log.hpp"
#include "rt/worker_loops.hpp"
#include "tun/device.hpp"
#include "tun/services.hpp"
#include "tun_system/assemble_stack.hpp"

namespace vexa::hub {

base::Result<TunPlan> plan_tun(const config::RawTun& section, bool ipv6_in_use) {
  auto settings = tun::build_tun_settings(section, ipv6_in_use);
  if (!settings) return base::fail(std::move(settings.error()));
  return TunPlan{std::move(*settings), tun::parse_dns_hijack(section.dns_hijack), section.enable};
}

std::optional<std::string> self_capture_warning(const config::RawTun& section) {
  // This document form has no interface-name or routing-mark to bind the
  // dials with, so only the detected default interface keeps them out.
  if (!section.enable || !section.auto_route || section.auto_detect_interface) return std::nullopt;
  return "[TUN] auto-route is on without auto-detect-interface, interface-name or routing-mark: vexa's own "
         "connections will be routed into its TUN";
}

tun::TunStarterPtr make_tun_starter(const rt::RuntimeServices& services, std::function<void()> on_interface_change) {
  const auto executor = services.listen_executor;
  tun::TunStartDeps deps;
  deps.open_device = tun::tun_device_opener(executor);
  tun_system::SystemStackDeps system;
  // A bare pointer, so the runtime has to outlive the stack builder that keeps it.
  system.runtime = services.runtime.get();
  system.listener_loop = [executor] { return executor; };
  system.worker_loops = rt::worker_loops(services.runtime);
  if (on_interface_change) {
    // The callback's two interface arguments are dropped, since the reset acts the same whatever
    // changed. Without a callback the hook stays unset.
    system.on_interface_change = [reset = std::move(on_interface_change)](const route::AutoDetectInterfaces&,
                                                                          const route::AutoDetectInterfaces&) {
      reset();
    };
  }
  deps.stacks[config::TunStack::System] = tun_system::system_stack_build(std::move(system));
  // Reads through services.tun without a check, so callers must have made sure it is set, as
  // apply_tun does at its top.
  deps.memo = services.tun->memo;
  deps.multi_thread_runtime = services.runtime->is_multi_thread();
  deps.parallelism = std::thread::hardware_concurrency();
  return std::make_shared<tun::TunStart>(std::move(deps));
}

io::Task<std::expected<std::optional<RememberedTun>, base::ErrorPtr>> apply_tun(
    const TunPlan& plan, const rt::RuntimeServices& services, std::shared_ptr<tunnel::TunnelHandler> handler,
    dns::ResolverPtr resolver, outbound::dns::DnsRelayPtr relay) {
  using Outcome = std::expected<std::optional<RememberedTun>, base::ErrorPtr>;
  if (!services.tun) {
    // Without TUN services a disabled plan is already satisfied and succeeds with nothing to
    // remember; only an enabled plan is an error.
    if (!plan.enable) co_return Outcome{std::nullopt};
    co_return std::unexpected(tun::text_error("TUN is not available in this process"));
  }
  std::function<void()> reset_dns = [resolver] {
    if (resolver) resolver->reset_connections();
  };
  RememberedTun remembered;
  remembered.settings.start = plan.settings;
  remembered.settings.dns_hijack = plan.dns_hijack;
  remembered.settings.modifiers = inbound::listener_modifiers(std::string(kTunInboundName), "", "");
  remembered.settings.enable = plan.enable;
  remembered.start = tun::TunStartContext{make_tun_starter(services, std::move(reset_dns)), std::move(handler),
                                          services.runtime, std::move(relay)};
  auto tun_services = services.tun;
  // The job takes its own copy of the bundle, because the original is still needed after the wait
  // as the result.
  std::function<std::expected<void, base::ErrorPtr>()> job = [tun_services, remembered] {
    return tun_services->owner.start(remembered.settings, remembered.start, false);
  };
  // A disabled plan goes through the same call with enable false, which is how a TUN that is up
  // gets stopped. The plan is read again afterwards, so the caller must keep it alive across the
  // wait.
  auto started = co_await on_blocking_pool(*services.runtime, std::move(job));
  if (!started) co_return std::unexpected(std::move(started.error()));
  if (!plan.enable) co_return Outcome{std::nullopt};
  co_return Outcome{std::move(remembered)};
}

}  // namespace vexa::hub
