/*
 * Writes the head of an unmasked text frame through the WebSocket protocol code, passing no mask
 * key.
 */
#include "controller/ws_frame.hpp"

#include "proto/websocket/frame.hpp"

namespace vexa::controller {

std::size_t write_text_frame_head(std::uint64_t payload_size, std::span<std::uint8_t, kWsMaxFrameHead> out) {
  return proto::websocket::write_frame_head(proto::websocket::opcode::kText, payload_size, nullptr, out);
}

}  // namespace vexa::controller
