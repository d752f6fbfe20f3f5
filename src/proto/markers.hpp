// Fixed names both ends of a protocol must agree on, so every side reads
// them from here: destinations that are no hosts (a stream dialled to one
// tells the server which protocol follows inside it) and the labels KCP's
// packet key is derived with.
#pragma once

#include <cstdint>
#include <string_view>

namespace vexa::proto::markers {

// A sing-mux session: the session request, then smux, yamux or h2mux.
inline constexpr std::string_view kSingMuxHost = "sp.mux.sing-box.arpa";
inline constexpr std::uint16_t kSingMuxPort = 444;

// A Mux.Cool session, as v2ray's clients dial it.
inline constexpr std::string_view kMuxCoolHost = "v1.mux.cool";
inline constexpr std::uint16_t kMuxCoolPort = 9527;

// KCP's packet layer: the HKDF salt (14 bytes) and info (18 bytes).
inline constexpr std::string_view kKcpKeySalt = "vexa-kcp-salt1";
inline constexpr std::string_view kKcpKeyInfo = "vexa-kcp-packet-v1";
static_assert(kKcpKeySalt.size() == 14 && kKcpKeyInfo.size() == 18);

}  // namespace vexa::proto::markers
