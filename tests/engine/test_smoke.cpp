/*
 * Builds a two-port bus and checks that it exposes exactly two ports.
 */
#include <gtest/gtest.h>
#include "elements/bus.hpp"
TEST(Smoke, Builds) { Bus b(2); EXPECT_EQ(b.ports.size(), 2u); }
