#include "tunnel/router.hpp"

#include "tunnel/engine.hpp"
#include "tunnel/engine_slots.hpp"

namespace vexa::tunnel {

io::Task<MatchResult> GlobalEngineRouter::match_metadata(constant::Metadata& metadata) {
  std::shared_ptr<RuleMatcherSlot> slot;
  if (EnginePtr engine = current_engine()) slot = engine->matcher_slot();
  if (!slot) {
    co_return base::fail(base::BaseError::message(
        "GlobalEngineRouter: tunnel engine not installed (proxy-routed DNS before apply_config)"));
  }
  // The matcher is taken out of the slot here; the match runs on that
  // snapshot even if a reload replaces it meanwhile.
  RuleMatcherPtr matcher = slot->get();
  co_return co_await matcher->match_metadata(metadata);
}

io::Task<MatchResult> GlobalEngineRouter::match_protected(constant::Metadata& metadata, bool protected_flow) {
  MatchResult result = co_await match_metadata(metadata);
  co_return check_protected_udp_route(std::move(result), metadata, protected_flow);
}

}  // namespace vexa::tunnel
