// The fixed labels both ends of the KCP packet layer derive their key
// with: the HKDF salt (14 bytes) and info (18 bytes).
#pragma once

#include <string_view>

namespace vexa::proto::kcp {

inline constexpr std::string_view kPacketKeySalt = "vexa-kcp-salt1";
inline constexpr std::string_view kPacketKeyInfo = "vexa-kcp-packet-v1";
static_assert(kPacketKeySalt.size() == 14 && kPacketKeyInfo.size() == 18);

}  // namespace vexa::proto::kcp
