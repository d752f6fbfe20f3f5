/*
 * Checks that successive clock readings neither go backwards nor below zero, and that an exception
 * leaving one detached task neither escapes the context's run nor stops the task queued after it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "io/runtime.hpp"

namespace vexa::io {
namespace {

TEST(MonotonicClock, NeverDecreases) {
  auto a = monotonic_since_start();
  auto b = monotonic_since_start();
  EXPECT_LE(a, b);
  EXPECT_GE(a.count(), 0);
}

asio::awaitable<void> mark(bool& ran) {
  ran = true;
  co_return;
}

asio::awaitable<void> fail_after_mark(bool& ran) {
  ran = true;
  throw std::runtime_error("escapes the task");
  // Never reached, but it makes this function a coroutine: without it the throw would happen at
  // the call, before anything is spawned.
  co_return;
}

TEST(SpawnDetached, RunsEachTaskAndKeepsWhatEscapesOneInside) {
  asio::io_context ioc;
  bool first = false;
  bool second = false;
  spawn_detached_task(ioc.get_executor(), fail_after_mark(first));
  spawn_detached_task(ioc.get_executor(), mark(second));
  EXPECT_NO_THROW(ioc.run());
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace vexa::io
