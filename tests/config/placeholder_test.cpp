/*
 * Passes without checking anything, so it shows the test target builds.
 */
#include <gtest/gtest.h>
TEST(config, Builds) { SUCCEED(); }
