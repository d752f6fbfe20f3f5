/*
 * Builds rule providers from their configuration entries and keeps the installed list in one
 * process-wide slot. build_rule_provider decodes and checks a single entry, then returns either an
 * inline provider or a rule set over a file or HTTP vehicle. install_rule_providers publishes a
 * finished list, closes the providers it replaces and runs the first loads, so building comes
 * before installing. installed_rule_providers hands out a copy of the current list.
 */
#include "hub/build_providers.hpp"

#include <algorithm>
#include <chrono>

#include "base/md5.hpp"
#include "base/published.hpp"
#include "config/decode.hpp"
#include "io/slots.hpp"
#include "log/log.hpp"
#include "fetch/direct_http_get.hpp"

namespace vexa::hub {

namespace {

// Enumerated settings stay as text so that build_rule_provider can quote a bad value in its own
// error. The numbers are signed, so a negative one decodes and is later clamped to 0.
struct RuleProviderSchema {
  std::string type;
  std::string behavior;
  std::string path;
  std::string url;
  std::string proxy;
  std::int64_t interval = 0;
  std::int64_t size_limit = 0;
  std::string format;
  config::NamedMap<std::vector<std::string>> header;
  std::vector<std::string> payload;
};

}  // namespace

}  // namespace vexa::hub

namespace vexa::config {
// A specialization has to live in the namespace of its template, so vexa::hub is closed and
// reopened around it.
template <>
struct Decode<hub::RuleProviderSchema> {
  static Decoded<hub::RuleProviderSchema> read(const Node& node, const DecodeContext& ctx) {
    using S = hub::RuleProviderSchema;
    // Built on the first call and shared by later ones.
    static const Fields<S> fields = Fields<S>("RuleProviderSchema")
                                        .field("type", &S::type)
                                        .field("behavior", &S::behavior)
                                        .field("path", &S::path)
                                        .field("url", &S::url)
                                        .field("proxy", &S::proxy)
                                        .field("interval", &S::interval)
                                        .field("size-limit", &S::size_limit)
                                        .field("format", &S::format)
                                        .field("header", &S::header)
                                        .field("payload", &S::payload);
    return fields.read(node, ctx);
  }
};
}  // namespace vexa::config

