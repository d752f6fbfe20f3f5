/*
 * Turns `proxy-providers` entries into provider objects, then retires the old ones and runs the
 * first loads. add_proxy_providers walks the entries and calls parse_proxy_providers for each,
 * which decodes the entry, prepares a health check and a parse context, and picks a builder from a
 * table by the entry's type. The file and http builders differ in their vehicle and interval and
 * meet in external_provider_of; the inline one uses only the payload. load_proxy_providers is a
 * separate, later step that closes replaced providers before it loads the fresh ones.
 */
#include "hub/build_proxy_providers.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "hub/build_providers.hpp"
#include "hub/external_provider.hpp"
#include "hub/proxy_provider_entry.hpp"

namespace vexa::hub {

namespace {

using ProviderBuilt = base::Result<group::ProxyProviderPtr>;

ProviderBuilt refuse_provider(std::string text) { return base::fail(base::BaseError::message(std::move(text))); }

constexpr auto kProviderDownloadTimeout = std::chrono::seconds(20);

// What a provider kind is built from: the checked entry and what the
// whole apply shares.
struct ProviderSource {
  // The members are references into parse_proxy_providers' locals and arguments, so a
  // ProviderSource must not outlive the build call. `entry` and `ctx` are not const: a builder may
  // move out of them even through a const ProviderSource, which is why one source serves one
  // build.
  const std::string& name;
  ProviderEntry& entry;
  ProviderParseContext& ctx;
  group::HealthCheckPtr& health_check;
  const constant::Path& path;
};

ProviderBuilt external_provider_of(const ProviderSource& s, fetch::VehiclePtr vehicle, std::uint64_t interval_s) {
  // The payload and the context are moved out of the caller's objects here, so neither may be read
  // after this call. The health check is copied as a shared pointer.
  auto provider = ExternalProvider::create({.name = s.name,
                                            .payload = std::move(s.entry.schema.payload),
                                            .ctx = std::move(s.ctx),
                                            .vehicle = std::move(vehicle),
                                            .health_check = s.health_check,
                                            .interval_s = interval_s});
  if (!provider) return std::unexpected(std::move(provider.error()));
  return group::ProxyProviderPtr(std::move(*provider));
}

ProviderBuilt build_file_provider(const ProviderSource& s) {
  auto file = provider_content_path(s.entry.schema, s.path);
  if (!file) return std::unexpected(std::move(file.error()));
  // A local file changes when its owner says so (a PUT): no refresh loop.
  return external_provider_of(s, std::make_shared<fetch::FileVehicle>(std::move(*file)), 0);
}

ProviderBuilt build_http_provider(const ProviderSource& s) {
  const ProxyProviderSchema& schema = s.entry.schema;
  // Checked before the path is worked out, so an entry with no URL is refused with this text even
  // if its path is bad too.
  if (schema.url.empty()) return refuse_provider("proxy-provider 'http' requires a non-empty `url`");
  auto file = provider_content_path(schema, s.path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto vehicle =
      fetch::HttpVehicle::create(schema.url, std::move(*file), schema.proxy, provider_header_pairs(schema.header),
                                 kProviderDownloadTimeout, provider_size_limit(schema.size_limit), download_client());
  if (!vehicle) return refuse_provider(std::move(vehicle.error()));
  // A negative interval has to become 0 before the cast to unsigned: -1 would otherwise turn into
  // 18446744073709551615 seconds, while 300 stays 300.
  return external_provider_of(s, std::move(*vehicle), static_cast<std::uint64_t>(std::max(schema.interval, 0)));
}

ProviderBuilt build_inline_provider(const ProviderSource& s) {
  return make_inline_provider(s.name, std::move(s.entry.schema.payload), s.ctx, s.health_check);
}

struct ProviderKind {
  std::string_view type;  // compared byte for byte: "HTTP" is no type
  ProviderBuilt (*build)(const ProviderSource&);
};

// A new vehicle type needs a row here and a builder with the same signature; the array's size must
// grow with it.
constexpr std::array<ProviderKind, 3> kProviderKinds = {{
    {"file", &build_file_provider},
    {"http", &build_http_provider},
    {"inline", &build_inline_provider},
}};

}  // namespace

base::Result<group::ProxyProviderPtr> parse_proxy_providers(const std::string& name, const config::Node& written,
                                                            const ProviderBuildInputs& in) {
  auto entry = read_proxy_provider_entry(written);
  if (!entry) return std::unexpected(std::move(entry.error()));
  const rt::RuntimeServices& services = in.services;
  // One health check is made per entry and handed to whichever builder runs. This happens before
  // the type is looked up, so an unknown type drops it again on return.
  auto health_check = std::make_shared<group::HealthCheck>(provider_health_options(*entry), services.runtime);
  const ProxyProviderSchema& schema = entry->schema;
  ProviderParseContext ctx{
      .provider = name,
      .overrides = schema.override_ ? schema.override_->values() : ProviderOverride{},
      .dialer_proxy = schema.dialer_proxy,
      .exclude_type = provider_exclude_types(schema.exclude_type),
      .options = in.options,
      .deps = {.runtime = services.runtime,
               .rand = services.rand,
               .clock = services.clock,
               .dial_guard = services.dial_guard,
               .ca_roots = services.ca_roots},
      .unified_delay = in.unified_delay,
  };
  // The context holds its own copy of the options the whole apply shares, so clearing the override
  // here leaves `in.options` as it was for the other entries.
  ctx.options.dialer_override = nullptr;
  const auto kind = std::ranges::find(kProviderKinds, schema.type, &ProviderKind::type);
  if (kind == kProviderKinds.end()) return refuse_provider("unsupport vehicle type: " + schema.type);
  return kind->build(ProviderSource{name, *entry, ctx, health_check, in.path});
}

base::Result<void> add_proxy_providers(const config::NamedMap<config::Node>& entries, const ProviderBuildInputs& in,
                                       tunnel::ProviderMap& table, std::vector<std::string>& names) {
  // A named map walks in name order: with several bad entries the same one
  // is reported on every run.
  for (const auto& [name, entry] : entries) {
    // The match is exact and comes before the entry is decoded, so the name is refused whatever
    // the entry holds.
    if (name == "default") return base::fail(base::BaseError::message("can not defined a provider called `default`"));
    auto provider = parse_proxy_providers(name, entry, in);
    if (!provider)
      return base::fail(
          base::BaseError::message("parse proxy provider " + name + " error: " + provider.error().message()));
    // Entries stored before a refusal stay in `table` and `names`; nothing is rolled back when a
    // later one fails.
    table[name] = std::move(*provider);
    names.push_back(name);
  }
  return {};
}

// `fresh` is taken by value and lives in the coroutine. `replaced` is a reference, so it must stay
// alive until the closing loop has run; it is not read after that.
io::Task<void> load_proxy_providers(tunnel::ProviderMap fresh, const tunnel::ProviderMap& replaced,
                                    io::RuntimePtr runtime) {
  // A replaced provider left open would go on pulling and probing for the
  // life of the process.
  for (const auto& [name, provider] : replaced) {
    const auto it = fresh.find(name);
    // Pointers are compared, not just names. With replaced {a: P1, b: P2} and fresh {a: P1, b:
    // P3}, P2 is closed and P1 goes on running.
    if (it == fresh.end() || it->second != provider) provider->close();
  }
  std::vector<group::ProxyProviderPtr> order;
  order.reserve(fresh.size());
  // This empties the pointers in `fresh`, so the map must not be used below. The sort that follows
  // fixes the load order by name, however the map was walked.
  for (auto& [name, provider] : fresh) order.push_back(std::move(provider));
  std::ranges::sort(order, {}, [](const group::ProxyProviderPtr& p) { return p->name(); });
  // A failed first load keeps the provider: its list stays as built (its
  // payload, or empty) and its refresh loop retries.
  std::move_only_function<void()> load = [order = std::move(order)] {
    for (const auto& provider : order) (void)provider->initial();
  };
  if (runtime) {
    co_await runtime->spawn_blocking(std::move(load));
  } else {
    load();
  }
}

}  // namespace vexa::hub
