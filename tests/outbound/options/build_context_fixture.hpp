// A constructor's context for the steps under test: whose type, whether the
// entry was downloaded, and whether the settings are kept (then the steps
// this build lacks pass).
#pragma once

#include <memory>
#include <string_view>

#include "outbound/options/build_context.hpp"

namespace vexa::outbound::options::block_test {

struct Context {
  explicit Context(std::string_view type, bool keep = false, bool downloaded = false)
      : ctx{.type_text = type,
            .dialer = nullptr,
            .deps = deps,
            .global_client_fingerprint = {},
            .downloaded = downloaded,
            .keep_unbuilt = keep ? &keep_hook : nullptr} {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  OutboundDeps deps{.runtime = nullptr, .rand = nullptr, .clock = nullptr};
  KeepUnbuilt keep_hook = [](std::shared_ptr<const void>) {};
  BuildContext ctx;
};

}  // namespace vexa::outbound::options::block_test
