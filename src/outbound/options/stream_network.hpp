// The `network` option of the stream protocols that carry a transport
// (VMess, VLESS, Trojan): which carrier their stream rides on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vexa::outbound::options {

enum class StreamNetwork : std::uint8_t { Tcp, Ws, Grpc, H2, Xhttp };

// The carrier a `network` text names, compared byte for byte: "" and "tcp"
// are plain TCP, then "ws", "grpc", "h2" and "xhttp". Each protocol
// refuses, with its own message, the carriers it does not take.
std::optional<StreamNetwork> find_stream_network(std::string_view text);

}  // namespace vexa::outbound::options
