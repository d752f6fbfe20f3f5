/*
 * Succeeds whenever the test binary builds and starts; no relay code runs.
 */
#include <gtest/gtest.h>
TEST(relay, Builds) { SUCCEED(); }
