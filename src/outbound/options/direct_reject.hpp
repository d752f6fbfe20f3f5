// The records of the two types that have no server: a name and the common
// options.
#pragma once

#include <string>

#include "config/decode.hpp"
#include "config/raw_proxy.hpp"

namespace vexa::outbound::options {

struct DirectOption : config::BasicOption {
  std::string name;
};

struct RejectOption : config::BasicOption {
  std::string name;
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
