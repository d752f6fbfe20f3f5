#include "hub/provider_proxies.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/siphash.hpp"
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

bool excluded(const Node& entry, const std::vector<std::string>& exclude_type) {
  if (exclude_type.empty()) return false;
  const auto type = text_at(entry, "type");
  if (!type) return true;
  return std::ranges::any_of(exclude_type, [&](const std::string& t) { return base::ascii_iequals(t, *type); });
}

// Entry names come from downloads: hashed under a key of the parse's own,
// so that a list cannot be made of names that all fall in one bucket.
struct EntryNameHash {
  base::SipKey key;
  std::size_t operator()(std::string_view name) const {
    return static_cast<std::size_t>(base::siphash13(key, base::text_bytes(name)));
  }
};

}  // namespace

base::Result<std::vector<outbound::ProxyPtr>> parse_provider_proxies(const ProviderParseContext& ctx,
                                                                     std::vector<config::Node> entries) {
  std::vector<outbound::ProxyPtr> proxies;
  // The names of the entries built, as the entries write them; the views
  // point into `entries`, which is neither changed nor resized meanwhile.
  std::unordered_set<std::string_view, EntryNameHash> built(entries.size(), EntryNameHash{base::SipKey::random()});
  std::optional<std::string> first_refusal;
  // One parse is one load: its entries share what their keys derive and
  // the dialers they dial alike with, and the provider keeps neither.
  OutboundDeps deps = ctx.deps;
  if (!deps.derivations) deps.derivations = std::make_shared<outbound::options::DerivationMemo>();
  if (!deps.dialers) deps.dialers = std::make_shared<rt::DialerShare>();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Node& entry = entries[i];
    if (excluded(entry, ctx.exclude_type)) continue;
    const auto name = text_at(entry, "name");
    if (!name) continue;
    const auto [place, fresh] = built.insert(*name);
    if (!fresh) continue;
    const std::optional<Node> edited = with_overrides(entry, ctx);
    auto outbound = parse_proxy(edited ? *edited : entry, ctx.options, deps);
    if (!outbound) {
      built.erase(place);
      std::string refusal = "proxy " + std::to_string(i) + " error: " + outbound.error().message();
      if (!ctx.converted) return base::fail(base::BaseError::message(std::move(refusal)));
      log::emit_log(log::LogLevel::Warning, "proxy-provider " + ctx.provider + ": dropped proxy " + std::to_string(i) +
                                                " (" + std::string(*name) + "): " + outbound.error().message());
      if (!first_refusal) first_refusal = std::move(refusal);
      continue;
    }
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
