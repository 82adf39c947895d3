#include "scan/scan.h"

#include <gtest/gtest.h>

TEST(Placeholder, IsPositionAndX) { EXPECT_EQ(scan::placeholder(3), "3x"); }
