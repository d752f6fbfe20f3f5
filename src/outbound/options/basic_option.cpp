/*
 * Reads the dialer keys shared by outbound records from the entries an option record left over.
 * The record's own table runs first and passes its leftovers to BasicOption::deserialize, which
 * takes out what it knows and fills a BasicOption.
 */
#include "outbound/options/basic_option.hpp"

#include "config/option_record.hpp"

namespace vexa::outbound::options {

namespace {

// Goes through text first, so a node that cannot be read as text is an error, while a readable but
// unknown word still becomes a preference.
config::Decoded<constant::DnsPrefer> read_ip_version(const config::Node& node, const config::DecodeContext& ctx) {
  auto text = config::weak::decode_text(node, ctx);
  if (!text) return std::unexpected(std::move(text.error()));
  return constant::parse_dns_prefer(*text);
}

}  // namespace

config::Decoded<BasicOption> BasicOption::deserialize(config::Leftovers& list, const config::DecodeContext& ctx) {
  using B = BasicOption;
  // No key is required, so an entry with none of them yields the member defaults. The table is
  // built once and shared by later calls.
  static const config::OptionFields<B> fields = config::OptionFields<B>("BasicOption")
                                                    .field("tfo", &B::tfo, &config::weak::decode_leftover_bool)
                                                    .field("mptcp", &B::mptcp, &config::weak::decode_leftover_bool)
                                                    .field("interface-name", &B::interface_name)
                                                    .field("routing-mark", &B::routing_mark)
                                                    .field("ip-version", &B::ip_version, &read_ip_version)
                                                    .field("dialer-proxy", &B::dialer_proxy);
  return fields.take(list, ctx);
}

}  // namespace vexa::outbound::options
