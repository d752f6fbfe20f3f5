// A proxy provider's parsing as the provider benchmarks run it: one runtime,
// the settings of protocols not built yet kept through the benchmark hook
// (so every entry is counted), payloads parsed as a provider parses them,
// and a file provider over a file of the bench's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "fetch/vehicle.hpp"
#include "group/health_check.hpp"
#include "hub/external_provider.hpp"
#include "hub/provider_payload.hpp"
#include "rt/rand.hpp"
#include "support/test_runtime.hpp"

namespace vexa::bench {

inline base::ConstByteSpan bytes_of(const std::string& s) {
  return base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct ProviderHarness {
  testing::TestRuntime rt{1};
  std::vector<std::shared_ptr<const void>> kept;
  hub::ProviderParseContext ctx;

  explicit ProviderHarness(std::size_t entries) {
    kept.reserve(entries);
    ctx.provider = "sub";
    ctx.deps = hub::OutboundDeps{.runtime = rt.runtime_ptr(),
                                 .rand = std::make_shared<rt::SystemRand>(),
                                 .clock = std::make_shared<base::SystemWallClock>()};
    ctx.options.proxy_registry = [](std::string_view) { return outbound::ProxyPtr(); };
    ctx.options.keep_unbuilt = [this](std::shared_ptr<const void> s) { kept.push_back(std::move(s)); };
  }
  // The payload parser's list; a refusal ends the bench.
  std::vector<group::ProxyPtr> load(const std::string& body) {
    auto r = hub::parse_provider_payload(ctx, bytes_of(body));
    if (!r) {
      std::fprintf(stderr, "bench: payload refused: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }
  // A `file` provider over `path`, not loaded yet.
  base::Result<std::shared_ptr<hub::ExternalProvider>> file_provider(const std::string& path) {
    hub::ExternalProvider::Options options{.name = "sub", .ctx = ctx};
    options.vehicle = std::make_shared<fetch::FileVehicle>(path);
    options.health_check = std::make_shared<group::HealthCheck>(group::HealthCheckOptions{}, rt.runtime_ptr());
    return hub::ExternalProvider::create(std::move(options));
  }
};

}  // namespace vexa::bench
