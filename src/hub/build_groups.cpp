/*
 * Turns the proxy group entries into group outbounds and registers them in the caller's proxy and
 * provider tables. build_proxy_groups notes the names in document order, sorts the entries so that
 * a member is built before the group naming it, and runs build_one on each. build_one fills in
 * defaults, resolves members and providers against the tables, and passes the result to the
 * matching row of kGroupKinds. Each finished group enters the proxy table before the next entry is
 * built, so the loop order matters. The "default" provider, the implicit GLOBAL and the
 * dialer-proxy check come last because they need the full table.
 */
#include "hub/build_groups.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "config/proxy_refs.hpp"
#include "config/raw_group.hpp"
#include "constant/int_ranges.hpp"
#include "group/group.hpp"
#include "group/group_kinds.hpp"
#include "log/log.hpp"
#include "outbound/builtin.hpp"
#include "rt/dialer.hpp"

namespace vexa::hub {

namespace {

using group::ProxyPtr;

base::Result<void> fail(std::string text) { return base::fail(base::BaseError::message(std::move(text))); }

ProxyPtr wrap(outbound::OutboundAdapterPtr outbound, const rt::RuntimeServices& services, bool unified_delay) {
  return std::make_shared<group::ProxyWrapper>(std::move(outbound), services.clock, services.runtime, unified_delay,
                                               services.tls_connector);
}

// Each group gets its own COMPATIBLE outbound, wrapped with unified delay off whatever the
// configuration says.
ProxyPtr group_compatible(const rt::RuntimeServices& services) {
  auto dialer = std::make_shared<rt::RuntimeDialer>(services.runtime, rt::RuntimeDialerOptions{});
  return wrap(outbound::builtin_compatible(std::move(dialer), services.runtime, services.dial_guard), services, false);
}

// These keys produce an error log but no refusal: the entry is still built and the values are not
// passed on.
void log_removed_keys(const config::Node& entry, const std::string& name) {
  if (entry.find("routing-mark") != nullptr)
    log::emit_log(log::LogLevel::Error, "The group [" + name +
                                            "] with routing-mark configuration was removed, please set it directly "
                                            "on the proxy instead");
  if (entry.find("interface-name") != nullptr)
    log::emit_log(log::LogLevel::Error, "The group [" + name +
                                            "] with interface-name configuration was removed, please set it "
                                            "directly on the proxy instead");
  if (entry.find("dialer-proxy") != nullptr)
    log::emit_log(log::LogLevel::Error, "The group [" + name +
                                            "] with dialer-proxy configuration is not allowed, please set it "
                                            "directly on the proxy instead");
}

base::Result<outbound::OutboundAdapterPtr> refuse(std::string text) {
  return base::fail(base::BaseError::message(std::move(text)));
}

// Upcasts the concrete group pointer so that the rows of kGroupKinds can share one function
// pointer type; an error passes through unchanged.
template <class G>
base::Result<outbound::OutboundAdapterPtr> as_outbound(base::Result<std::shared_ptr<G>> built) {
  if (!built) return base::fail(std::move(built.error()));
  return outbound::OutboundAdapterPtr(std::move(*built));
}

}  // namespace

// Mostly references to locals of build_one, so a builder must not keep this struct after it
// returns. The type sits outside the unnamed namespace because the header declares it for
// GroupKind::build.
struct GroupBuild {
  const config::Node& entry;
  const std::string& name;
  // Not const because the rows move out of it; it is spent after one build call.
  group::GroupBaseOptions& base;
  bool disable_udp;
  const std::string& url;
  const std::string& expected_status;
  const ProxyPtr& compatible;
  const rt::RuntimeServices& services;
};

namespace {

using outbound::AdapterType;

// The lambdas capture nothing, which lets them convert to the plain function pointer in GroupKind
// and keeps the table constexpr.
constexpr std::array<GroupKind, 5> kGroupKinds = {{
    {"select", AdapterType::Selector, 0,
     [](const GroupBuild& b) {
       return as_outbound(
           group::Selector::create(std::move(b.base), b.disable_udp, b.url, b.compatible, b.services.runtime));
     }},
    {"fallback", AdapterType::Fallback, 300,
     [](const GroupBuild& b) {
       return as_outbound(group::Fallback::create(std::move(b.base), b.disable_udp, b.url, b.expected_status,
                                                  b.compatible, b.services.runtime));
     }},
    {"url-test", AdapterType::URLTest, 300,
     [](const GroupBuild& b) {
       // The tolerance is read from the raw entry because GroupBuild carries no decoded field for
       // it; load-balance does the same with its strategy.
       return as_outbound(group::URLTest::create(std::move(b.base), b.disable_udp, b.url, b.expected_status,
                                                 config::parse_url_test_tolerance(b.entry), b.compatible,
                                                 b.services.runtime));
     }},
    {"load-balance", AdapterType::LoadBalance, 300,
     [](const GroupBuild& b) {
       return as_outbound(group::LoadBalance::create(std::move(b.base), b.disable_udp, b.url, b.expected_status,
                                                     config::load_balance_strategy(b.entry), b.compatible,
                                                     b.services.runtime));
     }},
    // Kept as a row so that old documents learn what replaced it.
    {"relay", AdapterType::Relay, 0,
     [](const GroupBuild& b) {
       // Runs after the common checks of build_one, so a relay entry with an unknown member is
       // refused for that member first.
       return refuse("unsupported type: The group [" + b.name +
                     "] with relay type was removed, please using dialer-proxy instead");
     }},
}};

// The group codes run from Relay to LoadBalance; each has exactly one row.
static_assert([] {
  // Stops the build when the enum range and the table drift apart. Five rows need last - first to
  // be 4, each code in the range must occur in one row, and the final loops compare each pair of
  // rows for a repeated type text.
  constexpr auto first = static_cast<std::uint32_t>(AdapterType::Relay);
  constexpr auto last = static_cast<std::uint32_t>(AdapterType::LoadBalance);
  if (kGroupKinds.size() != last - first + 1) return false;
  for (auto code = first; code <= last; ++code)
    if (std::ranges::count(kGroupKinds, static_cast<AdapterType>(code), &GroupKind::adapter) != 1) return false;
  for (std::size_t i = 0; i < kGroupKinds.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (kGroupKinds[i].type == kGroupKinds[j].type) return false;
  return true;
}());

// Exact, case-sensitive match. The pointer refers to the static table, so it stays valid; null
// means an unknown type.
const GroupKind* find_group_kind(std::string_view type) {
  const auto it = std::ranges::find(kGroupKinds, type, &GroupKind::type);
  return it == kGroupKinds.end() ? nullptr : &*it;
}

// The inner text of one entry's refusal; the caller adds the position.
base::Result<outbound::OutboundAdapterPtr> build_one(const config::Node& entry, GroupTables& t,
                                                     const std::vector<std::string>& sorted_proxies,
                                                     const std::vector<std::string>& sorted_providers,
                                                     const rt::RuntimeServices& services, bool unified_delay,
                                                     const group::ProxyPool& pool) {
  // Decoding errors lose their detail here: a bad field, an empty name and an empty type all give
  // the same text.
  auto decoded = config::decode<config::GroupCommonOption>(config::group_mapping_from_entries(entry));
  if (!decoded || decoded->name.empty() || decoded->type.empty()) return refuse("format error");
  config::GroupCommonOption o = std::move(*decoded);
  const std::string& name = o.name;
  // An unknown type is refused after the checks every entry gets.
  const GroupKind* kind = find_group_kind(o.type);
  log_removed_keys(entry, name);

  // Overrides the two narrower switches, even where the entry sets one of them to false.
  if (o.include_all.value_or(false)) {
    o.include_all_proxies = true;
    o.include_all_providers = true;
  }
  // Replaces a written `use`, while the proxies below are appended to the written ones. With
  // providers b and a, `use: [x]` becomes [a, b].
  if (o.include_all_providers.value_or(false)) o.use = sorted_providers;
  if (o.include_all_proxies.value_or(false)) {
    if (o.filter.empty()) {
      o.proxies.insert(o.proxies.end(), sorted_proxies.begin(), sorted_proxies.end());
    } else {
      // The filter narrows just the names being included; written members stay as they are. Names
      // form the outer loop, so the additions keep sorted name order rather than pattern order,
      // and a name is added once for each pattern it matches.
      auto patterns = group::compile_group_filters(o.filter);
      if (!patterns) return base::fail(std::move(patterns.error()));
      for (const std::string& p : sorted_proxies)
        for (const regex::Regex& r : **patterns)
          if (r.search(p)) o.proxies.push_back(p);
    }
    // Keeps the group from being empty when nothing was included. The fallback belongs to the
    // proxies switch: including all providers when there are none, with no proxies written, is
    // refused below.
    if (o.proxies.empty() && o.use.empty()) o.proxies.push_back("COMPATIBLE");
  } else if (o.proxies.empty() && o.use.empty()) {
    return refuse(name + ": `use` or `proxies` missing");
  }

  // The status is kept in two forms: parsed ranges for the health checks, and trimmed text for the
  // group, where a blank value becomes "*".
  auto ranges = constant::IntRanges<std::uint16_t>::parse(o.expected_status);
  if (!ranges) return refuse(name + ": " + ranges.error());
  std::string expected_text(base::trim(o.expected_status, " \t\n\r"));
  if (expected_text.empty()) expected_text = "*";

  std::vector<group::ProxyProviderPtr> providers;
  for (const std::string& p : o.use) {
    // Groups built earlier register a provider under their own name in this table, so the lookup
    // can succeed for a group; the vehicle type check keeps those out of `use`.
    auto it = t.providers.find(p);
    if (it == t.providers.end()) return refuse(name + ": '" + p + "' not found");
    if (it->second->vehicle_type() == group::VehicleType::Compatible)
      return refuse(name + ": proxy group " + p + " can't contains in `use`");
    providers.push_back(it->second);
  }
  // A written URL is registered with each provider. Without one, the group borrows the first
  // non-empty test URL among its providers, then the default. The interval registered here is the
  // written one, since the kind's default is filled in later; clamping first stops -1 from turning
  // into 4294967295 in the cast.
  if (!providers.empty()) {
    if (!o.url.empty()) {
      for (const auto& p : providers)
        p->register_test_url(o.url, *ranges, o.filter, static_cast<std::uint32_t>(std::max(o.interval, 0)));
    } else {
      for (const auto& p : providers)
        if (auto u = p->test_url(); !u.empty()) {
          o.url = std::move(u);
          break;
        }
      if (o.url.empty()) o.url = group::default_test_url();
    }
  }

  if (!o.proxies.empty()) {
    std::vector<ProxyPtr> found;
    found.reserve(o.proxies.size());
    // Members are looked up among proxies and groups already in the table, which is why the
    // entries had to be ordered.
    for (const std::string& m : o.proxies) {
      auto it = t.proxies.find(m);
      if (it == t.proxies.end()) return refuse(name + ": '" + m + "' not found");
      found.push_back(it->second);
    }
    // One list for the provider, its health check and the group.
    auto members = pool.list(found);
    // The name may belong to a proxy provider; checking before the assignment below avoids
    // replacing it.
    if (t.providers.contains(name)) return refuse(name + ": duplicate provider name");
    if (o.url.empty()) o.url = group::default_test_url();
    // Only an exact 0 takes the default: a url-test entry without an interval gets 300, while -5
    // skips this line and is clamped to 0 for the health check. The kind can still be null here.
    if (o.interval == 0) o.interval = kind ? kind->default_interval : 0;
    auto check = std::make_shared<group::HealthCheck>(
        group::HealthCheckOptions{members, o.url, static_cast<std::uint32_t>(std::max(o.timeout, 0)),
                                  static_cast<std::uint32_t>(std::max(o.interval, 0)), o.is_lazy(), *ranges},
        services.runtime);
    auto provider = group::CompatibleProvider::create(name, members, check);
    if (!provider) return refuse(name + ": " + provider.error().message());
    // Goes in front, so the group's own members come ahead of the providers from `use`.
    providers.insert(providers.begin(), *provider);
    t.providers[name] = *provider;
  }

  group::GroupBaseOptions base{.name = name,
                               .icon = o.icon,
                               .filter = o.filter,
                               .exclude_filter = o.exclude_filter,
                               .exclude_type = o.exclude_type,
                               .providers = std::move(providers),
                               .timeout_ms = o.timeout,
                               .max_failed_times = o.max_failed_times,
                               .hidden = o.hidden.value_or(false)};
  const bool disable_udp = o.disable_udp.value_or(false);
  auto compatible = group_compatible(services);
  if (!kind) return refuse("unsupported type: " + o.type);
  return kind->build(GroupBuild{entry, name, base, disable_udp, o.url, expected_text, compatible, services});
}

}  // namespace

std::span<const GroupKind> group_kinds() { return kGroupKinds; }

// The tables are passed by value but hold references, so additions reach the caller directly. A
// failure part way leaves the groups added so far in place.
base::Result<void> build_proxy_groups(const config::RawConfig& raw, GroupTables t,
                                      const rt::RuntimeServices& services) {
  std::vector<std::string> group_names;
  bool user_global = false;
  for (std::size_t i = 0; i < raw.proxy_groups.size(); ++i) {
    // Looks through any nested tags to the name itself. The position in this error is the document
    // position, unlike the build position reported further down.
    const config::Node* n = raw.proxy_groups[i].find("name");
    while (n != nullptr && n->kind() == config::Node::Kind::Tagged) n = &n->tagged_value();
    if (n == nullptr || !n->is_string()) return fail("proxy group " + std::to_string(i) + ": missing name");
    group_names.emplace_back(n->as_string());
    if (n->as_string() == "GLOBAL") user_global = true;
  }
  // A copy, because ordering rearranges the entries and raw is const.
  std::vector<config::Node> entries = raw.proxy_groups;
  if (auto ordered = config::order_proxy_groups(entries); !ordered) return ordered;

  // Sorted copies make the include-all lists independent of the order in the document.
  std::vector<std::string> sorted_proxies = t.proxy_names;
  std::ranges::stable_sort(sorted_proxies);
  std::vector<std::string> sorted_providers = t.provider_names;
  std::ranges::stable_sort(sorted_providers);
  // Every member list refers to the proxies built so far, held once here.
  std::vector<ProxyPtr> leaves;
  leaves.reserve(t.proxies.size());
  for (const auto& [name, proxy] : t.proxies) leaves.push_back(proxy);
  const group::ProxyPool pool(std::move(leaves));
  for (std::size_t p = 0; p < entries.size(); ++p) {
    auto group = build_one(entries[p], t, sorted_proxies, sorted_providers, services, raw.unified_delay, pool);
    if (!group) return fail("proxy group[" + std::to_string(p) + "]: " + group.error().message());
    std::string name = (*group)->name();
    // Catches a clash with a proxy, a built-in or an earlier group before the assignment would
    // overwrite it.
    if (t.proxies.contains(name)) return fail("proxy group " + name + ": the duplicate name");
    t.proxies[std::move(name)] = wrap(std::move(*group), services, raw.unified_delay);
  }
  // Appends document order, not build order, so GLOBAL lists the groups as the user wrote them.
  t.order.insert(t.order.end(), group_names.begin(), group_names.end());

  // GLOBAL lists everything but the special built-ins, in configuration order.
  std::vector<ProxyPtr> everything;
  for (const std::string& name : t.order) {
    if (name == "REJECT-DROP" || name == "COMPATIBLE" || name == "PASS") continue;
    // A name without a table entry is skipped, and the adapter type test drops a pass outbound
    // under another name too.
    auto it = t.proxies.find(name);
    if (it != t.proxies.end() && it->second->adapter_type() != outbound::AdapterType::Pass)
      everything.push_back(it->second);
  }
  auto members = pool.list(everything);
  // This check has no URL, a timeout of 5000, interval 0, the lazy flag set and no status ranges.
  auto check =
      std::make_shared<group::HealthCheck>(group::HealthCheckOptions{members, "", 5000, 0, true, {}}, services.runtime);
  auto reserved = group::CompatibleProvider::create("default", members, check);
  if (!reserved) return fail("reserved provider: " + reserved.error().message());
  t.providers["default"] = *reserved;
  // A GLOBAL group from the document is kept as built. Otherwise the lookup of COMPATIBLE uses
  // at(), which throws if the caller did not put the built-ins in the table.
  if (!user_global) {
    auto global = group::Selector::create(group::GroupBaseOptions{.name = "GLOBAL", .providers = {*reserved}}, false,
                                          "", t.proxies.at("COMPATIBLE"), services.runtime);
    if (!global) return fail(global.error().message());
    t.proxies["GLOBAL"] = wrap(std::move(*global), services, raw.unified_delay);
  }
  return config::check_dialer_proxies(t.proxies);
}

}  // namespace vexa::hub
