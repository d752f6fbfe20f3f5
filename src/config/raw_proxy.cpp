#include "config/raw_proxy.hpp"

namespace vexa::config {

Decoded<constant::DnsPrefer> read_ip_version(const Node& node, const DecodeContext& ctx) {
  auto text = read_weak_text(node, ctx);
  if (!text) return std::unexpected(std::move(text.error()));
  return constant::parse_dns_prefer(*text);
}

Decoded<bool> read_weak_flag(const Node& node, const DecodeContext& ctx) {
  auto flag = read_weak_bool(node, ctx);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return flag->value_or(false);
}

}  // namespace vexa::config
