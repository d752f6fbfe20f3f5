/*
 * Passes once its binary compiles, links and runs; asserts no networking behaviour.
 */
#include <gtest/gtest.h>
TEST(net, Builds) { SUCCEED(); }
