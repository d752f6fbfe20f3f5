// How a plain YAML scalar is typed: the YAML 1.2 core schema (null, the six
// spellings of the booleans, integers in decimal, 0x, 0o and 0b forms,
// floats, else text), except that a digit run with a leading zero such as
// 007 is text. Quoted scalars are always texts and never come here.
#pragma once

#include <optional>
#include <string_view>

#include "config/node.hpp"

namespace vexa::config {

Node resolve_plain_scalar(std::string_view text, Mark mark = {});

// "0123", "-007": digits after an optional sign, a leading zero, more than
// one digit.
bool digits_but_not_number(std::string_view text);

// Whether writing `text` as a plain scalar would read back as something else
// than that text (null, a boolean, a number, or a leading-zero digit run).
bool plain_would_change(std::string_view text);

}  // namespace vexa::config
