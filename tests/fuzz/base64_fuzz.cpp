// Fuzz target of the base64 decoders. Each mode either decodes or fails at a
// byte inside the input; what it decodes the credential decoder (which
// skips what it does not know) decodes alike; and whatever the encoder
// writes decodes back in every mode, in that mode's own form.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "fuzz_check.hpp"

namespace {

using vexa::base::Base64Mode;
using vexa::base::Bytes;

using vexa::fuzz::check;

constexpr std::array kModes = {Base64Mode::Standard, Base64Mode::StandardNoPad, Base64Mode::UrlSafe,
                               Base64Mode::UrlSafeNoPad};

bool url_safe(Base64Mode mode) { return (static_cast<std::uint8_t>(mode) & 2) != 0; }
bool pads(Base64Mode mode) { return (static_cast<std::uint8_t>(mode) & 1) == 0; }

// The input in the standard alphabet, for the skipping decoder.
std::string as_standard(std::string_view in, Base64Mode mode) {
  std::string out(in);
  if (url_safe(mode)) {
    std::ranges::replace(out, '-', '+');
    std::ranges::replace(out, '_', '/');
  }
  return out;
}

void decode_as_written(std::string_view in) {
  for (const Base64Mode mode : kModes) {
    const auto got = vexa::base::base64_decode_lenient(in, mode);
    if (!got) {
      check(got.error().offset < in.size());
      continue;
    }
    const std::string other_alphabet = url_safe(mode) ? "+/" : "-_";
    std::size_t symbols = 0;
    for (const char c : in) {
      check(other_alphabet.find(c) == std::string::npos);
      if (c != '\r' && c != '\n' && c != '=') ++symbols;
    }
    check(got->size() == symbols * 6 / 8);
    const auto skipped = vexa::base::base64_decode_skipping(as_standard(in, mode));
    check(skipped.has_value() && *skipped == *got);
  }
}

void encode_and_decode(vexa::base::ConstByteSpan plain) {
  using vexa::base::Base64Alphabet;
  using vexa::base::Base64Padding;
  const Bytes want(plain.begin(), plain.end());
  for (const Base64Mode mode : kModes) {
    const std::string form =
        vexa::base::base64_encode(plain, url_safe(mode) ? Base64Alphabet::Url : Base64Alphabet::Standard,
                                  pads(mode) ? Base64Padding::Padded : Base64Padding::Unpadded);
    const auto got = vexa::base::base64_decode_lenient(form, mode);
    check(got.has_value() && *got == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  decode_as_written(in);
  encode_and_decode({data, size});
  return 0;
}
