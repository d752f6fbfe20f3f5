// The REJECT-DROP wait on the real clock: a buffered read ends with EOF only
// after a full minute.
#include <gtest/gtest.h>

#include "outbound/builtin.hpp"
#include "support/test_runtime.hpp"

namespace vexa::outbound {
namespace {

using namespace std::chrono_literals;

TEST(DropWaitSlowTest, BufferedReadEndsAfterSixtySeconds) {
  vexa::testing::TestRuntime t;
  auto out = builtin_reject_drop(nullptr, t.runtime_ptr());
  t.run(
      [&]() -> io::Task<> {
        Metadata md;
        auto conn = co_await out->dial_context(md);
        auto buf = io::Buffer::with_size(64);
        const auto started = std::chrono::steady_clock::now();
        auto r = co_await (*conn)->read_buffer(buf);
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r ? "ok" : r.error().message(), "EOF");
        EXPECT_GE(waited, 60s);
        EXPECT_LT(waited, 90s);
      }(),
      120s);
}

}  // namespace
}  // namespace vexa::outbound
