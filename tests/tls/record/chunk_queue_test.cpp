// The byte-chunk queue: vectored writes, buffered reading, the limit.
#include "tls/record/chunk_queue.hpp"

#include <gtest/gtest.h>

#include "records.hpp"

namespace vexa::tls::record {
namespace {

using testing::Bytes;
using testing::hex;

// Takes up to `take` bytes per call (or claims `claim`), recording what it
// was offered.
struct Writer final : TransportWriter {
  // All ones, so by default the limit never cuts a slice and the whole offer is accepted.
  std::size_t take = ~std::size_t{0};
  std::optional<std::size_t> claim;
  std::optional<base::IoErrorKind> fail;
  std::size_t calls = 0, slices = 0;
  Bytes written;
  IoResult write_vectored(std::span<const base::ConstByteSpan> offered) override {
    ++calls;
    slices = offered.size();
    if (fail) return std::unexpected(base::IoError::from_kind(*fail));
    std::size_t n = 0;
    for (const auto& s : offered) {
      // `take - n` cannot wrap: each round adds at most that much to `n`, so `n` stays at or below
      // `take`.
      const std::size_t k = std::min(s.size(), take - n);
      written.insert(written.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k));
      n += k;
    }
    // A claim replaces only the returned count; `written` still holds what was really copied.
    return claim.value_or(n);
  }
};

TEST(ChunkQueue, VectoredWritesTakeAtMost64Slices) {
  ChunkQueue queue;
  for (int i = 0; i < 70; ++i) queue.append(Bytes(3, static_cast<std::uint8_t>(i)));
  Writer writer;
  EXPECT_EQ(queue.write_to(writer).value(), 64u * 3);
  EXPECT_EQ(writer.slices, 64u);
  EXPECT_EQ(queue.len(), 6u * 3);
  // Chunks 0 to 63 went out, so the front is now chunk 64, three bytes of 0x40.
  EXPECT_EQ(testing::bytes_of(queue.fill()), hex("404040"));
}

TEST(ChunkQueue, PartialWritesResumeMidChunk) {
  ChunkQueue queue;
  queue.append(hex("01020304"));
  queue.append(hex("0506"));
  Writer writer;
  writer.take = 3;
  EXPECT_EQ(queue.write_to(writer).value(), 3u);
  writer.take = ~std::size_t{0};
  EXPECT_EQ(queue.write_to(writer).value(), 3u);
  EXPECT_EQ(writer.written, hex("010203040506"));
  EXPECT_TRUE(queue.empty());
  // With nothing queued the result is 0 and the writer is not called, so `calls` stays at 2.
  EXPECT_EQ(queue.write_to(writer).value(), 0u);
  EXPECT_EQ(writer.calls, 2u);
}

TEST(ChunkQueue, WriterFaults) {
  {
    ChunkQueue queue;
    queue.append(Bytes(8));
    Writer writer;
    writer.claim = 10;
    auto n = queue.write_to(writer);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().kind(), base::IoErrorKind::Other);
    EXPECT_NE(n.error().message().find("illegal write_vectored return value (10 > 8)"), std::string::npos);
    // The eight bytes did reach the writer, so they leave the queue even though its count of 10 is
    // refused.
    EXPECT_TRUE(queue.empty());
  }
  {
    ChunkQueue queue;
    queue.append(Bytes(8));
    Writer writer;
    writer.fail = base::IoErrorKind::BrokenPipe;
    EXPECT_EQ(queue.write_to(writer).error().kind(), base::IoErrorKind::BrokenPipe);
    // A writer's own error takes nothing from the queue, so the same bytes can be offered again.
    EXPECT_EQ(queue.len(), 8u);
  }
}

TEST(ChunkQueue, ReadFillConsumeAndLimit) {
  ChunkQueue queue(4);
  EXPECT_EQ(queue.append({}), 0u);
  EXPECT_TRUE(queue.fill().empty());
  queue.consume(0);
  queue.append(hex("0102"));
  queue.append(hex("030405"));
  // The limit does not cut an append here: 2 + 3 = 5 bytes are held over a limit of 4. Taking 1
  // and then 3 leaves one byte, and the queue is no longer full.
  EXPECT_TRUE(queue.is_full());
  EXPECT_EQ(testing::bytes_of(queue.fill()), hex("0102"));
  queue.consume(1);
  Bytes out(3);
  EXPECT_EQ(queue.read(out), 3u);
  EXPECT_EQ(out, hex("020304"));
  EXPECT_FALSE(queue.is_full());
  EXPECT_EQ(testing::bytes_of(queue.fill()), hex("05"));
}

TEST(ChunkQueueDeathTest, ConsumingPastTheFrontChunkStops) {
  ChunkQueue queue;
  queue.append(hex("0102"));
  queue.append(hex("03"));
  // Three bytes are queued, but only the two of the front chunk may be consumed in one call.
  EXPECT_DEATH(queue.consume(3), "illegal `BufRead::consume` usage");
}

}  // namespace
}  // namespace vexa::tls::record
