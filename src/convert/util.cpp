/*
 * Holds small text rules for link conversion: reading a boolean word, cutting a list into an array
 * value, and changing or trying base64 alphabets.
 */
#include "convert/util.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace vexa::convert {

// The match is exact: "tRUE", "yes", an empty text and " true" with its space are all false.
bool boolean_word(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrueWords = {"1", "t", "T", "true", "TRUE", "True"};
  return std::ranges::find(kTrueWords, text) != kTrueWords.end();
}

ConvValue split_to_array(std::string_view text, char separator) {
  ConvArray items;
  for (const std::string_view piece : base::split(text, separator))
    items.push_back(ConvValue::text(std::string(piece)));
  return ConvValue::array(std::move(items));
}

std::string base64_to_url_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> base64_decode_first(std::string_view text, std::initializer_list<base::Base64Mode> modes) {
  // The unpadded modes refuse every '=', often only at the text's end: a
  // padded text skips them rather than being decoded once for nothing.
  const bool padded = text.find('=') != std::string_view::npos;
  const auto refuses_padding = [](base::Base64Mode mode) {
    return mode == base::Base64Mode::StandardNoPad || mode == base::Base64Mode::UrlSafeNoPad;
  };
  for (const base::Base64Mode mode : modes) {
    // When only unpadded modes are given, a text with '=' ends with no result and no decoding
    // attempt. The order of the modes matters, since a text may be valid in more than one.
    if (padded && refuses_padding(mode)) continue;
    if (auto decoded = base::base64_decode_lenient(text, mode)) return std::string(decoded->begin(), decoded->end());
  }
  return std::nullopt;
}

}  // namespace vexa::convert
