#include "hub/provider_proxies.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "group/proxy.hpp"
#include "log/log.hpp"

namespace vexa::hub {

namespace {

using config::Node;

// The text under an exact key; a tagged or non-text value counts as none.
std::optional<std::string_view> text_at(const Node& entry, std::string_view key) {
  const Node* value = entry.is_map() ? entry.find(key) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// An entry rebuilt with one key set: replaced where it stands when written
// exactly so, appended otherwise.
class EntryEdit {
 public:
  explicit EntryEdit(const Node& entry) : mark_(entry.mark()) {
    for (const config::NodeEntry& e : entry.entries()) entries_.push_back(e);
  }
  void set(std::string_view key, Node value) {
    for (config::NodeEntry& e : entries_) {
      if (e.key.is_string() && e.key.as_string() == key) {
        e.value = std::move(value);
        return;
      }
    }
    entries_.push_back(config::NodeEntry{Node::string(key), std::move(value)});
  }
  std::string name() const {
    for (const config::NodeEntry& e : entries_)
      if (e.key.is_string() && e.key.as_string() == "name")
        return e.value.is_string() ? std::string(e.value.as_string()) : "";
    return {};
  }
  Node finish() && { return Node::mapping(std::move(entries_), mark_); }

 private:
  config::Mark mark_;
  std::vector<config::NodeEntry> entries_;
};

Node with_overrides(const Node& entry, const ProviderParseContext& ctx) {
  const ProviderOverride& o = ctx.overrides;
  EntryEdit edit(entry);
  auto flag = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) edit.set(key, Node::boolean(*v));
  };
  auto text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) edit.set(key, Node::string(*v));
  };
  if (!ctx.dialer_proxy.empty()) edit.set("dialer-proxy", Node::string(ctx.dialer_proxy));
  flag("tfo", o.tfo);
  flag("mptcp", o.mptcp);
  flag("udp", o.udp);
  flag("udp-over-tcp", o.udp_over_tcp);
  text("up", o.up);
  text("down", o.down);
  text("dialer-proxy", o.dialer_proxy);
  flag("skip-cert-verify", o.skip_cert_verify);
  text("interface-name", o.interface_name);
  if (o.routing_mark) edit.set("routing-mark", Node::integer(*o.routing_mark));
  text("ip-version", o.ip_version);
  if (o.additional_prefix) edit.set("name", Node::string(*o.additional_prefix + edit.name()));
  if (o.additional_suffix) edit.set("name", Node::string(edit.name() + *o.additional_suffix));
  return std::move(edit).finish();
}

bool excluded(const Node& entry, const std::vector<std::string>& exclude_type) {
  if (exclude_type.empty()) return false;
  const auto type = text_at(entry, "type");
  if (!type) return true;
  return std::ranges::any_of(exclude_type, [&](const std::string& t) { return base::ascii_iequals(t, *type); });
}

}  // namespace

base::Result<std::vector<outbound::ProxyPtr>> parse_provider_proxies(const ProviderParseContext& ctx,
                                                                     std::vector<config::Node> entries) {
  std::vector<outbound::ProxyPtr> proxies;
  std::set<std::string, std::less<>> built;
  std::optional<std::string> first_refusal;
  // Every outbound of the list reports the provider it came from.
  ParseProxyOptions options = ctx.options;
  options.provider_name = ctx.provider;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Node& entry = entries[i];
    if (excluded(entry, ctx.exclude_type)) continue;
    const auto name = text_at(entry, "name");
    if (!name || built.contains(*name)) continue;
    auto outbound = parse_proxy(with_overrides(entry, ctx), options, ctx.deps);
    if (!outbound) {
      std::string refusal = "proxy " + std::to_string(i) + " error: " + outbound.error().message();
      if (!ctx.converted) return base::fail(base::BaseError::message(std::move(refusal)));
      log::emit_log(log::LogLevel::Warning, "proxy-provider " + ctx.provider + ": dropped proxy " + std::to_string(i) +
                                                " (" + std::string(*name) + "): " + outbound.error().message());
      if (!first_refusal) first_refusal = std::move(refusal);
      continue;
    }
    built.emplace(*name);
    // A protocol kept for a benchmark gives no outbound to wrap.
    if (!*outbound) continue;
    proxies.push_back(std::make_shared<group::ProxyWrapper>(std::move(*outbound), ctx.deps.clock, ctx.deps.runtime,
                                                            ctx.unified_delay));
  }
  if (built.empty()) {
    return base::fail(base::BaseError::message(first_refusal ? std::move(*first_refusal)
                                                             : std::string("file doesn't have any proxy")));
  }
  return proxies;
}

}  // namespace vexa::hub
