/*
 * Frames the first writes and reads of each direction with a length header and filler, then lets
 * bytes through untouched. The two directions count their frames separately.
 */
#include "proto/singmux/padding.hpp"

#include <algorithm>

#include "base/wire.hpp"

namespace vexa::proto::singmux {

base::Result<> PaddingCodec::seal(base::ByteSpan header, base::ByteSpan payload, base::ByteSpan trailer) {
  if (sent_ >= kPaddedFrames) return {};
  base::wire::store_be16(header, static_cast<std::uint16_t>(payload.size()));
  base::wire::store_be16(header.subspan(2), static_cast<std::uint16_t>(trailer.size()));
  std::ranges::fill(trailer, std::uint8_t{0});
  ++sent_;
  // Drawn ahead because trailer_len must announce the filler before seal fills it; nothing is
  // drawn after the last padded frame.
  if (sent_ < kPaddedFrames) next_filler_ = filler_len_();
  return {};
}

base::Result<stream::Opened> PaddingCodec::open(base::ByteSpan in) {
  if (opened_ >= kPaddedFrames) return stream::Opened{in.size(), 0, in.size()};
  if (in.size() < kPaddedHeaderLen) return stream::Opened{};
  const std::size_t data = base::wire::load_be16(in);
  const std::size_t filler = base::wire::load_be16(in.subspan(2));
  const std::size_t whole = kPaddedHeaderLen + data + filler;
  if (in.size() < whole) {
    // Data of 65535 with 300 of filler needs 65839 bytes, more than kReadRoom.
    max_frame_ = std::max(kReadRoom, whole);
    return stream::Opened{};
  }
  ++opened_;
  max_frame_ = kReadRoom;
  return stream::Opened{whole, kPaddedHeaderLen, data};
}

}  // namespace vexa::proto::singmux
