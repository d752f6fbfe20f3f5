// Small text helpers for values that come from the environment and from
// configuration: UTF-8 checks, Unicode white-space trimming, ASCII case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa::constant {

bool is_utf8(std::string_view bytes);

// base::utf8_lossy for text held in a string.
std::string utf8_lossy(std::string_view bytes);

// Strips characters with the Unicode White_Space property from both ends.
// Ill-formed bytes are not white space and stop the trim.
std::string_view trim_unicode_space(std::string_view text);

// The non-empty runs between characters with the Unicode White_Space
// property ("a \t b" has two).
std::vector<std::string_view> split_unicode_space(std::string_view text);

// Every piece between separators, empty ones included ("a,,b" has three).
std::vector<std::string_view> split(std::string_view text, char sep);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace vexa::constant
