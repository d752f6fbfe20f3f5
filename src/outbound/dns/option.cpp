/*
 * Decodes a DNS entry from its config node: name is required, and the remaining keys go to
 * BasicOption's own deserializer.
 */
#include "outbound/dns/option.hpp"

#include "config/option_record.hpp"

namespace vexa::config {

Decoded<outbound::dns::DnsOption> Decode<outbound::dns::DnsOption>::read(const Node& node, const DecodeContext& ctx) {
  using outbound::dns::DnsOption;
  // Built on the first call and reused.
  static const OptionFields<DnsOption> fields =
      OptionFields<DnsOption>("DnsOption")
          .field("name", &DnsOption::name)
          .required()
          .leftover(&DnsOption::basic, &outbound::options::BasicOption::deserialize);
  return fields.read(node, ctx);
}

}  // namespace vexa::config
