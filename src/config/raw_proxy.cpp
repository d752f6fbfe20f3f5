/*
 * Reads an IP version preference as text and then parses it, passing a decoding error on
 * unchanged.
 */
#include "config/raw_proxy.hpp"

namespace vexa::config {

Decoded<constant::DnsPrefer> read_ip_version(const Node& node, const DecodeContext& ctx) {
  auto text = weak::decode_text(node, ctx);
  if (!text) return std::unexpected(std::move(text.error()));
  return constant::parse_dns_prefer(*text);
}

}  // namespace vexa::config
