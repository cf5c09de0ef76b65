/*
 * Checks the digest functions against known SHA-256 and MD5 values, the hasher against the
 * one-call digest of the same bytes, and the shape test against near misses. The expected value
 * for the hasher comes from sha256 itself, so that test relies on the known vectors to show that
 * sha256 is right.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace larkspur {
namespace {

TEST(Digest, Sha256MatchesKnownVectors)
{
    EXPECT_EQ(sha256_text("").value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_text("abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, KnownVectorsOfEachDigest)
{
    // Both text functions have the same signature, so a plain function pointer lets one loop run
    // them all.
    const struct {
        Result<std::string> (*digest)(std::string_view);
        std::string_view bytes, hex;
    } cases[] = {
        {sha256_text, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {sha256_text, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {md5_text, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {md5_text, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& c : cases) {
        const auto hex = c.digest(c.bytes);
        ASSERT_TRUE(hex.has_value()) << hex.error().message;
        EXPECT_EQ(*hex, c.hex) << c.bytes;
    }
}

// The parts, however cut, give the digest of the whole; a spent hasher gives no second digest.
TEST(Digest, HasherOfPartsGivesTheDigestOfTheWhole)
{
    const std::string whole = std::string(100000, 'x') + "tail";
    const Sha256 expected = sha256(whole).value();
    EXPECT_EQ(hex_text(expected), sha256_text(whole).value());
    // The text has 100004 bytes. Parts of 7 leave a last part of 2 bytes, and parts of 65536 leave
    // one of 34468; substr shortens the last part by itself. The whole size gives a single add.
    for (const std::size_t part :
         {std::size_t{1}, std::size_t{7}, std::size_t{65536}, whole.size()}) {
        auto hasher = Sha256Hasher::start();
        ASSERT_TRUE(hasher.has_value()) << hasher.error().message;
        for (std::size_t at = 0; at < whole.size(); at += part)
            ASSERT_TRUE(hasher->add(std::string_view(whole).substr(at, part)).has_value());
        EXPECT_EQ(hasher->finish().value(), expected) << part;
        // The first finish emptied the hasher, so both calls must report a failure instead of
        // starting a new digest.
        EXPECT_FALSE(hasher->finish().has_value());
        EXPECT_FALSE(hasher->add("more").has_value());
    }
    // With no add at all, the result is the digest of the empty text.
    auto empty = Sha256Hasher::start();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(hex_text(empty->finish().value()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, RecognisesItsOwnShapeInEitherCase)
{
    const std::string digest = sha256_text("abc").value();
    EXPECT_TRUE(is_sha256_hex(digest));
    EXPECT_TRUE(is_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    // One digit short, one too many, then the right length with a letter outside the hexadecimal
    // range.
    EXPECT_FALSE(is_sha256_hex(digest.substr(1)));
    EXPECT_FALSE(is_sha256_hex(digest + "0"));
    EXPECT_FALSE(is_sha256_hex("g" + digest.substr(1)));
    EXPECT_FALSE(is_sha256_hex(""));
}

} // namespace
} // namespace larkspur
