/*
 * Decodes a config node into a ShadowSocksROption through one table that ties each key to a
 * member, with BasicOption::deserialize filling `basic` from the leftover.
 */
#include "outbound/ssr/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::ssr::ShadowSocksROption;

Decoded<ShadowSocksROption> Decode<ShadowSocksROption>::read(const Node& node, const DecodeContext& ctx) {
  // Built on the first call and shared by later ones, so nothing from `node` or `ctx` may enter
  // it. Each required() marks the field just before it; obfs-param, protocol-param and udp may be
  // absent.
  static const OptionFields<ShadowSocksROption> fields =
      OptionFields<ShadowSocksROption>("ShadowSocksROption")
          .field("name", &ShadowSocksROption::name)
          .required()
          .field("server", &ShadowSocksROption::server)
          .required()
          .field("port", &ShadowSocksROption::port)
          .required()
          .field("password", &ShadowSocksROption::password)
          .required()
          .field("cipher", &ShadowSocksROption::cipher)
          .required()
          .field("obfs", &ShadowSocksROption::obfs)
          .required()
          .field("obfs-param", &ShadowSocksROption::obfs_param)
          .field("protocol", &ShadowSocksROption::protocol)
          .required()
          .field("protocol-param", &ShadowSocksROption::protocol_param)
          .field("udp", &ShadowSocksROption::udp)
          .leftover(&ShadowSocksROption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
