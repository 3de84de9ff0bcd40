/*
 * Checks that the runtime ABI's version export returns exactly 1.
 */
#include <gtest/gtest.h>

#include "quorvel/runtime_abi.h"

TEST(RuntimeAbiVersionTest, ReportsVersionOne) { EXPECT_EQ(quorvel_runtime_abi_version_v1(), 1u); }