namespace vexa::hub {

namespace {

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

constexpr auto kDownloadTimeout = std::chrono::seconds(20);

using ProviderList = std::vector<RuleProviderPtr>;

// Null until the first install: none.
base::Published<const ProviderList>& registry() {
  // Created on first use, so it does not depend on the initialization order of other globals.
  static base::Published<const ProviderList> r;
  return r;
}

}  // namespace

fetch::HttpGetClientPtr download_client(tls::TlsStreamConnectorPtr tls) {
  return std::make_shared<fetch::DirectHttpGetClient>(nullptr, std::move(tls));
}

// Behavior and format are checked before the type, so a bad format is refused even for an inline
// entry, which does not use it. A null entry keeps the schema's defaults and fails at the empty
// behavior. Errors made here start with the provider's name.
base::Result<RuleProviderPtr> build_rule_provider(std::string_view name, const config::Node& entry,
                                                  const constant::Path& path, io::RuntimePtr runtime,
                                                  tls::TlsStreamConnectorPtr tls) {
  const std::string prefix = "rule-provider " + std::string(name) + ": ";
  const auto fail = [&](const std::string& text) { return base::fail(base::BaseError::message(prefix + text)); };
  RuleProviderSchema schema;
  if (!entry.is_null()) {
    auto decoded = config::Decode<RuleProviderSchema>::read(entry, config::DecodeContext());
    if (!decoded) return fail("decode error: " + decoded.error().message());
    schema = std::move(*decoded);
  }
  rules::RuleBehavior behavior;
  if (schema.behavior == "domain") {
    behavior = rules::RuleBehavior::Domain;
  } else if (schema.behavior == "ipcidr") {
    behavior = rules::RuleBehavior::IpCidr;
  } else if (schema.behavior == "classical") {
    behavior = rules::RuleBehavior::Classical;
  } else {
    return fail("unsupported behavior type: " + schema.behavior);
  }
  rules::RuleFormat format;
  if (schema.format.empty() || schema.format == "yaml") {
    format = rules::RuleFormat::Yaml;
  } else if (schema.format == "text") {
    format = rules::RuleFormat::Text;
  } else if (schema.format == "mrs") {
    format = rules::RuleFormat::Mrs;
  } else {
    return fail("unsupported format type: " + schema.format);
  }
  // Returns before any vehicle exists, so path, url and interval have no effect on an inline
  // entry.
  if (schema.type == "inline")
    return RuleProviderPtr(
        std::make_shared<rules::InlineRuleProvider>(std::string(name), behavior, schema.payload, now_unix()));
  rules::VehiclePtr vehicle;
  // The check runs on the resolved path, which is also what is returned, so the path tested is the
  // path used.
  const auto checked = [&](const std::string& written) -> base::Result<std::string> {
    std::string resolved = path.resolve(written);
    if (!path.is_safe_path(resolved)) return fail(path.err_not_safe_path(resolved));
    return resolved;
  };
  if (schema.type == "file") {
    auto file = checked(schema.path);
    if (!file) return std::unexpected(std::move(file.error()));
    vehicle = std::make_shared<rules::FileVehicle>(std::move(*file));
  } else if (schema.type == "http") {
    if (schema.url.empty()) return fail("'http' requires a non-empty `url`");
    std::string cache;
    if (!schema.path.empty()) {
      auto file = checked(schema.path);
      if (!file) return std::unexpected(std::move(file.error()));
      cache = std::move(*file);
    } else {
      // Without a path, the cache file is named after the MD5 of the URL. The same URL gives the
      // same file on each apply, and two entries with one URL share it, since the provider name is
      // not part of the digest.
      const auto digest = base::md5_digest(
          base::ConstByteSpan(reinterpret_cast<const std::uint8_t*>(schema.url.data()), schema.url.size()));
      cache = path.home_join("rules", base::md5_hex(digest));
    }
    fetch::HeaderList headers;
    // One pair for each value: a header with the values a and b yields two pairs with the same
    // name.
    for (const auto& [header, values] : schema.header)
      for (const auto& value : values) headers.emplace_back(header, value);
    // The size limit is clamped before the cast; otherwise -1 would become 18446744073709551615.
    auto http = fetch::HttpVehicle::create(
        schema.url, std::move(cache), schema.proxy, std::move(headers), kDownloadTimeout,
        static_cast<std::uint64_t>(std::max<std::int64_t>(schema.size_limit, 0)), download_client(std::move(tls)));
    if (!http) return fail(http.error());
    vehicle = std::move(*http);
  } else {
    return fail("unsupported vehicle type: " + schema.type);
  }
  std::unique_ptr<rules::RuleStrategy> initial;
  // A payload on a file or http entry becomes the starting rules; without one the pointer stays
  // null.
  if (!schema.payload.empty()) initial = rules::strategy_from_lines(behavior, schema.payload);
  rules::RuleSetProvider::Background background;
  // The interval and the runtime reach HTTP vehicles alone; a file entry keeps the default
  // background, so its interval is not used.
  if (vehicle->vehicle_type() == rules::VehicleType::Http)
    background = {static_cast<std::uint64_t>(std::max<std::int64_t>(schema.interval, 0)), std::move(runtime), nullptr};
  return RuleProviderPtr(std::make_shared<rules::RuleSetProvider>(
      std::string(name), behavior, format, std::move(vehicle), now_unix, std::move(initial), std::move(background)));
}

// The copy shares ownership, so a caller's providers stay alive after a later install replaces
// them, though that install closes them.
std::vector<RuleProviderPtr> installed_rule_providers() {
  const auto installed = registry().get();
  return installed ? *installed : ProviderList();
}

// The new handles are published before the old providers are closed. Each provider in the replaced
// list is closed, so the new list must not carry one over from it.
io::Task<void> install_rule_providers(std::vector<RuleProviderPtr> providers, io::RuntimePtr runtime) {
  std::vector<std::pair<std::string, std::shared_ptr<io::RuleProviderHandle>>> entries;
  for (const auto& p : providers) entries.emplace_back(p->name(), p);
  io::set_rule_providers(std::move(entries));
  // The registry takes a copy of the list here, which has to happen before the list is moved into
  // the load job below.
  if (const auto replaced = registry().exchange(std::make_shared<const ProviderList>(providers)))
    for (const auto& old : *replaced) old->close();
  // The job owns its providers: an apply task that is aborted meanwhile
  // leaves it to finish.
  std::move_only_function<void()> load = [providers = std::move(providers)] {
    for (const auto& p : providers) {
      // A failed load is logged as a warning; the provider stays installed and the loop goes on to
      // the next.
      if (auto error = p->initial())
        log::emit_log(log::LogLevel::Warning, "initial rule provider " + p->name() + " error: " + *error);
    }
  };
  // With a runtime the loads run as a blocking job and this task waits for them; without one they
  // run right here on the calling thread.
  if (runtime) {
    co_await runtime->spawn_blocking(std::move(load));
  } else {
    load();
  }
}

}  // namespace vexa::hub
