// For calls that used to crash the process: the call runs first in a child
// (gtest's threadsafe death-test style, which re-runs this test alone), so a
// fault that comes back fails only the test that finds it. The test then
// repeats the call in its own process, where its checks can look at the
// results; it returns early if the child did not survive.
//
//   KLOR_EXPECT_SURVIVES(pool.free(nullptr, "t.cpp", 1, 0));
//   if (HasFailure()) return;
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#define KLOR_EXPECT_SURVIVES(statement)                                              \
    do {                                                                             \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                              \
        EXPECT_EXIT(                                                                 \
            {                                                                        \
                statement;                                                           \
                std::_Exit(0);                                                       \
            },                                                                       \
            ::testing::ExitedWithCode(0), "")                                        \
            << "the process died in: " #statement;                                   \
    } while (0)
