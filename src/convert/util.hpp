// The small rules every share-link scheme shares.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "convert/value.hpp"

namespace vexa::convert {

// True exactly for 1, t, T, true, TRUE and True.
bool boolean_word(std::string_view text);

// Every piece between separators as a String, empty pieces (a trailing one
// too) kept: "h2,,http/1.1" gives three.
ConvValue split_to_array(std::string_view text, char separator);

// '+' to '-' and '/' to '_'; everything else, '=' too, copied.
std::string base64_to_url_safe(std::string_view text);

// The bytes of the first mode, in the order given, that decodes `text`
// (base::base64_decode_lenient); none when every mode fails.
std::optional<std::string> base64_decode_first(std::string_view text, std::initializer_list<base::Base64Mode> modes);

}  // namespace vexa::convert
