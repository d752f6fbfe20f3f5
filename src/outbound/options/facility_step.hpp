// A step that needs a facility this build does not carry. It refuses the
// entry with the facility's temporary text, except while a constructor runs
// only to keep its settings (the benchmark's hook): then the step passes
// without the facility, so that every later step still runs and the
// settings come out whole.
#pragma once

#include <optional>

#include "base/error.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/stub.hpp"

namespace vexa::outbound::options {

inline std::optional<base::BaseError> unbuilt_facility(const BuildContext& ctx, Facility facility) {
  if (ctx.keep_unbuilt != nullptr && *ctx.keep_unbuilt) return std::nullopt;
  return not_built_yet(ctx.type_text, facility);
}

}  // namespace vexa::outbound::options
