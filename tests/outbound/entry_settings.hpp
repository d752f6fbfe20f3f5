// One entry of a protocol not built yet, written in YAML, and what becomes
// of it: through the dispatch, the settings its constructor would hand the
// outbound (the benchmark's keeping hook) or the text a user reads after
// "proxy 0: "; through the constructor's preparation alone, the settings
// with the warnings it gave on the way.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <memory>
#include <span>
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
std::expected<std::shared_ptr<const Settings>, std::string> kept_settings(std::string_view entry,
                                                                          hub::ParseProxyOptions options = {}) {
  std::shared_ptr<const void> kept;
  options.keep_unbuilt = [&kept](std::shared_ptr<const void> settings) { kept = std::move(settings); };
  const options::OutboundDeps deps;
  const auto built = hub::parse_proxy(entry_node(entry), options, deps);
  if (!built) return std::unexpected(built.error().message());
  if (!kept) return std::unexpected(std::string("built, nothing kept"));
  return std::static_pointer_cast<const Settings>(kept);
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

// Beside an entry's required keys, one more key: the record it reads into,
// as the required-only record changed by `want`.
template <class R>
struct RecordCase {
  std::string keys;
  std::function<void(R&)> want;
};

template <class R>
void check_record_cases(const std::string& required, const R& required_only, std::span<const RecordCase<R>> cases) {
  for (const auto& c : cases) {
    const auto got = config::decode_option<R>(entry_node("{" + required + (c.keys.empty() ? "" : ", " + c.keys) + "}"));
    ASSERT_TRUE(got.has_value()) << c.keys << ": " << got.error().reason();
    R want = required_only;
    c.want(want);
    EXPECT_TRUE(*got == want) << c.keys;
  }
}

struct Refusal {
  std::string entry;
  std::string error;
};

template <class R>
void check_record_refusals(std::span<const Refusal> cases) {
  for (const auto& c : cases) {
    const auto got = config::decode_option<R>(entry_node(c.entry));
    ASSERT_FALSE(got.has_value()) << c.entry;
    EXPECT_EQ(got.error().reason(), c.error) << c.entry;
  }
}

// One fault of an entry: the key as it refuses the entry, as it passes
// (empty: left out), and the refusal.
struct Fault {
  std::string faulty;
  std::string mended;
  std::string error;
};

// An entry holding every fault reports them one at a time, each mended in
// turn, in the constructor's order; with all mended it reaches `mended`.
inline void check_faults_in_order(const std::function<std::string(const std::string&)>& entry, const std::string& keys,
                                  std::span<const Fault> faults, const std::string& mended) {
  auto keys_at = [&](std::size_t mended_below) {
    std::string out = keys;
    for (std::size_t j = 0; j < faults.size(); ++j) {
      const std::string& key = j < mended_below ? faults[j].mended : faults[j].faulty;
      if (!key.empty()) out += ", " + key;
    }
    return out;
  };
  for (std::size_t i = 0; i < faults.size(); ++i)
    EXPECT_EQ(dispatch_outcome(entry(keys_at(i))), faults[i].error) << keys_at(i);
  EXPECT_EQ(dispatch_outcome(entry(keys_at(faults.size()))), mended) << keys_at(faults.size());
}

// The configuration's global client fingerprint on an entry: the one the
// settings keep, and where the entry stops without the keeping hook.
struct FingerprintCase {
  std::string keys;
  std::string kept_fingerprint;
  std::string outcome;
};

template <class Settings, class FingerprintOf>
void check_global_fingerprint(const std::function<std::string(const std::string&)>& entry,
                              std::span<const FingerprintCase> cases, FingerprintOf fingerprint_of) {
  const hub::ParseProxyOptions global{.global_client_fingerprint = "chrome"};
  for (const auto& c : cases) {
    const auto s = kept_settings<Settings>(entry(c.keys), global);
    ASSERT_TRUE(s.has_value()) << c.keys << ": " << s.error();
    EXPECT_EQ(fingerprint_of(**s), c.kept_fingerprint) << c.keys;
    EXPECT_EQ(dispatch_outcome(entry(c.keys), global), c.outcome) << c.keys;
  }
}

}  // namespace vexa::outbound::testing
