/*
 * Decodes a configuration node into a MieruOption through a table that ties each key to a struct
 * member. Keys the table does not list go on to BasicOption::deserialize, which fills the nested
 * `basic` record, so a key common to all outbounds is added there and not here.
 */
#include "outbound/mieru/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::mieru::MieruOption;

Decoded<MieruOption> Decode<MieruOption>::read(const Node& node, const DecodeContext& ctx) {
  // Built on the first call and reused afterwards. Each required() marks the field just before it,
  // so the pair must move together; `port` and `port-range` carry no mark because an entry may
  // give one in place of the other.
  static const OptionFields<MieruOption> fields =
      OptionFields<MieruOption>("MieruOption")
          .field("name", &MieruOption::name)
          .required()
          .field("server", &MieruOption::server)
          .required()
          .field("port", &MieruOption::port)
          .field("port-range", &MieruOption::port_range)
          .field("transport", &MieruOption::transport)
          .required()
          .field("udp", &MieruOption::udp)
          .field("username", &MieruOption::username)
          .required()
          .field("password", &MieruOption::password)
          .required()
          .field("multiplexing", &MieruOption::multiplexing)
          .field("handshake-mode", &MieruOption::handshake_mode)
          .field("traffic-pattern", &MieruOption::traffic_pattern)
          .leftover(&MieruOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
