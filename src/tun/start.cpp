/*
 * Brings a TUN up in a fixed order: refuse a stack that cannot run, open the device, resolve the
 * profile from what the opened device offers, then pass both to the stack's builder. Failures
 * before the builder come back as a TunStartError naming their stage. The memo in the dependencies
 * supplies the tuning overrides and holds the flags that keep the profile line and the offload
 * warning to one each. TunRollback is a separate helper for undoing steps already taken.
 */
#include "tun/start.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace vexa::tun {

namespace {

std::string optional_u32_debug(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

std::string packet_io_debug(const PacketIo& io) {
  if (!io.linux_offload) return "Plain";
  return "LinuxOffload { gso_max_size: " + std::to_string(io.gso_max_size) +
         ", batch_size: " + std::to_string(io.batch_size) + " }";
}

}  // namespace

std::string ResolvedTunProfile::debug() const {
  return "ResolvedTunProfile { tcp_recv_window_bytes: " + std::to_string(tcp_recv_window_bytes) +
         ", tcp_send_window_bytes: " + std::to_string(tcp_send_window_bytes) +
         ", max_live_flows: " + optional_u32_debug(max_live_flows) + ", tcp_shards: " + std::to_string(tcp_shards) +
         ", packet_io: " + packet_io_debug(packet_io) + ", linux_table: " + std::to_string(linux_table) +
         ", linux_rule_priority: " + std::to_string(linux_rule_priority) + " }";
}

ResolvedTunProfile resolve_tun_profile(const TunTuningOverrides& overrides, unsigned parallelism, bool offload,
                                       const TunSettings& settings) {
  ResolvedTunProfile p;
  p.tcp_recv_window_bytes = overrides.tcp_recv_window_bytes.value_or(32768);
  p.tcp_send_window_bytes = overrides.tcp_send_window_bytes.value_or(32768);
  // Three cases: no override keeps the profile's default of 192, an unlimited one clears the
  // value, and any other sets its own limit.
  if (overrides.max_live_flows) {
    p.max_live_flows = overrides.max_live_flows->unlimited
                           ? std::nullopt
                           : std::optional<std::uint32_t>(overrides.max_live_flows->limit);
  }
  // Without an override the shard count follows the processors within 2 to 4: 1 gives 2, 3 stays
  // 3, 16 gives 4, and an unknown count (0) gives 4.
  p.tcp_shards = overrides.tcp_shards.value_or(parallelism == 0 ? 4u : std::clamp(parallelism, 2u, 4u));
  if (offload) p.packet_io = PacketIo{true, settings.gso_max_size, kOffloadBatchSize};
  p.linux_table = settings.iproute2_table_index == 0 ? kDefaultTunTable : settings.iproute2_table_index;
  p.linux_rule_priority = settings.iproute2_rule_index == 0 ? kDefaultTunRulePriority : settings.iproute2_rule_index;
  return p;
}

std::string_view tun_start_stage_name(TunStartStage stage) {
  // Indexed by the enum's value, so the order here must match TunStartStage.
  static constexpr std::string_view kNames[] = {"Backend", "Device", "Route", "Netstack"};
  return kNames[static_cast<std::size_t>(stage)];
}

std::string TunStartError::message() const {
  return "TUN " + std::string(tun_start_stage_name(stage_)) + " startup failed: " + (cause_ ? cause_->message() : "");
}

base::ErrorPtr text_error(std::string text) { return std::make_shared<const base::TextError>(std::move(text)); }

void TunStart::warn_offload_once(const std::string& reason) {
  // The exchange sets the flag and returns its old value in one step, so of several concurrent
  // callers just one logs.
  if (deps_.memo->offload_warned.exchange(true)) return;
  log::emit_log(log::LogLevel::Warning,
                "[TUN] Linux GSO offload unavailable; falling back to plain packet I/O: " + reason);
}

std::expected<OpenedTunDevice, base::ErrorPtr> TunStart::open_device(const TunSettings& settings) {
  TunDeviceConfig config;
  config.name = settings.device;
  config.inet4_address = settings.inet4_address;
  config.inet6_address = settings.inet6_address;
  // The default is filled in here, so the opener gets 9000 rather than the 0 that stands for it in
  // the settings.
  config.mtu = settings.effective_mtu();
  config.fd = settings.file_descriptor;
  config.gso_max_size = settings.gso_max_size;
  config.offload = settings.gso;
  // An adopted descriptor gets a single attempt, with the offload flag as configured; the plain
  // retry below is for devices opened by name.
  if (settings.file_descriptor > 0 || !settings.gso) return deps_.open_device(config);
  auto offloaded = deps_.open_device(config);
  if (offloaded) {
    // The device is kept even without the header. Its vnet_hdr stays false, so the profile
    // resolves to plain packet I/O.
    if (!offloaded->vnet_hdr) warn_offload_once("device lacks IFF_VNET_HDR");
    return offloaded;
  }
  config.offload = false;
  auto plain = deps_.open_device(config);
  // The warning waits until the plain open has worked. If that fails too, the caller gets the
  // plain open's error and no fallback is announced.
  if (plain) warn_offload_once(offloaded.error()->message());
  return plain;
}

std::expected<TunHandle, base::ErrorPtr> TunStart::start(const TunSettings& settings) {
  const auto stack = deps_.stacks.find(settings.stack);
  // This check precedes the builder lookup's result, so a system stack on a single-threaded
  // runtime reports Backend even when it has no builder either.
  if (settings.stack == config::TunStack::System && !deps_.multi_thread_runtime) {
    return std::unexpected(std::make_shared<const TunStartError>(
        TunStartStage::Backend, text_error("system backend assembly requires a multi-thread asio runtime")));
  }
  const auto& overrides = deps_.memo->tuning.get();
  if (stack == deps_.stacks.end()) {
    return std::unexpected(
        std::make_shared<const TunStartError>(TunStartStage::Netstack, text_error("user-space stack not built yet")));
  }
  auto opened = open_device(settings);
  if (!opened) return std::unexpected(std::make_shared<const TunStartError>(TunStartStage::Device, opened.error()));
  // Has to follow the open: packet I/O depends on the header the device really has, not on the gso
  // setting.
  const auto profile = resolve_tun_profile(overrides, deps_.parallelism, opened->vnet_hdr, settings);
  if (!deps_.memo->profile_logged.exchange(true)) {
    log::emit_log(log::LogLevel::Info, "[TUN] resolved profile: " + profile.debug());
  }
  return stack->second(settings, std::move(*opened), profile);
}

// The stage text is held as a view, so it must outlive the entry; string literals do.
void TunRollback::push(std::string_view stage, Undo undo) { entries_.emplace_back(stage, std::move(undo)); }

base::ErrorPtr TunRollback::run(base::ErrorPtr error) {
  std::vector<std::pair<std::string_view, base::ErrorPtr>> failures;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // A step pushed without an undo holds an empty function, and calling that would throw.
    if (!it->second) continue;
    // A failed undo does not stop the older ones from running; failures are gathered and logged
    // once all steps are through.
    if (auto r = it->second(); !r) failures.emplace_back(it->first, r.error());
  }
  entries_.clear();
  for (const auto& [stage, failure] : failures) {
    log::emit_log(log::LogLevel::Error,
                  "[TUN] rollback " + std::string(stage) + " failed (secondary): " + failure->message());
  }
  return error;
}

}  // namespace vexa::tun
