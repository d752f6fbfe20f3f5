/*
 * Steps over record bodies and collects record headers, keeping body_left_ and head_have_ between
 * calls so a record may be cut at any byte. The first length over the limit is latched in
 * refused_, after which take returns 0.
 */
#include "proto/vision/record_walk.hpp"

#include <algorithm>

#include "base/wire.hpp"

namespace vexa::proto::vision {

std::size_t RecordWalk::take(base::ConstByteSpan bytes) {
  if (refused_) return 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (body_left_ > 0) {
      const std::size_t n = std::min(body_left_, bytes.size() - at);
      body_left_ -= n;
      at += n;
      continue;
    }
    // Where this header began: here, or in an earlier piece.
    const std::size_t head_at = at >= head_have_ ? at - head_have_ : 0;
    const std::size_t n = std::min(kRecordHeaderSize - head_have_, bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n,
                head_.begin() + static_cast<std::ptrdiff_t>(head_have_));
    head_have_ += n;
    at += n;
    if (head_have_ < kRecordHeaderSize) break;
    head_have_ = 0;
    // The length is the last two header bytes, big-endian: 17 03 03 01 00 gives a body of 256.
    body_left_ = base::wire::load_be16(base::ConstByteSpan(head_).subspan(3));
    if (body_left_ > max_body_) {
      refused_ = body_left_;
      return head_at;
    }
  }
  return bytes.size();
}

}  // namespace vexa::proto::vision
