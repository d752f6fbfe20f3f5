#include "outbound/socks5/option.hpp"

namespace vexa::config {

Decoded<outbound::socks5::Socks5Option> Decode<outbound::socks5::Socks5Option>::read(const Node& node,
                                                                                     const DecodeContext& ctx) {
  using outbound::socks5::Socks5Option;
  static const Fields<Socks5Option> fields = outbound::options::with_proxy_server(
      Fields<Socks5Option>("Socks5Option").field("udp", &Socks5Option::udp, &weak::decode_bool));
  return fields.read(node, ctx);
}

}  // namespace vexa::config
