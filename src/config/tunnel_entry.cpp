/*
 * Reads one port-forward entry from either of its two written forms into a TunnelEntry. Decode
 * strips tags and then chooses by node kind: a text goes to parse_tunnel_text, a mapping goes to a
 * key table, and null gives an empty entry. Only the text form checks network names and endpoint
 * shape, so code that receives a TunnelEntry can't assume either holds.
 */
#include "config/tunnel_entry.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace vexa::config {
namespace {

// "host:port" with the port after the last ':'; an IPv6 host in brackets.
// Neither the host nor the port is checked further.
bool host_and_port(std::string_view s) {
  // The last colon is the separator: in "[::1]:53" it is at index 5, right after the bracket at 4.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    return s.find('[', 1) == std::string_view::npos && s.find(']', close + 1) == std::string_view::npos;
  }
  // An unbracketed host may hold no further colon, so "::1:53" is refused as ambiguous. An empty
  // host as in ":53" passes.
  return s.substr(0, colon).find(':') == std::string_view::npos && s.find_first_of("[]") == std::string_view::npos;
}

// The mapping form takes texts as they are; its networks may be null.
Decoded<std::vector<std::string>> read_networks(const Node& node, const DecodeContext& ctx) {
  if (node.is_null()) return std::vector<std::string>();
  return list_of(read_string_value)(node, ctx);
}

}  // namespace

std::expected<TunnelEntry, std::string> parse_tunnel_text(std::string_view text) {
  const auto parts = base::split(text, ',');
  if (parts.size() != 3 && parts.size() != 4) return std::unexpected("invalid tunnel config " + std::string(text));
  TunnelEntry entry;
  // Order and repeats are kept: "tcp/udp" gives two entries, and so does "tcp/tcp". Matching is
  // case-sensitive.
  for (std::string_view network : base::split(parts[0], '/')) {
    if (network != "tcp" && network != "udp") return std::unexpected("invalid tunnel network " + std::string(network));
    entry.network.emplace_back(network);
  }
  for (std::string_view endpoint : {parts[1], parts[2]}) {
    if (!host_and_port(endpoint)) return std::unexpected("invalid tunnel target or address " + std::string(endpoint));
  }
  entry.address = parts[1];
  entry.target = parts[2];
  // With three parts the proxy stays empty, which is how an entry without a proxy is told apart.
  if (parts.size() == 4) entry.proxy = parts[3];
  return entry;
}

Decoded<TunnelEntry> Decode<TunnelEntry>::read(const Node& node, const DecodeContext& ctx) {
  static const Fields<TunnelEntry> inner = Fields<TunnelEntry>("Inner")
                                               .field("network", &TunnelEntry::network, read_networks)
                                               .field("address", &TunnelEntry::address, read_string_value)
                                               .field("target", &TunnelEntry::target, read_string_value)
                                               .field("proxy", &TunnelEntry::proxy, read_string_value);
  // A tagged value may itself be tagged, so the loop peels until it meets a real value; the tags
  // have no influence.
  const Node* value = &node;
  while (value->kind() == Node::Kind::Tagged) value = &value->tagged_value();
  switch (value->kind()) {
    case Node::Kind::String: {
      auto entry = parse_tunnel_text(value->as_string());
      // Parsing knows only the text, so the position is added here, from the untagged value.
      if (!entry) return std::unexpected(ctx.error(std::move(entry.error()), value->mark()));
      return std::move(*entry);
    }
    case Node::Kind::Map: return inner.read(*value, ctx);
    case Node::Kind::Null: return TunnelEntry{};
    default: return std::unexpected(ctx.invalid_type(*value, "struct Inner"));
  }
}

}  // namespace vexa::config
