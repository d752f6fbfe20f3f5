// The VMess key derivation: HMAC-SHA-256 keyed with a fixed label, nested
// once more per path element, each layer's hash being the layer below.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/buffer.hpp"

namespace vexa::proto::vmess {

using Key16 = std::array<std::uint8_t, 16>;
using KdfOutput = std::array<std::uint8_t, 32>;

// The labels the peer fixes, each the first element of a path.
namespace label {
inline constexpr std::string_view kAuthIdEncryption = "AES Auth ID Encryption";
inline constexpr std::string_view kHeaderLengthKey = "VMess Header AEAD Key_Length";
inline constexpr std::string_view kHeaderLengthNonce = "VMess Header AEAD Nonce_Length";
inline constexpr std::string_view kHeaderKey = "VMess Header AEAD Key";
inline constexpr std::string_view kHeaderNonce = "VMess Header AEAD Nonce";
inline constexpr std::string_view kResponseLengthKey = "AEAD Resp Header Len Key";
inline constexpr std::string_view kResponseLengthIv = "AEAD Resp Header Len IV";
inline constexpr std::string_view kResponseKey = "AEAD Resp Header Key";
inline constexpr std::string_view kResponseIv = "AEAD Resp Header IV";
}  // namespace label

// `key` through the layers of `path` (at least one element).
KdfOutput kdf(std::span<const std::uint8_t, 16> key, std::span<const base::ConstByteSpan> path);

// The first 16 bytes (an AES-128 key) or 12 (a GCM nonce) of kdf.
Key16 kdf16(std::span<const std::uint8_t, 16> key, std::initializer_list<base::ConstByteSpan> path);
std::array<std::uint8_t, 12> kdf12(std::span<const std::uint8_t, 16> key,
                                   std::initializer_list<base::ConstByteSpan> path);

}  // namespace vexa::proto::vmess
