// One entry of a protocol not built yet, written in YAML, and what becomes
// of it: through the dispatch, the settings its constructor would hand the
// outbound (the benchmark's keeping hook) or the text a user reads after
// "proxy 0: "; through the constructor's preparation alone, the settings
// with the warnings it gave on the way.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "hub/parse_proxy.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/tls_options.hpp"

namespace vexa::outbound::testing {

inline config::Node entry_node(std::string_view yaml) {
  auto doc = config::load_yaml(yaml);
  EXPECT_TRUE(doc.has_value()) << yaml;
  return doc ? *doc : config::Node();
}

// "built" when the entry gives an outbound, else its refusal.
inline std::string dispatch_outcome(std::string_view entry, const hub::ParseProxyOptions& options = {}) {
  const options::OutboundDeps deps;
  const auto built = hub::parse_proxy(entry_node(entry), options, deps);
  return built ? std::string("built") : built.error().message();
}

template <class Settings>
std::expected<Settings, std::string> kept_settings(std::string_view entry, hub::ParseProxyOptions options = {}) {
  std::shared_ptr<const void> kept;
  options.keep_unbuilt = [&kept](std::shared_ptr<const void> settings) { kept = std::move(settings); };
  const options::OutboundDeps deps;
  const auto built = hub::parse_proxy(entry_node(entry), options, deps);
  if (!built) return std::unexpected(built.error().message());
  if (!kept) return std::unexpected(std::string("built, nothing kept"));
  return *std::static_pointer_cast<const Settings>(kept);
}

template <class Settings>
struct Prepared {
  std::expected<Settings, std::string> settings;
  std::vector<std::string> warnings;
};

// The entry's record read as the dispatch reads it, then `prepare` with a
// context of `type`; `keep` lets the steps this build lacks pass.
template <class Option, class Settings>
Prepared<Settings> prepare_entry(std::string_view entry, std::string_view type,
                                 base::Result<Settings> (*prepare)(Option, const options::BuildContext&,
                                                                   const options::WarningSink&),
                                 bool keep = true, bool downloaded = false) {
  Prepared<Settings> out{.settings = std::unexpected(std::string()), .warnings = {}};
  auto record = config::decode_option<Option>(entry_node(entry));
  if (!record) {
    out.settings = std::unexpected(record.error().reason());
    return out;
  }
  const options::OutboundDeps deps;
  const options::KeepUnbuilt hook = [](std::shared_ptr<const void>) {};
  const options::BuildContext ctx{.type_text = type,
                                  .dialer = nullptr,
                                  .deps = deps,
                                  .global_client_fingerprint = {},
                                  .downloaded = downloaded,
                                  .keep_unbuilt = keep ? &hook : nullptr};
  auto settings = prepare(std::move(*record), ctx, [&](std::string line) { out.warnings.push_back(std::move(line)); });
  if (settings) out.settings = std::move(*settings);
  else out.settings = std::unexpected(settings.error().message());
  return out;
}

}  // namespace vexa::outbound::testing
