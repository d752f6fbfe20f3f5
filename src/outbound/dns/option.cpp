#include "outbound/dns/option.hpp"

namespace vexa::config {

Decoded<outbound::dns::DnsOption> Decode<outbound::dns::DnsOption>::read(const Node& node, const DecodeContext& ctx) {
  using outbound::dns::DnsOption;
  static const Fields<DnsOption> fields =
      with_basic(Fields<DnsOption>("DnsOption").field("name", &DnsOption::name, &weak::decode_text).required());
  return fields.read(node, ctx);
}

}  // namespace vexa::config
