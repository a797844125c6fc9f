/*
 * Checks that quillfern_version() from the C header returns exactly 4.
 */
#include <gtest/gtest.h>

#include "quillfern.h"

TEST(Version, IsFour) { EXPECT_EQ(quillfern_version(), 4); }
