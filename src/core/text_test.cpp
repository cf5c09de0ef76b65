#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace larkspur {
namespace {

TEST(ToLower, FullUnicodeMapping)
{
    const struct {
        std::string text;
        std::string lower;
    } cases[] = {
        {"LibFOO-2", "libfoo-2"},
        {"\xC3\x9C"
         "BER GR\xC3\x96\xC3\x9F"
         "E",
         "\xC3\xBC"
         "ber gr\xC3\xB6\xC3\x9F"
         "e"},                                                    // ÜBER GRÖßE
        {"\xC4\xB0", "i\xCC\x87"},                                // İ grows into i + combining dot
        {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"}, // ΣΑΣ: final sigma at the end
        {"\xE2\x84\xAA", "k"}, // KELVIN SIGN lower-cases to ASCII k
        {"A\xFF"
         "B",
         "a\xFF"
         "b"}, // invalid bytes pass through
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
}

TEST(LowerCaseMatcher, AsciiFastPathAgreesWithFullMapping)
{
    const struct {
        std::string query;
        std::string text;
        bool matches;
    } cases[] = {
        {"LIB", "zlib compression", true},
        {"Compr", "ZLIB COMPRESSION", true},
        {"", "anything", true},
        {"k",
         "\xE2\x84\xAA"
         "elvin",
         true},                         // the text is not ASCII: full mapping finds k
        {"i", "\xC4\xB0stanbul", true}, // İ lower-cases to i + U+0307
        {"\xC3\xBC",
         "\xC3\x9C"
         "ber",
         true}, // ü finds Ü
        {"\xC3\xBC", "uber", false},
        {"\xCF\x83", "\xCE\xA3\xCE\xB1", true}, // σ finds the capital sigma of Σα
        {"libfoo", "lib", false},
    };
    for (const auto& c : cases) {
        const LowerCaseMatcher matcher(to_lower(c.query));
        EXPECT_EQ(matcher.matches(c.text), c.matches) << c.query << " in " << c.text;
        // The reference: lower-case both in full, then a plain substring test.
        EXPECT_EQ(to_lower(c.text).find(to_lower(c.query)) != std::string::npos, c.matches);
    }
}

TEST(WithTrailingSlash, OneSlashAtTheEnd)
{
    const std::pair<std::string, std::string> cases[] = {
        {"/var/lib/pacman", "/var/lib/pacman/"},
        {"/var/lib/pacman/", "/var/lib/pacman/"},
        // Only a missing slash is added; one too many is left as written.
        {"/var/lib/pacman//", "/var/lib/pacman//"},
        {"/", "/"},
        {"", "/"},
        {"relative", "relative/"},
    };
    for (const auto& [directory, expected] : cases)
        EXPECT_EQ(with_trailing_slash(directory), expected) << directory;
}

} // namespace
} // namespace larkspur
