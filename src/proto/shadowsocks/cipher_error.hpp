// The failures of the Shadowsocks key schedule and chunk framing, and the
// connection error a layer reports them as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vexa::proto::shadowsocks {

// The numbers are fixed: the debug names and texts are looked up by them.
enum class CipherFault : std::uint8_t {
  KeyLength = 0,
  NonceLength = 1,
  UnsupportedMethod = 2,
  PskDecode = 3,
  NoEih = 4,
  Aead = 5,
  Truncated = 6,
  ZeroChunk = 7,
  PacketIdNotUnique = 8,
  BadTimestamp = 9,
  TooManyServerSessions = 10,
  BadClientSessionId = 11,
};

struct CipherError {
  CipherFault fault = CipherFault::Aead;
  std::size_t want = 0;  // KeyLength, NonceLength
  std::size_t got = 0;
  std::string method = {};  // UnsupportedMethod

  static CipherError key_length(std::size_t want, std::size_t got) { return {CipherFault::KeyLength, want, got}; }
  static CipherError unsupported(std::string_view method) {
    return {CipherFault::UnsupportedMethod, 0, 0, std::string(method)};
  }

  // "子密钥长度错误: 期望 32, 实际 16", "AEAD seal/open 失败", ...
  std::string text() const;
  // The variant's name, with its fields where it has any:
  // `KeyLength { want: 32, got: 16 }`, `UnsupportedMethod("rc4")`.
  std::string debug() const;

  bool operator==(const CipherError&) const = default;
};

// The error "<layer>: <cipher text>", as the layer that met it reports it.
base::BaseError layer_error(std::string_view layer, CipherError error);

}  // namespace vexa::proto::shadowsocks
