#include "hub/provider_proxies.hpp"

#include <algorithm>
#include <optional>
#include <span>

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
// exactly so, appended otherwise. Nothing is copied until a key is set, so
// that a provider without overrides hands its entries on as they are.
class EntryEdit {
 public:
  explicit EntryEdit(const Node& entry) : entry_(entry) {}
  void set(std::string_view key, Node value) {
    if (!entries_) entries_.emplace(entry_.entries().begin(), entry_.entries().end());
    for (config::NodeEntry& e : *entries_) {
      if (e.key.is_string() && e.key.as_string() == key) {
        e.value = std::move(value);
        return;
      }
    }
    entries_->push_back(config::NodeEntry{Node::string(key), std::move(value)});
  }
  std::string name() const {
    for (const config::NodeEntry& e : entries_ ? std::span<const config::NodeEntry>(*entries_) : entry_.entries())
      if (e.key.is_string() && e.key.as_string() == "name")
        return e.value.is_string() ? std::string(e.value.as_string()) : "";
    return {};
  }
  // The rebuilt entry; none when no key was set.
  std::optional<Node> finish() && {
    if (!entries_) return std::nullopt;
    return Node::mapping(std::move(*entries_), entry_.mark());
  }

 private:
  const Node& entry_;
  std::optional<std::vector<config::NodeEntry>> entries_;
};

// The entry with the provider's overrides written in; none when they change
// nothing.
std::optional<Node> with_overrides(const Node& entry, const ProviderParseContext& ctx) {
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

// Whether the provider writes anything into its entries.
bool rewrites_entries(const ProviderParseContext& ctx) {
  return !ctx.dialer_proxy.empty() || ctx.overrides != ProviderOverride{};
}

bool excluded(const Node& entry, const std::vector<std::string>& exclude_type) {
  if (exclude_type.empty()) return false;
  const auto type = text_at(entry, "type");
  if (!type) return true;
  return std::ranges::any_of(exclude_type, [&](const std::string& t) { return base::ascii_iequals(t, *type); });
}

}  // namespace

ProviderListBuilder::ProviderListBuilder(const ProviderParseContext& ctx)
    : ctx_(ctx), options_(ctx.options), deps_(ctx.deps), rewrites_(rewrites_entries(ctx)) {
  // Every outbound of the list reports the provider it came from.
  options_.provider_name = ctx.provider;
  // One parse is one load: its entries share what their keys derive and
  // the dialers they dial alike with, and the provider keeps neither.
  if (!deps_.derivations) deps_.derivations = std::make_shared<outbound::options::DerivationMemo>();
  if (!deps_.dialers) deps_.dialers = std::make_shared<rt::DialerShare>();
}

void ProviderListBuilder::reserve(std::size_t entries) { built_.reserve(built_.size() + entries); }

base::Result<void> ProviderListBuilder::add(const Node& entry) {
  const std::size_t i = index_++;
  if (excluded(entry, ctx_.exclude_type)) return {};
  const auto name = text_at(entry, "name");
  if (!name || built_.contains(*name)) return {};
  // Most providers rewrite nothing: their entries are not copied.
  std::optional<Node> edited;
  if (rewrites_) edited = with_overrides(entry, ctx_);
  auto outbound = parse_proxy(edited ? *edited : entry, options_, deps_);
  if (!outbound) {
    std::string refusal = "proxy " + std::to_string(i) + " error: " + outbound.error().message();
    if (!ctx_.converted) return base::fail(base::BaseError::message(std::move(refusal)));
    warnings_.push_back("proxy-provider " + ctx_.provider + ": dropped proxy " + std::to_string(i) + " (" +
                        std::string(*name) + "): " + outbound.error().message());
    if (!first_refusal_) first_refusal_ = std::move(refusal);
    return {};
  }
  built_.emplace(*name);
  // A protocol kept for a benchmark gives no outbound to wrap.
  if (!*outbound) return {};
  proxies_.push_back(std::make_shared<group::ProxyWrapper>(std::move(*outbound), ctx_.deps.clock, ctx_.deps.runtime,
                                                           ctx_.unified_delay, ctx_.probe_tls));
  return {};
}

base::Result<std::vector<outbound::ProxyPtr>> ProviderListBuilder::finish() && {
  for (std::string& warning : warnings_) log::emit_log(log::LogLevel::Warning, std::move(warning));
  if (built_.empty()) {
    return base::fail(base::BaseError::message(first_refusal_ ? std::move(*first_refusal_)
                                                              : std::string("file doesn't have any proxy")));
  }
  proxies_.shrink_to_fit();
  return std::move(proxies_);
}

base::Result<std::vector<outbound::ProxyPtr>> parse_provider_proxies(const ProviderParseContext& ctx,
                                                                     std::vector<config::Node> entries) {
  ProviderListBuilder list(ctx);
  list.reserve(entries.size());
  for (const Node& entry : entries) {
    if (auto added = list.add(entry); !added) return std::unexpected(std::move(added.error()));
  }
  return std::move(list).finish();
}

}  // namespace vexa::hub
