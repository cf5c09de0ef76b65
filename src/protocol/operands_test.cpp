/*
 * Checks the conversions of argv operands and the text validators against literal inputs,
 * comparing values and often the exact error message. The argv arrays start with the program and
 * the command word, so the first operand is position 2; position 40, past the end of these arrays,
 * plays the missing operand. Operands keeps only a span over its array, so the array and the
 * strings it points to must outlive it. The tables set accepted texts beside near misses, so a
 * limit moved by one shows as a failing row.
 */
#include "protocol/operands.hpp"

#include <gtest/gtest.h>

namespace larkspur {
namespace {

TEST(ParseCount, AcceptsDigitsAndOneLeadingPlusOnly)
{
    // The two long neighbours mark the overflow edge: 18446744073709551615 is the largest 64-bit
    // value, and one more must give no value instead of wrapping to 0.
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"10", 10},
        {"+20", 20},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"+", std::nullopt},
        {"1e3", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt}, // an Arabic-Indic digit three
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_count(c.text), c.value) << "'" << c.text << "'";
}

TEST(Operands, ConvertByKindAndTreatMissingPositionsAsAbsent)
{
    // By position: 2 is "-1", 3 "+7", 4 the empty text, 5 "all", 6 "All", 7 "Installed", 8
    // "not-installed", 9 "true", 10 "TRUE", 11 the name list. Inserting an entry shifts the
    // positions used below.
    const char* argv[] = {
        "larkspur-backend", "cmd",  "-1",   "+7",          "", "all", "All", "Installed",
        "not-installed",    "true", "TRUE", " a, ,b ,,c\t"};
    const Operands operands(argv);
    // "-1" is present but does not convert, so it ends in the fallback 3 just as the missing
    // position 40 ends in its 9.
    EXPECT_EQ(operands.count(2, 3), 3u);
    EXPECT_EQ(operands.count(3, 3), 7u);
    EXPECT_EQ(operands.count(40, 9), 9u);
    EXPECT_EQ(operands.optional_text(4), std::nullopt);
    EXPECT_EQ(operands.optional_text(5), "all"); // "all" is literal text for a search
    EXPECT_EQ(operands.optional_filter_text(5), std::nullopt);
    EXPECT_EQ(operands.optional_filter_text(6), "All");
    // The words are matched with their case: "Installed" sets no filter, as "All" above stays a
    // literal filter text.
    EXPECT_EQ(operands.installed_filter(7), std::nullopt);
    EXPECT_EQ(operands.installed_filter(8), false);
    EXPECT_EQ(operands.installed_filter(40), std::nullopt);
    EXPECT_TRUE(operands.flag(9));
    EXPECT_FALSE(operands.flag(10));
    EXPECT_FALSE(operands.flag(40));
    EXPECT_EQ(operands.name_list(11), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(operands.name_list(4).empty());
    EXPECT_TRUE(operands.name_list(40).empty());
    // Position 4 is absent for optional_text yet valid here: required_text refuses a missing
    // position, not an empty text.
    EXPECT_EQ(operands.required_text(4, "name").value(), "");
    const auto missing = operands.required_text(40, "package name");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::usage);
    EXPECT_EQ(missing.error().message, "missing operand: package name");
}

TEST(Operands, PlanIsAbsentOrSixtyFourHexDigitsLowercased)
{
    // Kept in a named string because argv holds its c_str() pointer, which must stay valid while
    // the operands are read.
    const std::string upper(64, 'A');
    const char* argv[] = {"larkspur-backend", "cmd", "", upper.c_str(), "abc", "zz"};
    const Operands operands(argv);
    EXPECT_EQ(operands.plan(2).value(), std::nullopt);
    EXPECT_EQ(operands.plan(40).value(), std::nullopt);
    EXPECT_EQ(operands.plan(3).value(), std::string(64, 'a'));
    // "abc" has only hexadecimal digits but is too short, "zz" has none; both get the one message,
    // so callers cannot tell length from alphabet.
    for (const std::size_t position : {4u, 5u}) {
        const auto invalid = operands.plan(position);
        ASSERT_FALSE(invalid);
        EXPECT_EQ(invalid.error().kind, ErrorKind::usage);
        EXPECT_EQ(invalid.error().message, "invalid plan: not 64 hexadecimal digits");
    }
}

// An operand after those a command takes is a usage error naming it, an empty one too.
TEST(Operands, AnOperandBeyondThoseTakenIsRefused)
{
    // refuse_beyond counts operands, not argv positions: with 1 taken from `two`, "a" is skipped
    // and the empty text at position 3 is named. Taking 5 when only two are given passes, since
    // missing operands are not its concern.
    const char* none[] = {"larkspur-backend", "cmd"};
    const char* two[] = {"larkspur-backend", "cmd", "a", ""};
    EXPECT_TRUE(Operands(none).refuse_beyond(0));
    EXPECT_TRUE(Operands(two).refuse_beyond(2));
    EXPECT_TRUE(Operands(two).refuse_beyond(5));
    const struct {
        std::size_t taken;
        const char* message;
    } cases[] = {
        {0, "unexpected operand 'a'"},
        {1, "unexpected operand ''"},
    };
    for (const auto& c : cases) {
        const auto refused = Operands(two).refuse_beyond(c.taken);
        ASSERT_FALSE(refused) << c.taken;
        EXPECT_EQ(refused.error().kind, ErrorKind::usage);
        EXPECT_EQ(refused.error().message, c.message);
    }
}

