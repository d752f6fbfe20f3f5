/*
 * Maps the keys of an ssh entry onto SshOption through one table of fields, and hands the leftover
 * to BasicOption::deserialize to fill the basic part.
 */
#include "outbound/ssh/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

using outbound::ssh::SshOption;

Decoded<SshOption> Decode<SshOption>::read(const Node& node, const DecodeContext& ctx) {
  // Static, so the table is built on the first read and reused by later ones; the language makes
  // concurrent first calls build it once.
  static const OptionFields<SshOption> fields =
      OptionFields<SshOption>("SshOption")
          .field("name", &SshOption::name)
          .required()
          .field("server", &SshOption::server)
          .required()
          .field("port", &SshOption::port)
          .required()
          .field("username", &SshOption::username)
          .required()
          .field("password", &SshOption::password)
          .field("private-key", &SshOption::private_key)
          .field("private-key-passphrase", &SshOption::private_key_passphrase)
          .field("host-key", &SshOption::host_key)
          .field("host-key-algorithms", &SshOption::host_key_algorithms)
          .leftover(&SshOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
