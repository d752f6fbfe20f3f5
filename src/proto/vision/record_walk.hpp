// The outer TLS record boundaries in a byte stream taken in pieces of any
// size, for a reader that hands the TLS engine more than one record at a
// time and still refuses a declared length at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/buffer.hpp"

namespace vexa::proto::vision {

inline constexpr std::size_t kRecordHeaderSize = 5;

class RecordWalk {
 public:
  // Records whose body is longer than `max_body` are refused.
  explicit RecordWalk(std::size_t max_body) : max_body_(max_body) {}

  // Takes the next bytes of the stream up to a header that declares a body
  // over the most: how many lie before it (all of them when none does).
  std::size_t take(base::ConstByteSpan bytes);
  // The body length of that header, once one has been met.
  std::optional<std::size_t> refused() const { return refused_; }

 private:
  std::size_t max_body_;
  std::size_t body_left_ = 0;  // of the record being passed over
  std::array<std::uint8_t, kRecordHeaderSize> head_{};
  std::size_t head_have_ = 0;
  std::optional<std::size_t> refused_;
};

}  // namespace vexa::proto::vision
