// The `fingerprint` option of the TLS clients: the SHA-256 digest of the one
// certificate (end entity or an intermediate) the server must present,
// written in hex with or without colons.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexa::tls::pin {

using FingerprintPin = std::array<std::uint8_t, 32>;

// The 32 digest bytes, or the text of the general TLS error that refuses
// the option: a browser preset name (those belong in `client-fingerprint`),
// a text that is not hex after the colons and the surrounding white space
// are removed, or a digest of another length.
std::expected<FingerprintPin, std::string> parse_fingerprint_pin(std::string_view text);

// How a general TLS error reads after a constructor's prefix.
inline std::string general_error_display(std::string_view text) { return "unexpected error: " + std::string(text); }

}  // namespace vexa::tls::pin
