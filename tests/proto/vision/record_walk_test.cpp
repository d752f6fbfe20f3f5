// The record walk over a stream cut into pieces of several sizes: a header
// declaring a body over the most stops the walk at that header's first
// byte (or at the piece that completes it), and it stays refused.
#include "proto/vision/record_walk.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/hex.hpp"

namespace vexa::proto::vision {
namespace {

using base::Bytes;
using base::ConstByteSpan;
using testing::hex;

// Bytes passed in all when `stream` is taken in pieces of `piece` bytes,
// and the refused length (0 for none).
std::pair<std::size_t, std::size_t> walk(const Bytes& stream, std::size_t piece, std::size_t max_body) {
  RecordWalk w(max_body);
  std::size_t passed = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto part = ConstByteSpan(stream).subspan(at, std::min(piece, stream.size() - at));
    passed += w.take(part);
  }
  return {passed, w.refused().value_or(0)};
}

TEST(VisionRecordWalk, StopsAtTheFirstHeaderOverTheMost) {
  const struct {
    const char* name;
    std::string stream;
    std::size_t passed;
    std::size_t refused;
  } cases[] = {
      {"records within the most", "1703030003 aabbcc 1703030000 1703030004 00112233", 22, 0},
      {"a body at the most", "1703030004 00112233", 9, 0},
      {"one over the most after a record", "1703030002 aabb 1703030005 0011223344", 7, 5},
      {"the first header already over", "17030341 01 00", 0, 0x4101},
      {"a header cut at the end", "1703030001 aa 170303", 9, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const auto [passed, refused] = walk(hex(c.stream), piece, 4);
      // The pieces before the one that completes a refused header have
      // passed already, its first bytes among them.
      const std::size_t completes_in = (c.passed + kRecordHeaderSize - 1) / piece * piece;
      EXPECT_EQ(passed, c.refused == 0 ? c.passed : std::max(c.passed, completes_in));
      EXPECT_EQ(refused, c.refused);
    }
  }
}

}  // namespace
}  // namespace vexa::proto::vision
