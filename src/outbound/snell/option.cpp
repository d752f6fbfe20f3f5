/*
 * Maps the keys of an entry and of its nested `obfs-opts` block onto their records through field
 * tables. Each read hands the node to its table, and the basic options are filled by BasicOption's
 * own deserialize.
 */
#include "outbound/snell/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::snell::ObfsOpts;
using outbound::snell::SnellOption;

Decoded<ObfsOpts> Decode<ObfsOpts>::read(const Node& node, const DecodeContext& ctx) {
  // A function-local static is built once, on the first call, even when several threads decode
  // together.
  static const OptionFields<ObfsOpts> fields =
      OptionFields<ObfsOpts>("ObfsOpts").field("mode", &ObfsOpts::mode).strict("host", &ObfsOpts::host);
  return fields.read(node, ctx);
}

Decoded<SnellOption> Decode<SnellOption>::read(const Node& node, const DecodeContext& ctx) {
  // No range is set on the version here: prepare_snell checks it, so a record that decodes may
  // still be refused.
  static const OptionFields<SnellOption> fields =
      OptionFields<SnellOption>("SnellOption")
          .field("name", &SnellOption::name)
          .required()
          .field("server", &SnellOption::server)
          .required()
          .field("port", &SnellOption::port)
          .required()
          .field("psk", &SnellOption::psk)
          .required()
          .field("udp", &SnellOption::udp)
          .field("version", &SnellOption::version)
          .field("obfs-opts", &SnellOption::obfs_opts)
          .leftover(&SnellOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
