/*
 * Passes a dialled connection, moved in, to statistic::track_udp with the hook's own manager and
 * clock; the clock is dereferenced, so it must not be null.
 */
#include "tunnel/udp_tracker_hook.hpp"

#include "statistic/tracker.hpp"

namespace vexa::tunnel {

SharedOutboundPacketConn TrackerHook::track_udp(outbound::OutboundPacketConnPtr conn,
                                                const constant::Metadata& metadata, std::optional<rules::RuleType> rule,
                                                std::string_view payload) const {
  return statistic::track_udp(manager_, std::move(conn), metadata, rule, payload, *clock_);
}

}  // namespace vexa::tunnel
