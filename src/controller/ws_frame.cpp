#include "controller/ws_frame.hpp"

#include "base/wire.hpp"

namespace vexa::controller {

std::size_t write_text_frame_head(std::uint64_t payload_size, std::span<std::uint8_t, kWsMaxFrameHead> out) {
  constexpr std::uint8_t kFinText = 0x81;  // FIN, opcode 1 (text)
  out[0] = kFinText;
  if (payload_size < 126) {
    out[1] = static_cast<std::uint8_t>(payload_size);
    return 2;
  }
  if (payload_size <= 0xFFFF) {
    out[1] = 126;
    base::wire::store_be16(out.subspan(2), static_cast<std::uint16_t>(payload_size));
    return 4;
  }
  out[1] = 127;
  base::wire::store_be64(out.subspan(2), payload_size);
  return 10;
}

}  // namespace vexa::controller
