// The Mux.Cool frames a server reads and sends (the layout is in
// proto/muxcool/xudp.hpp): the header block as the server takes it apart,
// and the frames it writes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "base/buffer.hpp"
#include "proto/muxcool/xudp.hpp"

namespace vexa::proto::muxcool {

using xudp::Network;
using xudp::Status;

// The smallest header block: session id, status, option.
inline constexpr std::size_t kMinHeaderBlock = 4;
// Largest data of one frame.
inline constexpr std::size_t kMaxData = 65535;

struct FrameHeader {
  std::uint16_t session_id = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  // Present when the block carries one (New, addressed Keep).
  std::optional<std::uint8_t> network;
  // The decoded address; absent for none or the no-address forms.
  std::optional<base::Bytes> addr;
  bool has_data() const { return (option & xudp::option::kData) != 0; }
};

enum class HeaderError : std::uint8_t { Short, BadAddress };

// The L bytes that follow the length field. Bytes after the address (an
// XUDP global id) are ignored.
std::expected<FrameHeader, HeaderError> decode_header_block(base::ConstByteSpan block);

// The header of a Keep frame that carries `len` (at most kMaxData) data
// bytes on a stream sub-connection: 00 04, id, 02, 01, length.
inline constexpr std::size_t kKeepHeaderLen = 8;
void encode_keep_header(base::ByteSpan out, std::uint16_t session_id, std::size_t len);
// End, with option 02 when `error` is set, else 00.
base::Bytes end_frame(std::uint16_t session_id, bool error);
// A Keep frame of a datagram from `source` (SOCKS5 form); without an
// address when `source` cannot be put in port-first form.
base::Bytes udp_keep_frame(std::uint16_t session_id, base::ConstByteSpan source, base::ConstByteSpan payload);

}  // namespace vexa::proto::muxcool
