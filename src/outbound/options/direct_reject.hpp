// The records of the two types that have no server: a name and the common
// options.
#pragma once

#include <string>

#include "config/decode.hpp"
#include "outbound/options/basic_option.hpp"

namespace vexa::outbound::options {

struct DirectOption {
  std::string name = {};
  BasicOption basic = {};
};

struct RejectOption {
  std::string name = {};
  BasicOption basic = {};
};

}  // namespace vexa::outbound::options

template <>
struct vexa::config::Decode<vexa::outbound::options::DirectOption> {
  static Decoded<vexa::outbound::options::DirectOption> read(const Node& n, const DecodeContext& c);
};
template <>
struct vexa::config::Decode<vexa::outbound::options::RejectOption> {
  static Decoded<vexa::outbound::options::RejectOption> read(const Node& n, const DecodeContext& c);
};
