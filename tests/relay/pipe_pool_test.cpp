#include "relay/pipe_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace vexa::relay {
namespace {

// A pipe grown for a stalled reader holds that much while leased, and goes
// back to the cache at its usual size: the next lease of it (a plain relay's,
// say) must not send bytes on in bursts of the grown size.
TEST(PipePool, AGrownPipeHoldsMoreAndGoesBackAtItsUsualSize) {
  int fd = -1;
  std::size_t usual = 0;
  {
    auto pipe = PipeLease::take();
    ASSERT_TRUE(pipe);
    fd = pipe->write_fd();
    usual = pipe->capacity();
    ASSERT_TRUE(pipe->grow(4 * usual));
    EXPECT_GE(pipe->capacity(), 4 * usual);
    EXPECT_EQ(static_cast<std::size_t>(::fcntl(fd, F_GETPIPE_SZ)), pipe->capacity());
    // More than the usual size goes in without a reader.
    const std::vector<char> bytes(2 * usual, 'x');
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::vector<char> back(bytes.size());
    EXPECT_EQ(::read(pipe->read_fd(), back.data(), back.size()), static_cast<ssize_t>(back.size()));
  }
  auto again = PipeLease::take();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->write_fd(), fd) << "the emptied pipe was not cached";
  EXPECT_EQ(again->capacity(), usual);
  EXPECT_EQ(static_cast<std::size_t>(::fcntl(fd, F_GETPIPE_SZ)), usual);
}

}  // namespace
}  // namespace vexa::relay
