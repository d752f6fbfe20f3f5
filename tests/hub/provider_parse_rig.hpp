// What the provider tests parse entries with: a runtime, the services and
// options of one parse, and a result read back as the names it built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub/parse_proxy.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::hub {

struct ProviderParseRig {
  vexa::testing::TestRuntime t{1};
  OutboundDeps deps{.runtime = t.runtime_ptr(),
                    .rand = std::make_shared<rt::SystemRand>(),
                    .clock = std::make_shared<base::SystemWallClock>()};
  ParseProxyOptions options{.proxy_registry = [](std::string_view) { return outbound::ProxyPtr(); }};
};

// The names built, joined by ",", or the refusal.
inline std::string names_or_refusal(const base::Result<std::vector<outbound::ProxyPtr>>& built) {
  if (!built) return built.error().message();
  std::string out;
  for (const auto& p : *built) out += (out.empty() ? "" : ",") + p->name();
  return out;
}

}  // namespace vexa::hub
