/*
 * Registers one log test that succeeds as soon as it runs.
 */
#include <gtest/gtest.h>
TEST(log, Builds) { SUCCEED(); }
