// The Mux.Cool frames of the v2ray-plugin's `mux` option: one session (id
// 0), opened once with a New frame to a fixed TCP target, then Keep frames
// carrying data. Incoming frames are read as their metadata says: its
// whole length, then data when the option announces it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/buffer.hpp"
#include "base/error.hpp"

namespace vexa::proto::plugin_mux {

namespace status {
inline constexpr std::uint8_t kNew = 1;
inline constexpr std::uint8_t kKeep = 2;
inline constexpr std::uint8_t kEnd = 3;
inline constexpr std::uint8_t kKeepAlive = 4;
}  // namespace status

inline constexpr std::uint8_t kOptionData = 0x01;
inline constexpr std::size_t kMaxMetadata = 512;
inline constexpr std::size_t kMaxData = 0xFFFF;
inline constexpr std::string_view kInvalidMetalen = "invalid metalen";

// The New frame of session 0 to TCP 127.0.0.1:0, without data.
void append_new_frame(base::Bytes& out);
// `data` in Keep frames of session 0, at most kMaxData bytes each; one
// frame without data bytes for an empty `data`.
void append_keep_frames(base::Bytes& out, base::ConstByteSpan data);

// A metadata length as read: more than kMaxMetadata, or too short to hold
// the session, status and option, fails with kInvalidMetalen.
base::Result<std::size_t> check_metalen(std::uint16_t metalen);

struct Metadata {
  std::uint16_t session = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  bool has_data() const { return (option & kOptionData) != 0; }
};
// The fields at the front of metadata checked by check_metalen.
Metadata parse_metadata(base::ConstByteSpan metadata);

}  // namespace vexa::proto::plugin_mux
