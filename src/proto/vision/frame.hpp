// Vision frames: a command, the content's and the padding's lengths, the
// content and random padding, with the user id in front of a direction's
// first frame. The sender's rules (how a write is cut, which command a
// chunk carries, how much padding it gets) and the reader that takes the
// frames apart again are here; the connection applies them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "proto/vision/filter.hpp"

namespace vexa::proto::vision {

using UserId = std::array<std::uint8_t, 16>;

enum class Command : std::uint8_t {
  // More frames follow.
  Continue = 0,
  // Framing ends; the rest of the direction is plain payload inside TLS.
  End = 1,
  // Framing ends and the rest is the inner record stream, raw on TCP.
  Direct = 2,
};

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kFirstFrameHeaderSize = 16 + kFrameHeaderSize;
// A write this long or longer is cut into several frames.
inline constexpr std::size_t kCutAt = 8171;

// One frame: the user id when given, the command, both lengths, the
// content, the padding. Both lengths must fit 16 bits.
base::Bytes encode_padding_frame(base::ConstByteSpan content, Command command, const std::optional<UserId>& user_id,
                                 base::ConstByteSpan padding);
// The same appended to `out` (a request header already in it).
void append_padding_frame(base::Bytes& out, base::ConstByteSpan content, Command command,
                          const std::optional<UserId>& user_id, base::ConstByteSpan padding);

// The length of the next chunk cut off `rest`: all of it below kCutAt, else
// up to its last application-data record header when that lies between 21
// and kCutAt, else 4096.
std::size_t next_chunk_size(base::ConstByteSpan rest);

// The command a chunk is framed with, given the filter's flags now.
Command choose_command(base::ConstByteSpan chunk, const FilterState& filter);

// Padding of `base` bytes plus a draw from [0, spread) (none when spread is 0).
struct PaddingRule {
  std::size_t base = 0;
  std::int64_t spread = 0;
};
// For a chunk of `chunk_size` bytes; the padding-only frame of an empty
// write uses kEmptyWritePadding.
PaddingRule padding_rule(std::size_t chunk_size, bool is_tls);
inline constexpr PaddingRule kEmptyWritePadding{900, 500};

// Takes the peer's side apart: the VLESS response header, then frames,
// until a frame with End or Direct has been consumed. Fed plaintext as it
// comes, in pieces of any size.
class Deframer {
 public:
  enum class Mode : std::uint8_t {
    Framed,
    // After End: the rest is plain payload inside TLS.
    Plain,
    // After Direct: the plaintext still buffered is payload, then the raw
    // transport.
    Direct,
  };

  explicit Deframer(const UserId& user_id) : user_id_(user_id) {}

  struct Step {
    // Bytes of the input taken.
    std::size_t used = 0;
    // Payload found at the front of what was taken (it lies within the input).
    base::ConstByteSpan content;
  };
  // Takes what it can from the front of `in`. Nothing taken (an empty input,
  // or a mode other than Framed) leaves the rest to the caller. Errors:
  // "unexpected response version", "XTLS Vision server responded unknown
  // UUID: <hex>", "XTLS Vision read unknown command: <n>" (after the
  // frame's content was handed out).
  base::Result<Step> step(base::ConstByteSpan in);

  Mode mode() const { return mode_; }
  // A header (response or frame) has begun but not ended: an end of stream
  // here is not a clean one.
  bool inside_header() const { return have_ > 0; }
  // Content of the current frame not yet handed out.
  std::uint32_t content_left() const { return content_left_; }

 private:
  enum class Stage : std::uint8_t { Response, Addons, Header, Content, Padding, Command };
  base::Result<Step> take_header(base::ConstByteSpan in, std::size_t need);
  base::Result<> finish_header();
  base::Result<> act();

  UserId user_id_;
  Mode mode_ = Mode::Framed;
  Stage stage_ = Stage::Response;
  bool expect_user_id_ = true;
  std::uint8_t command_ = 0;
  std::uint32_t content_left_ = 0;
  std::uint32_t padding_left_ = 0;
  std::uint32_t addons_left_ = 0;
  std::array<std::uint8_t, kFirstFrameHeaderSize> header_{};
  std::size_t have_ = 0;
};

}  // namespace vexa::proto::vision
