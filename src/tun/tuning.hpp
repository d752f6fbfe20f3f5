// The environment's tuning of the TUN stacks, and the list of DNS
// addresses the TUN answers itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"

namespace vexa::tun {

// A flow limit the environment asked for: absent, "no limit", or a count.
struct FlowLimitOverride {
  bool unlimited = false;
  std::uint32_t limit = 0;  // >= 1 when not unlimited
  friend bool operator==(const FlowLimitOverride&, const FlowLimitOverride&) = default;
};

struct TunTuningOverrides {
  std::optional<std::uint32_t> tcp_recv_window_bytes;
  std::optional<std::uint32_t> tcp_send_window_bytes;
  std::optional<FlowLimitOverride> max_live_flows;
  std::optional<std::uint32_t> tcp_shards;
};

// Reads one variable's raw value; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

// Reads the four variables; each invalid one is logged at warning level
// and left unset.
TunTuningOverrides read_tun_tuning(const EnvLookup& env);

// The environment is read once for the life of the owner of this cache
// (the process's TUN services), by the first start that asks.
class TunTuningCache {
 public:
  explicit TunTuningCache(EnvLookup env = process_environment()) : env_(std::move(env)) {}
  const TunTuningOverrides& get();

 private:
  EnvLookup env_;
  std::once_flag once_;
  TunTuningOverrides values_;
};

// `dns-hijack` entries as socket addresses, in order: a scheme prefix
// ("udp://", "tcp://", anything before "://") is dropped, "any" stands for
// 0.0.0.0, entries without a numeric address and port are skipped.
std::vector<base::SocketAddr> parse_dns_hijack(const std::vector<std::string>& entries);

}  // namespace vexa::tun
