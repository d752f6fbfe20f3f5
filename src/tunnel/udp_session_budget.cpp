/*
 * Counts live UDP sessions under one mutex and hands each admitted one a permit. try_open checks
 * both caps and raises both counts in one locked step; the permit's destructor, or an earlier
 * give_back, leads to release, which lowers the same counts. A refusal changes no count and may
 * log a warning.
 */
#include "tunnel/udp_session_budget.hpp"

#include <algorithm>
#include <utility>

#include "base/socket_hook.hpp"
#include "log/log.hpp"

namespace vexa::tunnel {

UdpSessionCaps udp_session_caps_for(std::optional<std::int64_t> descriptor_budget) {
  std::size_t total = kUdpSessionsWithoutBudget;
  if (descriptor_budget) {
    // A budget of 1024 gives 256 sessions, 3 divides to 0 and is raised to 1, and 100000 gives
    // 25000, cut to 16384. Clamping before the cast keeps a negative budget from wrapping to a
    // huge size.
    const std::int64_t share = std::max<std::int64_t>(*descriptor_budget / kUdpSessionShareOfDescriptors, 1);
    total = static_cast<std::size_t>(std::min<std::int64_t>(share, static_cast<std::int64_t>(kUdpSessionCeiling)));
  }
  // With a total of 1 the half rounds to 0, which would refuse every source.
  return {total, std::max<std::size_t>(total / kUdpSessionShareOfOneSource, 1)};
}

UdpSessionCaps default_udp_session_caps() { return udp_session_caps_for(base::socket_hook::descriptor_budget()); }

void UdpSessionBudget::Permit::give_back() {
  // The exchange leaves budget_ null, so the destructor cannot release a second time, and the
  // local pointer keeps the budget alive through release.
  if (auto budget = std::exchange(budget_, nullptr)) budget->release(source_);
}

std::optional<UdpSessionBudget::Permit> UdpSessionBudget::try_open(const base::IpAddr& source) {
  std::string key = source.to_string();
  std::size_t live = 0;
  std::size_t from_source = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = per_source_.find(key);
    from_source = it == per_source_.end() ? 0 : it->second;
    if (live_ < caps_.total && from_source < caps_.per_source) {
      ++live_;
      if (it == per_source_.end()) {
        // The key is moved only on this path, which returns at once, so the warning below can
        // still print it.
        per_source_.emplace(std::move(key), 1);
      } else {
        ++it->second;
      }
      return Permit(shared_from_this(), source);
    }
    live = live_;
    if (!warning_due()) return std::nullopt;
  }
  // Logged outside the lock: the log's subscribers take locks of their own.
  log::emit_log(log::LogLevel::Warning, "UDP session limit reached (" + std::to_string(live) + " of " +
                                            std::to_string(caps_.total) + " live, " + std::to_string(from_source) +
                                            " of " + std::to_string(caps_.per_source) + " from " + key +
                                            "): datagrams that would open new sessions are dropped");
  return std::nullopt;
}

std::size_t UdpSessionBudget::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void UdpSessionBudget::release(const base::IpAddr& source) {
  const std::string key = source.to_string();
  std::lock_guard lock(mutex_);
  --live_;
  auto it = per_source_.find(key);
  // Erasing at zero limits the map to sources with live sessions.
  if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
}

bool UdpSessionBudget::warning_due() {
  const io::Duration now = io::monotonic_since_start();
  // Suppressed refusals leave last_warning_ alone: refusals at 0, 30 and 61 seconds warn at 0 and
  // 61.
  if (last_warning_ && now - *last_warning_ < kUdpSessionWarningInterval) return false;
  last_warning_ = now;
  return true;
}

}  // namespace vexa::tunnel
