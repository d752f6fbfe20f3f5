// Header values of proxy entries: texts that reach a server as written, so
// only scalars that have one text convert, and null is refused rather than
// sent empty.
#pragma once

#include <optional>
#include <string>

#include "config/decode.hpp"

namespace vexa::config::weak {

// A text as it is, a number as its decimal or float text; anything else
// "header value: expected string, got <value in diagnostic notation>".
Decoded<std::string> decode_header_value(const Node& node, const DecodeContext& ctx);

// The text a number key gives a header name; none for other kinds.
std::optional<std::string> header_number_text(const Node& node);

}  // namespace vexa::config::weak
