// A sync database entry's desc, read field by field as libalpm reads it.

#include "records/desc.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace larkspur {
namespace {

// The values in the input all differ, so a key stored in the wrong field fails its own comparison
// instead of passing by chance.
TEST(SyncDesc, ParsesEveryFieldAQueryShows)
{
    // The closing %DESC% section has no blank line after it, so the end of the text must also end
    // a section.
    const SyncDescFields fields = parse_sync_desc(
        "%FILENAME%\nf.pkg\n\n%DESC%\nd\n\n%URL%\nu\n\n%PACKAGER%\np\n\n%ARCH%\nx86_64\n\n"
        "%LICENSE%\nMIT\nBSD\n\n%GROUPS%\ng\n\n%PROVIDES%\npv=1\n\n%DEPENDS%\ndp>=2\n\n"
        "%OPTDEPENDS%\nod: why\n\n%CONFLICTS%\ncf\n\n%REPLACES%\nrp\n\n%CSIZE%\n12\n\n"
        "%ISIZE%\n-3\n\n%BUILDDATE%\n1700000000\n\n%DESC%\nsecond\n");
    EXPECT_EQ(fields.description, "second"); // a repeated key: libalpm keeps the last
    EXPECT_EQ(fields.url, "u");
    EXPECT_EQ(fields.filename, "f.pkg");
    EXPECT_EQ(fields.packager, "p");
    EXPECT_EQ(fields.architecture, "x86_64");
    // Two lines under one key become two elements, in the order they stand.
    EXPECT_EQ(fields.licenses, (std::vector<std::string_view>{"MIT", "BSD"}));
    EXPECT_EQ(fields.groups, (std::vector<std::string_view>{"g"}));
    EXPECT_EQ(fields.provides, (std::vector<std::string_view>{"pv=1"}));
    EXPECT_EQ(fields.depends, (std::vector<std::string_view>{"dp>=2"}));
    // The line stays whole: neither the colon nor the space splits it.
    EXPECT_EQ(fields.optdepends, (std::vector<std::string_view>{"od: why"}));
    EXPECT_EQ(fields.conflicts, (std::vector<std::string_view>{"cf"}));
    EXPECT_EQ(fields.replaces, (std::vector<std::string_view>{"rp"}));
    EXPECT_EQ(fields.download_size, 12);
    // A parser that accepted a sign would give -3 here.
    EXPECT_EQ(fields.installed_size, -1); // not bare digits
    EXPECT_EQ(fields.build_date, 1700000000);
}

} // namespace
} // namespace larkspur
