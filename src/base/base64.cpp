#include "base/base64.hpp"

namespace vexa::base {

namespace {

// By Base64Alphabet.
constexpr const char* kAlphabets[] = {
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
};

}  // namespace

std::string base64_encode(ConstByteSpan in, Base64Alphabet alphabet, Base64Padding padding) {
  const char* const digits = kAlphabets[static_cast<std::size_t>(alphabet)];
  const bool pad = padding == Base64Padding::Padded;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(digits[(v >> shift) & 0x3F]);
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(digits[(v >> 18) & 0x3F]);
    out.push_back(digits[(v >> 12) & 0x3F]);
    if (rest == 2) {
      out.push_back(digits[(v >> 6) & 0x3F]);
    } else if (pad) {
      out.push_back('=');
    }
    if (pad) out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view in) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}, Base64Alphabet::Standard,
                       Base64Padding::Padded);
}

std::string base64url_unpadded(ConstByteSpan in) {
  return base64_encode(in, Base64Alphabet::Url, Base64Padding::Unpadded);
}

}  // namespace vexa::base
