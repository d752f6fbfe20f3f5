// Maps of text to text inside option blocks (request headers): read
// strictly, since what they hold reaches a server as written. Keys and
// values must be YAML strings; a number is not turned into text here.
#pragma once

#include <string>
#include <utility>

#include "config/decode.hpp"

namespace vexa::outbound::options {

using TextMap = config::NamedMap<std::string>;

// A key of such a map: its tags removed, then a string ("invalid type:
// ..., expected a string" otherwise).
config::Decoded<std::string> read_text_key(const config::Node& key, const config::DecodeContext& ctx);
// One entry: the key by read_text_key, the value a string once its tags
// are removed.
config::Decoded<std::pair<std::string, std::string>> read_text_entry(const config::NodeEntry& entry,
                                                                     const config::DecodeContext& ctx);
// The whole map: tags removed, null the empty map, a mapping read entry by
// entry (a later key replaces the value of an earlier one), anything else
// "invalid type: ..., expected a map".
config::Decoded<TextMap> read_text_map(const config::Node& node, const config::DecodeContext& ctx);

}  // namespace vexa::outbound::options
