#include "config/raw_proxy.hpp"

#include <algorithm>
#include <type_traits>

#include "config/weak.hpp"

namespace vexa::config {

namespace {

// A base's member as one of R, which the field table is typed by.
template <class R, class T, class B>
T R::*member_of(T B::*m) {
  return static_cast<T R::*>(m);
}

// The keys every entry shares, of a record derived from BasicOption.
template <class R>
Fields<R> with_basic(Fields<R>&& fields) {
  return std::move(fields)
      .field("interface-name", member_of<R>(&BasicOption::interface_name))
      .field("routing-mark", member_of<R>(&BasicOption::routing_mark))
      .field("tfo", member_of<R>(&BasicOption::tfo))
      .field("mptcp", member_of<R>(&BasicOption::mptcp))
      .field("dialer-proxy", member_of<R>(&BasicOption::dialer_proxy))
      .fold_case();
}

// The common keys, `name`, `server` and `port` required, of a record
// derived from ServerOption.
template <class R>
Fields<R> with_server(Fields<R>&& fields) {
  auto member = []<class T, class B>(T B::*m) { return member_of<R>(m); };
  return with_basic(std::move(fields)
      .field("name", member(&ServerOption::name))
      .required()
      .field("server", member(&ServerOption::server))
      .required()
      .field("port", member(&ServerOption::port), &weak::decode_u16)
      .required()
      .field("username", member(&ServerOption::username))
      .field("password", member(&ServerOption::password))
      .field("tls", member(&ServerOption::tls))
      .field("skip-cert-verify", member(&ServerOption::skip_cert_verify))
      .field("fingerprint", member(&ServerOption::fingerprint))
      .field("certificate", member(&ServerOption::certificate))
      .field("private-key", member(&ServerOption::private_key)));
}

Decoded<HeaderList> read_headers(const Node& node, const DecodeContext& ctx) {
  if (!node.is_map()) return std::unexpected(ctx.error("'headers' expected a map", node.mark()));
  HeaderList out;
  auto err = visit_entries(node, ctx, "a map", [&](std::string_view key, const Node& value, const DecodeContext& c) {
    auto text = read_text(value, c);
    if (!text) return std::optional<ConfigError>(std::move(text.error()));
    out.emplace_back(std::string(key), std::move(*text));
    return std::optional<ConfigError>();
  });
  if (err) return std::unexpected(std::move(*err));
  return out;
}

}  // namespace

Decoded<HttpOption> Decode<HttpOption>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<HttpOption> fields = with_server(Fields<HttpOption>("HttpOption"))
                                               .field("sni", &HttpOption::sni)
                                               .field("headers", &HttpOption::headers, &read_headers);
  return fields.read(node, ctx);
}

Decoded<Socks5Option> Decode<Socks5Option>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<Socks5Option> fields =
      with_server(Fields<Socks5Option>("Socks5Option")).field("udp", &Socks5Option::udp);
  return fields.read(node, ctx);
}

Decoded<DnsOption> Decode<DnsOption>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<DnsOption> fields =
      with_basic(Fields<DnsOption>("DnsOption").field("name", &DnsOption::name).required());
  return fields.read(node, ctx);
}

// Texts are unique and every record is decoded by exactly one text.
static_assert([] {
  for (std::size_t i = 0; i < kProxyTypes.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (kProxyTypes[i].text == kProxyTypes[j].text) return false;
  for (std::size_t r = 0; r < std::variant_size_v<ProxyOption>; ++r)
    if (std::ranges::count(kProxyTypes, r, &ProxyType::record) != 1) return false;
  return true;
}());

const ProxyType* find_proxy_type(std::string_view text) {
  const auto it = std::ranges::find(kProxyTypes, text, &ProxyType::text);
  return it == kProxyTypes.end() ? nullptr : &*it;
}

base::Result<ProxyOption> parse_proxy_entry(const Node& entry, std::size_t index) {
  const std::string prefix = "proxy " + std::to_string(index) + ": ";
  auto fail = [&](std::string reason) { return base::fail(base::BaseError::message(prefix + reason)); };
  const Node* type_node = entry.is_map() ? entry.find("type") : nullptr;
  if (!type_node) return fail("missing type");
  const DecodeContext ctx;
  auto type = read_text(*type_node, ctx.key("type"));
  if (!type) return fail(type.error().reason());
  const ProxyType* kind = find_proxy_type(*type);
  if (!kind) return fail("unsupport proxy type: " + *type);
  if (!kind->decode) return fail(*type + ": outbound not built yet");
  auto record = kind->decode(entry, ctx);
  if (!record) return fail(record.error().reason());
  return std::move(*record);
}

}  // namespace vexa::config
