// The facts about libalpm known when building are those of the libalpm the program runs with.

#include "alpm/compat.hpp"

#include <gtest/gtest.h>

namespace larkspur {
namespace {

TEST(Compat, WhatTheBuildKnowsIsWhatLibalpmSays)
{
    EXPECT_STREQ(alpm_compat::k_library_version, alpm_version());
    EXPECT_EQ(alpm_compat::k_has_signatures,
              (alpm_capabilities() & ALPM_CAPABILITY_SIGNATURES) != 0);
}

} // namespace
} // namespace larkspur