// The operands of a synopsis as the command table writes them, one a word.
TEST(OperandsNamed, CountsTheWordsOfASynopsis)
{
    // The last row has blanks at both ends and a double one inside, and still counts 2: runs of
    // blanks separate words and make no empty ones.
    const struct {
        const char* synopsis;
        std::size_t count;
    } cases[] = {
        {"", 0},
        {"[force]", 1},
        {"NAME [repo]", 2},
        {"NAME VERSION [plan]", 3},
        {"[offset] [limit] [search] [filter] [repo_filter] [sort_by] [sort_dir]", 7},
        {" NAME  [plan] ", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(operands_named(c.synopsis), c.count) << "'" << c.synopsis << "'";
}

// Names outside their syntax are usage errors: the command line cannot be a request.
TEST(Operands, NamesKeepTheirSyntaxOrAreUsageErrors)
{
    // Each text goes through both checks. The glob rows pass only as ignore patterns, and the 256
    // and 257 byte rows show that the length limit belongs to the patterns alone: a package name
    // of 257 letters is accepted.
    const struct {
        std::string text;
        bool package_name;
        bool ignore_pattern;
    } cases[] = {
        {"linux-lts", true, true},
        {"lib32-gcc-libs", true, true},
        {"a@b.c_d+e", true, true},
        {"linux-*", false, true},
        {"[a-z]?!", false, true},
        {"", false, false},
        {"two words", false, false},
        {"extra/git", false, false},
        {"glibc>=2", false, false},
        {"caf\xC3\xA9", false, false},
        {"a\nb", false, false},
        {std::string(256, 'a'), true, true},
        {std::string(257, 'a'), true, false},
    };
    for (const auto& c : cases) {
        const auto name = check_package_name(c.text);
        EXPECT_EQ(name.has_value(), c.package_name) << c.text.substr(0, 20);
        // The error may be read only when there is no value, hence the guard instead of an
        // unconditional comparison.
        if (!name) {
            EXPECT_EQ(name.error().kind, ErrorKind::usage);
        }
        const auto pattern = check_ignore_pattern(c.text);
        EXPECT_EQ(pattern.has_value(), c.ignore_pattern) << c.text.substr(0, 20);
        if (!pattern) {
            EXPECT_EQ(pattern.error().kind, ErrorKind::usage);
        }
    }

    // Position 4 is empty and 6 holds one good entry and one bad, "a" and "b c"; the bad one makes
    // the whole list an error rather than being dropped.
    const char* argv[] = {"larkspur-backend", "cmd", "git", "a b", "", "linux, lib32-*", "a,b c"};
    const Operands operands(argv);
    EXPECT_EQ(operands.package_name(2, "package name").value(), "git");
    EXPECT_EQ(operands.package_name(3, "package name").error().message,
              "invalid package name 'a b': a name is made of letters, digits and @ . _ + -");
    // A missing position is reported as missing, not as an invalid name, so presence has to be
    // settled before the syntax.
    EXPECT_EQ(operands.package_name(40, "package name").error().message,
              "missing operand: package name");
    // The empty text counts as absent before the name check sees it; check_package_name itself
    // refuses an empty name.
    EXPECT_EQ(operands.optional_package_name(4).value(), std::nullopt);
    EXPECT_EQ(operands.optional_package_name(40).value(), std::nullopt);
    EXPECT_EQ(operands.optional_package_name(3).error().kind, ErrorKind::usage);
    EXPECT_EQ(operands.ignore_list(5).value(), (std::vector<std::string>{"linux", "lib32-*"}));
    EXPECT_TRUE(operands.ignore_list(40).value().empty());
    EXPECT_EQ(operands.ignore_list(6).error().kind, ErrorKind::usage);
}

TEST(ValidatePagination, LimitFromOneToAThousandAnyOffset)
{
    EXPECT_TRUE(validate_pagination(0, 1));
    EXPECT_TRUE(validate_pagination(UINT64_MAX, 1000));
    // The values are spelled as std::uint64_t because a braced list in a range-for needs one
    // common type.
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1001}, UINT64_MAX}) {
        const auto result = validate_pagination(0, limit);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "limit must be between 1 and 1000");
    }
}

TEST(ValidateSearchQuery, RejectsControlCharactersLengthAndBadUtf8)
{
    const std::string control = "search query must not contain control characters";
    // The embedded NUL row passes its length of 3, since a plain literal would end at the NUL and
    // leave the valid query "a". C2 80 and C2 9F encode U+0080 and U+009F, the ends of the second
    // control range, and C2 A0 is the first character after it. "a\xC3" stops in the middle of a
    // two-byte sequence.
    const struct {
        std::string query;
        std::optional<std::string> error;
    } cases[] = {
        {"", std::nullopt},
        {"lib", std::nullopt},
        {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", std::nullopt}, // U+2028 is not Cc
        {std::string(256, 'a'), std::nullopt},
        {std::string(257, 'a'), "search query is too long (at most 256 bytes)"},
        {std::string(128 * 1024, 'a'), "search query is too long (at most 256 bytes)"},
        {"a\tb", control},
        {"a\nb", control},
        {"a\rb", control},
        {std::string("a\0b", 3), control},
        {"a\x7f", control},
        {"a\xC2\x80", control},
        {"a\xC2\x9F", control},
        {"a\xC2\xA0", std::nullopt}, // no-break space is not a control
        {"a\xFF", "search query is not valid UTF-8"},
        {"a\xC3", "search query is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const auto result = validate_search_query(c.query);
        if (c.error) {
            ASSERT_FALSE(result) << c.query.substr(0, 20);
            EXPECT_EQ(result.error().message, *c.error);
        } else {
            EXPECT_TRUE(result) << c.query.substr(0, 20);
        }
    }
}

} // namespace
} // namespace larkspur
