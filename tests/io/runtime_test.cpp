#include <gtest/gtest.h>

#include "io/runtime.hpp"

namespace vexa::io {
namespace {

TEST(MonotonicClock, NeverDecreases) {
  auto a = monotonic_since_start();
  auto b = monotonic_since_start();
  EXPECT_LE(a, b);
  EXPECT_GE(a.count(), 0);
}

}  // namespace
}  // namespace vexa::io
