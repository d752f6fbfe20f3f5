#include "tls/pin/fingerprint_pin.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"

namespace vexa::tls::pin {

namespace {

// The names `client-fingerprint` takes; written here they are a mistake the
// user should hear about rather than a hex error.
constexpr std::string_view kBrowserNames[] = {"chrome", "firefox", "safari", "ios",    "android",
                                              "edge",   "360",     "qq",     "random", "randomized"};

// The character that starts at `at`, whole when it is well-formed UTF-8, so
// the message shows what the user typed rather than one byte of it.
std::string character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  const std::string_view candidate = text.substr(at, length);
  if (lead < 0x80 || (candidate.size() == length && base::is_utf8(candidate))) return std::string(candidate);
  return "\xEF\xBF\xBD";  // U+FFFD: a byte that starts no character
}

}  // namespace

std::expected<FingerprintPin, std::string> parse_fingerprint_pin(std::string_view text) {
  if (std::ranges::find(kBrowserNames, text) != std::end(kBrowserNames)) {
    return std::unexpected(
        "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
        "`client-fingerprint`");
  }
  std::string without_colons;
  without_colons.reserve(text.size());
  for (const char c : text)
    if (c != ':') without_colons += c;
  const std::string_view hex = base::trim_unicode_space(without_colons);
  if (hex.size() % 2 != 0) return std::unexpected("fingerprint string decode error: Odd number of digits");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = base::hex_value(hex[i]);
    const int low = base::hex_value(hex[i + 1]);
    if (high < 0 || low < 0) {
      const std::size_t at = high < 0 ? i : i + 1;
      return std::unexpected("fingerprint string decode error: Invalid character '" + character_at(hex, at) +
                             "' at position " + std::to_string(at));
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  FingerprintPin pin{};
  if (bytes.size() != pin.size()) {
    return std::unexpected("fingerprint string length error,need sha256 fingerprint (got " +
                           std::to_string(bytes.size()) + " bytes)");
  }
  std::ranges::copy(bytes, pin.begin());
  return pin;
}

}  // namespace vexa::tls::pin
