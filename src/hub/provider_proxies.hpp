// A proxy provider's entries turned into its proxies: the provider's
// exclusions and overrides applied, each entry built by parse_proxy and
// wrapped for delay tracking.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "config/node.hpp"
#include "hub/parse_proxy.hpp"
#include "outbound/outbound.hpp"
#include "tls/connector.hpp"

namespace vexa::hub {

// The provider's `override` block: each value written into every entry when
// present (an empty text counts as present).
struct ProviderOverride {
  std::optional<bool> tfo, mptcp, udp, udp_over_tcp;
  std::optional<std::string> up, down;
  std::optional<std::string> dialer_proxy;
  std::optional<bool> skip_cert_verify;
  std::optional<std::string> interface_name;
  std::optional<std::int32_t> routing_mark;
  std::optional<std::string> ip_version;
  std::optional<std::string> additional_prefix, additional_suffix;

  friend bool operator==(const ProviderOverride&, const ProviderOverride&) = default;
};

// What a provider keeps to parse its proxies, at its first load and after
// each refresh; it owns its copies (a provider outlives the apply that
// built it).
struct ProviderParseContext {
  std::string provider;  // the provider's name, for the messages and each outbound's record
  ProviderOverride overrides = {};
  std::string dialer_proxy = {};               // the provider's own; empty when not set
  std::vector<std::string> exclude_type = {};  // type names, ASCII case ignored
  // The caller's without a fixed dialer; the content of a download gets
  // the download mark from the provider itself.
  ParseProxyOptions options = {};
  OutboundDeps deps = {};
  bool unified_delay = false;                 // handed to every wrapper
  tls::TlsStreamConnectorPtr probe_tls = {};  // every wrapper's https URL tests
  // The entries were converted from share links rather than written as a
  // list: one refused entry is dropped with a warning instead of failing
  // the whole list, which would lose a subscription to one link of a type
  // this build does not carry.
  bool converted = false;
};

// The proxies in entry order, or "proxy <i> error: <why>" for the first
// refused entry (of a converted list: only when none is left), or "file
// doesn't have any proxy" when every entry was skipped. Entries without a
// text `name`, of an excluded type, or of a name already built are skipped
// silently.
base::Result<std::vector<outbound::ProxyPtr>> parse_provider_proxies(const ProviderParseContext& ctx,
                                                                     std::vector<config::Node> entries);

// The same list taken one entry at a time, so that a caller producing the
// entries never holds all of them. The warnings of dropped converted
// entries wait for finish(): a list abandoned midway logs none.
class ProviderListBuilder {
 public:
  explicit ProviderListBuilder(const ProviderParseContext& ctx);
  // Room for the names of `entries` more, when the caller knows how many
  // come.
  void reserve(std::size_t entries);
  base::Result<void> add(const config::Node& entry);
  base::Result<std::vector<outbound::ProxyPtr>> finish() &&;

 private:
  const ProviderParseContext& ctx_;
  ParseProxyOptions options_;
  OutboundDeps deps_;      // the context's, with the shares of this one parse
  bool rewrites_ = false;  // the provider's dialer or overrides apply
  std::size_t index_ = 0;
  std::vector<outbound::ProxyPtr> proxies_;
  // A list's names are looked up once per entry: hashed, not ordered.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> built_;
  std::optional<std::string> first_refusal_;
  std::vector<std::string> warnings_;
};

}  // namespace vexa::hub
