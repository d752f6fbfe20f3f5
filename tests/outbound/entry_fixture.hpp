// Proxy entries written in YAML for the outbound tests: entry texts made
// of a case's keys over the required ones; entries read as the dispatch
// reads them (keys normalised, then the type's record) into records or
// reasons; entries through the dispatch into the settings their
// constructor would hand the outbound (the benchmark's keeping hook) or
// the text a user reads after "proxy 0: "; and a constructor's
// preparation alone, with the warnings it gave on the way.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "config/option_record.hpp"
#include "config/yaml_document.hpp"
#include "hub/parse_proxy.hpp"
#include "outbound/options/build_context.hpp"
#include "outbound/options/tls_options.hpp"
#include "support/config_nodes.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound::entry_test {

// --- entry texts -------------------------------------------------------------

// A flow mapping of the required `items` with a case's own flat "key:
// value" items written over them, since YAML refuses a key given twice.
inline std::string entry_over(std::vector<std::string> items, const std::string& keys) {
  for (const auto item : base::split(keys, ',')) {
    const std::string text(base::trim(item));
    if (text.empty()) continue;
    const auto key = text.substr(0, text.find(':'));
    std::erase_if(items, [&](const std::string& i) { return i.substr(0, i.find(':')) == key; });
    items.push_back(text);
  }
  std::string out = "{";
  for (const auto& i : items) out += (out.size() > 1 ? ", " : "") + i;
  return out + "}";
}

// A flow mapping of `keys` ("a: 1, b: 2") and of each default whose key
// `keys` does not write (a YAML mapping may not repeat a key).
inline std::string entry_with(std::initializer_list<std::pair<std::string_view, std::string_view>> defaults,
                              std::string_view keys) {
  std::string out = "{" + std::string(keys);
  for (const auto& [key, value] : defaults) {
    const std::string written = std::string(key) + ":";
    if (keys.starts_with(written) || keys.find(", " + written) != std::string_view::npos) continue;
    if (out.size() > 1) out += ", ";
    out += std::string(key) + ": " + std::string(value);
  }
  return out + "}";
}

// An entry of the `required` keys (written after the opening brace, without
// the closing one) and a case's `keys`, or the case's whole entry when it
// starts with '{'.
inline std::string entry_text(std::string_view required, const std::string& keys) {
  if (keys.starts_with("{")) return keys;
  return std::string(required) + (keys.empty() ? "" : ", " + keys) + "}";
}

// --- records -------------------------------------------------------------------

template <class R>
config::Decoded<R> read_entry(std::string_view text) {
  return config::decode_option<R>(vexa::testing::yaml(text));
}

// The record of an entry that must read; a default one (and a failed test)
// when it does not.
template <class R>
R entry_record(std::string_view text) {
  auto record = read_entry<R>(text);
  EXPECT_TRUE(record.has_value()) << text << ": " << record.error().reason();
  return record ? std::move(*record) : R{};
}

// The reason an entry's read fails with, empty when it reads.
template <class R>
std::string entry_error(std::string_view text) {
  auto record = read_entry<R>(text);
  return record ? std::string() : record.error().reason();
}

// One entry and the reason its read fails with.
struct EntryError {
  std::string entry;
  std::string error;
};
template <class R>
void expect_entry_errors(std::span<const EntryError> cases) {
  for (const auto& c : cases) EXPECT_EQ(entry_error<R>(c.entry), c.error) << c.entry;
}

// `keys` added to an entry of the required keys, or a whole entry when it
// starts with '{'; the record that gives (the minimal one changed by
// `want`), or, without `want`, the reason the read fails with.
template <class R>
struct RecordCase {
  std::string keys;
  std::function<void(R&)> want = nullptr;
  std::string error = {};
};

template <class R>
void check_record_cases(std::string_view required, const R& minimal, std::span<const RecordCase<R>> cases) {
  for (const auto& c : cases) {
    const std::string text = entry_text(required, c.keys);
    SCOPED_TRACE(text);
    const auto got = read_entry<R>(text);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().reason(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    R want = minimal;
    c.want(want);
    EXPECT_TRUE(*got == want);
  }
}

// --- constructors and the dispatch ---------------------------------------------

// The message a constructor's checks fail with, empty when they pass.
template <class Result>
std::string refusal_of(const Result& result) {
  return result ? std::string() : result.error().message();
}

struct EntryRefusal {
  std::string entry;  // one YAML entry
  std::string error;
};

inline void expect_refusals(std::span<const EntryRefusal> cases) {
  vexa::testing::TestRuntime t{1};
  const options::OutboundDeps deps{.runtime = t.runtime_ptr()};
  for (const auto& c : cases) {
    auto node = config::load_yaml(c.entry);
    ASSERT_TRUE(node.has_value()) << c.entry;
    const auto got = hub::parse_proxy(*node, hub::ParseProxyOptions{}, deps);
    ASSERT_FALSE(got.has_value()) << c.entry;
    EXPECT_EQ(got.error().message(), c.error) << c.entry;
  }
}

// "built" when the entry gives an outbound, else its refusal.
inline std::string dispatch_outcome(std::string_view entry, const hub::ParseProxyOptions& options = {}) {
  const options::OutboundDeps deps;
  const auto built = hub::parse_proxy(vexa::testing::yaml(entry), options, deps);
  return built ? std::string("built") : built.error().message();
}

template <class Settings>
std::expected<std::shared_ptr<const Settings>, std::string> kept_settings(std::string_view entry,
                                                                          hub::ParseProxyOptions options = {}) {
  std::shared_ptr<const void> kept;
  options.keep_unbuilt = [&kept](std::shared_ptr<const void> settings) { kept = std::move(settings); };
  const options::OutboundDeps deps;
  const auto built = hub::parse_proxy(vexa::testing::yaml(entry), options, deps);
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
  auto record = config::decode_option<Option>(vexa::testing::yaml(entry));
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

}  // namespace vexa::outbound::entry_test
