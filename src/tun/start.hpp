// The TUN start: resolves the tuning profile, opens the device (with
// segmentation offload when asked, falling back to plain packets), and
// hands the device to the builder of the configured stack. Stacks are
// looked up in a table; a stack without a builder (the user-space stack,
// until it exists) is refused before any device is opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/raw_tun.hpp"
#include "tun/handle.hpp"
#include "tun/owner.hpp"
#include "tun/settings.hpp"
#include "tun/tuning.hpp"

namespace vexa::tun {

class TunDevice;  // the opened device (device.hpp)
using TunDevicePtr = std::shared_ptr<TunDevice>;

inline constexpr std::uint32_t kDefaultTunTable = 2022;
inline constexpr std::uint32_t kDefaultTunRulePriority = 9000;
inline constexpr std::uint32_t kOffloadBatchSize = 128;

struct PacketIo {
  bool linux_offload = false;
  std::uint32_t gso_max_size = 0;  // with linux_offload
  std::uint32_t batch_size = 0;    // with linux_offload
  friend bool operator==(const PacketIo&, const PacketIo&) = default;
};

struct ResolvedTunProfile {
  std::uint32_t tcp_recv_window_bytes = 32768;
  std::uint32_t tcp_send_window_bytes = 32768;
  std::optional<std::uint32_t> max_live_flows = 192;  // none: no limit
  std::uint32_t tcp_shards = 4;
  PacketIo packet_io{};
  std::uint32_t linux_table = kDefaultTunTable;
  std::uint32_t linux_rule_priority = kDefaultTunRulePriority;

  // "ResolvedTunProfile { tcp_recv_window_bytes: 32768, ... }"
  std::string debug() const;
  friend bool operator==(const ResolvedTunProfile&, const ResolvedTunProfile&) = default;
};

// `parallelism`: the processors available, 0 when unknown.
ResolvedTunProfile resolve_tun_profile(const TunTuningOverrides& overrides, unsigned parallelism, bool offload,
                                       const TunSettings& settings);

enum class TunStartStage : std::uint8_t { Backend = 0, Device = 1, Route = 2, Netstack = 3 };
std::string_view tun_start_stage_name(TunStartStage stage);

class TunStartError final : public base::ErrorObject {
 public:
  TunStartError(TunStartStage stage, base::ErrorPtr cause) : stage_(stage), cause_(std::move(cause)) {}
  // "TUN {stage} startup failed: {cause}"
  std::string message() const override;
  const base::ErrorObject* source() const override { return cause_.get(); }
  TunStartStage stage() const { return stage_; }

 private:
  TunStartStage stage_;
  base::ErrorPtr cause_;
};

base::ErrorPtr text_error(std::string text);

// What the device open is given.
struct TunDeviceConfig {
  std::string name;
  std::string inet4_address;
  std::string inet6_address;
  std::uint32_t mtu = kDefaultTunMtu;
  std::int32_t fd = 0;
  std::uint32_t gso_max_size = kLinuxGsoLimit;
  bool offload = false;
};

struct OpenedTunDevice {
  TunDevicePtr device;
  std::string name;       // the interface's name as the kernel gave it
  bool vnet_hdr = false;  // the virtio-net header is in force
};

using TunDeviceOpen = std::function<std::expected<OpenedTunDevice, base::ErrorPtr>(const TunDeviceConfig&)>;

// Builds a stack over the open device; its error is returned by the start
// as it is (the builder picks its own stage).
using TunStackBuild = std::function<std::expected<TunHandle, base::ErrorPtr>(const TunSettings&, OpenedTunDevice,
                                                                             const ResolvedTunProfile&)>;

// Once-per-process facts of the TUN start, kept by whoever lives as long
// as the process's TUN (the runtime's services).
struct TunStartMemo {
  TunStartMemo() = default;
  explicit TunStartMemo(EnvLookup env) : tuning(std::move(env)) {}
  TunTuningCache tuning;
  std::atomic<bool> profile_logged{false};
  std::atomic<bool> offload_warned{false};
};

struct TunStartDeps {
  TunDeviceOpen open_device;
  std::map<config::TunStack, TunStackBuild> stacks;
  std::shared_ptr<TunStartMemo> memo = std::make_shared<TunStartMemo>();
  // Whether the runtime runs tasks on several threads; the system stack
  // needs that.
  bool multi_thread_runtime = true;
  unsigned parallelism = 0;
};

class TunStart final : public TunStarter {
 public:
  explicit TunStart(TunStartDeps deps) : deps_(std::move(deps)) {}
  std::expected<TunHandle, base::ErrorPtr> start(const TunSettings& settings) override;

 private:
  std::expected<OpenedTunDevice, base::ErrorPtr> open_device(const TunSettings& settings);
  void warn_offload_once(const std::string& reason);

  TunStartDeps deps_;
};

// One undo step of a start, run newest first when a later step fails;
// failures of the undo steps are logged, never returned.
class TunRollback {
 public:
  using Undo = std::function<std::expected<void, base::ErrorPtr>()>;
  void push(std::string_view stage, Undo undo = {});
  // Runs the undo steps and gives `error` back unchanged.
  base::ErrorPtr run(base::ErrorPtr error);
  void discard() { entries_.clear(); }

 private:
  std::vector<std::pair<std::string_view, Undo>> entries_;
};

}  // namespace vexa::tun
