/*
 * Pins the digest to fixed vectors and the shape check to its edges: lengths 63, 64 and 65, a
 * wrong digit, and empty text.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larkspur {
namespace {

TEST(Digest, Sha256MatchesKnownVectors)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, RecognisesItsOwnShapeInEitherCase)
{
    const std::string digest = sha256_hex("abc");
    EXPECT_TRUE(is_sha256_hex(digest));
    EXPECT_TRUE(is_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    EXPECT_FALSE(is_sha256_hex(digest.substr(1)));
    EXPECT_FALSE(is_sha256_hex(digest + "0"));
    // The length is still 64, so the 'g' alone must cause the refusal.
    EXPECT_FALSE(is_sha256_hex("g" + digest.substr(1)));
    EXPECT_FALSE(is_sha256_hex(""));
}

} // namespace
} // namespace larkspur
