/*
 * Holds one test that succeeds unconditionally and exercises no hub code.
 */
#include <gtest/gtest.h>
TEST(hub, Builds) { SUCCEED(); }
