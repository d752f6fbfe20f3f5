// TrackerHook: registers every dialled UDP session with the connection
// tracker and hands back the counting packet connection to use instead.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/unix_time.hpp"
#include "constant/metadata.hpp"
#include "outbound/outbound.hpp"
#include "rules/rule_type.hpp"
#include "tunnel/sender.hpp"

namespace vexa::statistic {
class TrackerManager;
}

namespace vexa::tunnel {

class TrackerHook {
 public:
  TrackerHook(std::shared_ptr<statistic::TrackerManager> manager, std::shared_ptr<const base::WallClock> clock)
      : manager_(std::move(manager)), clock_(std::move(clock)) {}

  // The tracked connection: a fresh random id, the metadata with the
  // connection's remote destination, its chains, the rule's type name and
  // payload (both empty without a rule), start time from the clock.
  SharedOutboundPacketConn track_udp(outbound::OutboundPacketConnPtr conn, const constant::Metadata& metadata,
                                     std::optional<rules::RuleType> rule, std::string_view payload) const;

 private:
  std::shared_ptr<statistic::TrackerManager> manager_;
  std::shared_ptr<const base::WallClock> clock_;
};

using TrackerHookPtr = std::shared_ptr<TrackerHook>;

}  // namespace vexa::tunnel
