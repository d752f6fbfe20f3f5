// Lists of texts inside option blocks (ALPN names, header values of the
// provider schemas), read strictly like the text maps beside them: every
// element must be a YAML string, a number is not turned into text.
#pragma once

#include <string>
#include <vector>

#include "config/decode.hpp"

namespace vexa::outbound::options {

// Tags removed, null the empty list, a sequence of strings (each element's
// tags removed too: "invalid type: ..., expected a string" otherwise),
// anything else "invalid type: ..., expected a sequence".
config::Decoded<std::vector<std::string>> read_text_list(const config::Node& node, const config::DecodeContext& ctx);

}  // namespace vexa::outbound::options
