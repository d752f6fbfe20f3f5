/*
 * Reads a config node as a list of strings, with null taken as the empty list and any failure
 * returned as a decode error.
 */
#include "outbound/options/text_list.hpp"

#include "config/option_record.hpp"

namespace vexa::outbound::options {

config::Decoded<std::vector<std::string>> read_text_list(const config::Node& node, const config::DecodeContext& ctx) {
  const config::Node& inner = config::option_detail::untagged(node);
  if (inner.is_null()) return std::vector<std::string>();
  return config::list_of(&config::StrictShape<std::string>::read)(inner, ctx);
}

}  // namespace vexa::outbound::options
