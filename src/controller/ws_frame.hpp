// The one WebSocket frame the controller ever writes: an unmasked, final
// text frame from the server (RFC 6455 section 5.2). The streams never read
// what a client sends, so no parser lives here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vexa::controller {

// Longest frame head: two bytes and a 64-bit length.
inline constexpr std::size_t kWsMaxFrameHead = 10;

// Writes the head of a text frame carrying `payload_size` bytes into `out`
// and returns its length (2, 4 or 10). Lengths go out in network byte
// order whatever the host's; the 64-bit form is written from a 64-bit
// value, so 32-bit hosts encode it alike.
std::size_t write_text_frame_head(std::uint64_t payload_size, std::span<std::uint8_t, kWsMaxFrameHead> out);

}  // namespace vexa::controller
