/*
 * Decodes a SOCKS5 entry through a table of the shared proxy server fields plus "udp".
 */
#include "outbound/socks5/option.hpp"

namespace vexa::config {

Decoded<outbound::socks5::Socks5Option> Decode<outbound::socks5::Socks5Option>::read(const Node& node,
                                                                                     const DecodeContext& ctx) {
  using outbound::socks5::Socks5Option;
  // Built on the first call and reused by later ones; the language makes that first initialization
  // thread-safe.
  static const OptionFields<Socks5Option> fields = outbound::options::proxy_server_fields<Socks5Option>(
      "Socks5Option", [](OptionFields<Socks5Option>&& f) { return std::move(f).field("udp", &Socks5Option::udp); });
  return fields.read(node, ctx);
}

}  // namespace vexa::config
