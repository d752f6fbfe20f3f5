// Destinations that are no hosts: a stream dialled to one of these tells the
// server which protocol follows inside it. Both ends must agree on them, so
// every side reads them from here.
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

}  // namespace vexa::proto::markers
