/*
 * Holds a single test that passes whenever it is built and run.
 */
#include <gtest/gtest.h>
TEST(Constant, Builds) { SUCCEED(); }
