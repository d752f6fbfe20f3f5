/*
 * Turns a CipherError into a readable text or a debug form, both built from one table row picked
 * by the fault's number. Fields are appended only for the faults that carry them, and layer_error
 * puts the layer's name in front of the readable text.
 */
#include "proto/shadowsocks/cipher_error.hpp"

#include <array>

namespace vexa::proto::shadowsocks {

namespace {

struct FaultRow {
  std::string_view name;
  std::string_view text;  // before the fields, for the two length faults
};

// Indexed by the fault's number.
constexpr std::array kFaults = {
    FaultRow{"KeyLength", "子密钥长度错误"},
    FaultRow{"NonceLength", "nonce 长度错误"},
    FaultRow{"UnsupportedMethod", "不支持的 method: "},
    FaultRow{"PskDecode", "PSK base64 解码失败"},
    FaultRow{"NoEih", "Shadowsocks 2022 EIH support only available in AES ciphers"},
    FaultRow{"Aead", "AEAD seal/open 失败"},
    FaultRow{"Truncated", "帧字节不足"},
    FaultRow{"ZeroChunk", "非法的零长度块"},
    FaultRow{"PacketIdNotUnique", "packet id not unique"},
    FaultRow{"BadTimestamp", "bad timestamp"},
    FaultRow{"TooManyServerSessions", "server session changed more than once during the last minute"},
    FaultRow{"BadClientSessionId", "bad client session"},
};
// Ties the row count to the last enumerator, 11 + 1 = 12. It does not notice swapped rows, so a
// new fault needs its row at the matching position.
static_assert(kFaults.size() == static_cast<std::size_t>(CipherFault::BadClientSessionId) + 1);

const FaultRow& fault_row(CipherFault fault) { return kFaults[static_cast<std::size_t>(fault)]; }

bool has_lengths(CipherFault fault) { return fault == CipherFault::KeyLength || fault == CipherFault::NonceLength; }

}  // namespace

// NonceLength with want 12 and got 8 gives "nonce 长度错误: 期望 12, 实际 8". The unsupported-method row
// already ends in a colon and blank, so the name is appended directly.
std::string CipherError::text() const {
  std::string out(fault_row(fault).text);
  if (has_lengths(fault)) out += ": 期望 " + std::to_string(want) + ", 实际 " + std::to_string(got);
  if (fault == CipherFault::UnsupportedMethod) out += method;
  return out;
}

std::string CipherError::debug() const {
  std::string out(fault_row(fault).name);
  if (has_lengths(fault)) out += " { want: " + std::to_string(want) + ", got: " + std::to_string(got) + " }";
  if (fault == CipherFault::UnsupportedMethod) out += "(\"" + method + "\")";
  return out;
}

base::BaseError layer_error(std::string_view layer, CipherError error) {
  return base::BaseError::message(std::string(layer) + ": " + error.text());
}

}  // namespace vexa::proto::shadowsocks
