// The record of a `type: dns` entry: answered inside the process, so only a
// name and the common options.
#pragma once

#include <string>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::dns {

struct DnsOption {
  std::string name = {};
  options::BasicOption basic = {};
};

}  // namespace vexa::outbound::dns

template <>
struct vexa::config::Decode<vexa::outbound::dns::DnsOption> {
  static Decoded<vexa::outbound::dns::DnsOption> read(const Node& n, const DecodeContext& c);
};
