// ASSERT_* returns, which a coroutine cannot; these end a Task<> instead.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "expected true: " << #cond; \
      co_return;                                   \
    }                                              \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
