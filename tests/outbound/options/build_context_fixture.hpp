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

// A certificate pin and a PEM text of the forms the TLS steps take.
inline constexpr std::string_view kPin =
    "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
inline constexpr std::string_view kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

}  // namespace vexa::outbound::options::block_test
