/*
 * Turns one written provider entry into a checked ProviderEntry and derives from it the values a
 * provider is built with. read_proxy_provider_entry lowers the keys, tests by hand that the
 * required ones are present, then hands the mapping to the Decode specialisations, whose field
 * tables pair keys with members. Status ranges are parsed and filter settings refused only once
 * decoding has succeeded. The functions after it do not depend on one another; they take the
 * decoded values and put defaults in place of figures that are zero or negative.
 */
#include "hub/proxy_provider_entry.hpp"

#include <algorithm>

#include "base/buffer.hpp"
#include "base/md5.hpp"
#include "base/text.hpp"
#include "config/option_record.hpp"
#include "config/raw_group.hpp"
#include "hub/external_provider.hpp"

namespace vexa::config {

// The specialisations for the nested records stand before the one for ProxyProviderSchema: an
// explicit specialisation must be declared before its first use would instantiate the general
// template.
template <>
struct Decode<hub::ProviderHealthSchema> {
  static Decoded<hub::ProviderHealthSchema> read(const Node& node, const DecodeContext& ctx) {
    using S = hub::ProviderHealthSchema;
    // The table is built on the first call and shared by later ones; initialising a function-local
    // static is thread-safe, so concurrent first calls need no lock.
    static const OptionFields<S> fields = OptionFields<S>("HealthCheckSchema")
                                              .field("enable", &S::enable)
                                              .required()
                                              .field("url", &S::url)
                                              .field("interval", &S::interval)
                                              .field("timeout", &S::timeout)
                                              .field("lazy", &S::lazy)
                                              .field("expected-status", &S::expected_status);
    return fields.read(node, ctx);
  }
};

template <>
struct Decode<hub::OverrideProxyName> {
  static Decoded<hub::OverrideProxyName> read(const Node& node, const DecodeContext& ctx) {
    using S = hub::OverrideProxyName;
    static const OptionFields<S> fields =
        OptionFields<S>("OverrideProxyName").field("pattern", &S::pattern).field("target", &S::target);
    return fields.read(node, ctx);
  }
};

namespace {

// A list whose null is the empty one.
template <class T>
Decoded<std::vector<T>> read_list_or_null(const Node& node, const DecodeContext& ctx) {
  // A bare `proxy-name:` therefore decodes to an empty list, which read_proxy_provider_entry
  // accepts, while a list with one element in it is refused there.
  if (untagged(node).is_null()) return std::vector<T>();
  return list_of(&Decode<T>::read)(untagged(node), ctx);
}

// Entries of a payload are kept as written; a null one is an empty mapping.
Decoded<std::vector<Node>> read_provider_payload(const Node& node, const DecodeContext& ctx) {
  const Node& list = untagged(node);
  if (list.is_null()) return std::vector<Node>();
  return list_of([](const Node& item, const DecodeContext& c) -> Decoded<Node> {
    // The replacement mapping takes over the item's mark, so it still carries the place of the
    // null it stands for. With the payload [null, {name: a}, 5] the first item becomes {}, the
    // second is kept with its keys as written, and the 5 refuses the whole list.
    if (item.is_null()) return Node::mapping({}, item.mark());
    if (!item.is_map()) return std::unexpected(c.invalid_type(item, "a map"));
    return item;
  })(list, ctx);
}

// Header values are texts only: a number here is a mistake, not a value.
Decoded<hub::ProviderHeaders> read_provider_headers(const Node& node, const DecodeContext& ctx) {
  const Node& map = untagged(node);
  if (map.is_null()) return hub::ProviderHeaders();
  hub::ProviderHeaders out;
  // The callback reports through its optional: an engaged one carries the refusal, an empty one
  // means the entry was taken.
  auto err = visit_entries(map, ctx, "a map", [&](std::string_view key, const Node& value, const DecodeContext& c) {
    std::vector<std::string> texts;
    // A null value still records the name, with no texts, so provider_header_pairs later sends
    // nothing for it. {A: [x, y], B: null} gives A two texts and B none.
    if (!value.is_null()) {
      auto list = list_of(&read_string_value)(value, c);
      if (!list) return std::optional<ConfigError>(std::move(list.error()));
      texts = std::move(*list);
    }
    out.insert_or_assign(std::string(key), std::move(texts));
    return std::optional<ConfigError>();
  });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

}  // namespace

template <>
struct Decode<hub::ProviderOverrideSchema> {
  static Decoded<hub::ProviderOverrideSchema> read(const Node& node, const DecodeContext& ctx) {
    using S = hub::ProviderOverrideSchema;
    // The optional members tell an absent key from one set to false or 0, which is why the
    // explicitly named decoders are wrapped in optional_of.
    static const OptionFields<S> fields =
        OptionFields<S>("OverrideSchema")
            .field("tfo", &S::tfo, optional_of(&weak::decode_bool))
            .field("mptcp", &S::mptcp, optional_of(&weak::decode_bool))
            .field("udp", &S::udp, optional_of(&weak::decode_bool))
            .field("udp-over-tcp", &S::udp_over_tcp, optional_of(&weak::decode_bool))
            .field("up", &S::up)
            .field("down", &S::down)
            .field("dialer-proxy", &S::dialer_proxy)
            .field("skip-cert-verify", &S::skip_cert_verify, optional_of(&weak::decode_bool))
            .field("interface-name", &S::interface_name)
            .field("routing-mark", &S::routing_mark, optional_of(&weak::decode_i32))
            .field("ip-version", &S::ip_version)
            .field("additional-prefix", &S::additional_prefix)
            .field("additional-suffix", &S::additional_suffix)
            .field("proxy-name", &S::proxy_name, &read_list_or_null<hub::OverrideProxyName>);
    return fields.read(node, ctx);
  }
};

template <>
struct Decode<hub::ProxyProviderSchema> {
  static Decoded<hub::ProxyProviderSchema> read(const Node& node, const DecodeContext& ctx) {
    using S = hub::ProxyProviderSchema;
    // `payload` and `header` name their own readers because a null there means empty and their
    // elements follow stricter rules. `type` is not marked required here;
    // read_proxy_provider_entry tests for it before decoding.
    static const OptionFields<S> fields = OptionFields<S>("ProxyProviderSchema")
                                              .field("type", &S::type)
                                              .field("path", &S::path)
                                              .field("url", &S::url)
                                              .field("proxy", &S::proxy)
                                              .field("interval", &S::interval)
                                              .field("filter", &S::filter)
                                              .field("exclude-filter", &S::exclude_filter)
                                              .field("exclude-type", &S::exclude_type)
                                              .field("dialer-proxy", &S::dialer_proxy)
                                              .field("size-limit", &S::size_limit)
                                              .field("payload", &S::payload, &read_provider_payload)
                                              .field("health-check", &S::health_check)
                                              .field("override", &S::override_)
                                              .field("header", &S::header, &read_provider_headers);
    return fields.read(node, ctx);
  }
};

}  // namespace vexa::config

namespace vexa::hub {

namespace {

using config::Node;

base::Result<ProviderEntry> refuse_entry(std::string text) {
  return base::fail(base::BaseError::message(std::move(text)));
}

// The entry with `health-check` and `override` lowered like the entry
// itself, when they are mappings; other values are left to the decoder.
Node with_lowered_blocks(const Node& entry) {
  // The keys of `entry` must already be lowered, since the two names are compared exactly.
  // `Health-Check: {Enable: true}` arrives here as `health-check` and leaves with `enable` inside.
  // Other values, such as `payload` and `header`, are pushed as they came, and the entries keep
  // their order.
  config::CollectionBuilder out(Node::Kind::Map);
  for (const config::NodeEntry& e : entry.entries()) {
    const bool block = e.key.is_string() && (e.key.as_string() == "health-check" || e.key.as_string() == "override");
    out.push(e.key, block && e.value.is_map() ? config::group_mapping_from_entries(e.value) : e.value);
  }
  return out.finish(entry.mark());
}

}  // namespace

// `proxy_name` is not carried over; an entry where it is not empty has been refused by
// read_proxy_provider_entry. Designated initialisers must follow the order in which
// ProviderOverride declares its members.
ProviderOverride ProviderOverrideSchema::values() const {
  return ProviderOverride{.tfo = tfo,
                          .mptcp = mptcp,
                          .udp = udp,
                          .udp_over_tcp = udp_over_tcp,
                          .up = up,
                          .down = down,
                          .dialer_proxy = dialer_proxy,
                          .skip_cert_verify = skip_cert_verify,
                          .interface_name = interface_name,
                          .routing_mark = routing_mark,
                          .ip_version = ip_version,
                          .additional_prefix = additional_prefix,
                          .additional_suffix = additional_suffix};
}

base::Result<ProviderEntry> read_proxy_provider_entry(const Node& written) {
  // Anything but a mapping is treated as an empty one, so a null or a number is refused for its
  // missing `type` rather than with an error of its own.
  const Node entry = config::group_mapping_from_entries(written.is_map() ? written : Node::mapping({}, written.mark()));
  std::vector<std::string> unset;
  // The block is lowered here just for this lookup, because with_lowered_blocks has not run yet.
  // Only the presence of `enable` is tested; its value is left to the decoder.
  if (const Node* check = entry.find("health-check"); check != nullptr && check->is_map())
    if (config::group_mapping_from_entries(*check).find("enable") == nullptr)
      unset.emplace_back("'health-check' has unset fields: enable");
  if (entry.find("type") == nullptr) unset.emplace_back("'' has unset fields: type");
  // Both gaps are reported in one text, the health check first, joined by a comma without a space:
  // "'health-check' has unset fields: enable,'' has unset fields: type".
  if (!unset.empty()) {
    std::string text = unset.front();
    for (std::size_t i = 1; i < unset.size(); ++i) text += "," + unset[i];
    return refuse_entry(std::move(text));
  }

  auto decoded = config::decode<ProxyProviderSchema>(with_lowered_blocks(entry));
  if (!decoded) return refuse_entry(decoded.error().message());
  ProviderEntry out{std::move(*decoded)};
  // `s` refers into `out`, so `out` must not be moved from while the checks below still read it.
  const ProxyProviderSchema& s = out.schema;
  // An entry without a health check goes through the same parse with an empty text.
  auto ranges = group::ExpectedStatus::parse(s.health_check ? s.health_check->expected_status : std::string());
  if (!ranges) return refuse_entry(std::move(ranges.error()));
  out.expected_status = std::move(*ranges);
  if (!s.filter.empty() || !s.exclude_filter.empty())
    return refuse_entry("provider filter/exclude-filter (regexp2) not supported [L-M7-PROV-FILTER-DEFERRED]");
  if (s.override_ && !s.override_->proxy_name.empty())
    return refuse_entry("provider override.proxy-name (regexp2) not supported [L-M7-PROV-FILTER-DEFERRED]");
  return out;
}

group::HealthCheckOptions provider_health_options(const ProviderEntry& entry) {
  // Without a `health-check` block the record's own defaults apply: no url, not enabled, lazy, and
  // a timeout of 0 that becomes 5000 ms.
  const ProviderHealthSchema hc = entry.schema.health_check.value_or(ProviderHealthSchema{});
  group::HealthCheckOptions o;
  o.proxies = group::make_proxy_list({});
  o.url = hc.url;
  o.lazy = hc.lazy;
  // A negative figure is read as unset: taken as unsigned it would be a
  // check every 136 years, or a probe that never times out.
  o.timeout_ms = hc.timeout > 0 ? static_cast<std::uint32_t>(hc.timeout) : 5000;
  // Without a url, the expected status and the interval keep the defaults of HealthCheckOptions,
  // even when `enable` is true. With a url and `enable` set, an interval of 60 stays 60, while 0
  // and -1 both become 300.
  if (!hc.url.empty()) {
    o.expected_status = entry.expected_status;
    if (hc.enable) o.interval_s = hc.interval > 0 ? static_cast<std::uint32_t>(hc.interval) : 300;
  }
  return o;
}

std::vector<std::string> provider_exclude_types(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // The pieces are views into `text`; each is copied into a string so that the result can outlive
  // it. "a||b" gives "a", "" and "b".
  for (std::string_view piece : base::split(text, '|')) out.emplace_back(piece);
  return out;
}

// The digest branch depends on the url alone, so the same url leads to the same file on every run.
// It is taken only for type "http" with no path; every other case resolves `path` and checks the
// resolved text, which is also the text returned.
base::Result<std::string> provider_content_path(const ProxyProviderSchema& schema, const constant::Path& path) {
  if (schema.type == "http" && schema.path.empty())
    return path.home_join("proxies", base::md5_hex(base::md5_digest(base::text_bytes(schema.url))));
  std::string resolved = path.resolve(schema.path);
  if (!path.is_safe_path(resolved)) return base::fail(base::BaseError::message(path.err_not_safe_path(resolved)));
  return resolved;
}

fetch::HeaderList provider_header_pairs(const ProviderHeaders& headers) {
  fetch::HeaderList out;
  // Names come in the map's order and texts in list order: {A: [x, y], B: []} becomes (A, x), (A,
  // y).
  for (const auto& [name, values] : headers)
    for (const std::string& value : values) out.emplace_back(name, value);
  return out;
}

std::uint64_t provider_size_limit(std::int64_t size_limit) {
  // The sign is tested before the cast, since -1 taken as unsigned would be the largest possible
  // limit instead of the cap.
  return size_limit > 0 ? static_cast<std::uint64_t>(size_limit) : kProxyProviderDownloadCap;
}

}  // namespace vexa::hub
