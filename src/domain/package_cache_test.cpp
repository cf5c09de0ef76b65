// The names of package files: what makepkg writes splits into name and version, what else
// shares a cache directory is no package file.

#include "domain/package_cache.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace larkspur {
namespace {

// Runs each file name of one table through parse_package_file_name and compares name and version
// with the expected pair, or expects no value at all. The accepted rows pin down where a name with
// dashes ends: in "python-3to2-1.1.1-2-any" the last three dashes cut off version, release and
// architecture, so "python-3to2" stays the name though a digit follows its dash.
TEST(PackageFileName, SplitsNameAndVersionOrRejectsTheFile)
{
    struct Case {
        const char* filename;
        // No value means the parser has to refuse the file name.
        std::optional<PackageFileName> expected;
    };
    const Case cases[] = {
        {"lib32-foo-1:2.0-3-x86_64.pkg.tar.zst", PackageFileName{"lib32-foo", "1:2.0-3"}},
        {"python-3to2-1.1.1-2-any.pkg.tar.xz", PackageFileName{"python-3to2", "1.1.1-2"}},
        {"foo-1.0-1.1-x86_64.pkg.tar", PackageFileName{"foo", "1.0-1.1"}},
        {"foo-bar-baz-2.0rc1-10-i686.pkg.tar.gz", PackageFileName{"foo-bar-baz", "2.0rc1-10"}},
        {"g++-13.2.1-3-x86_64.pkg.tar.zst", PackageFileName{"g++", "13.2.1-3"}},
        // Signatures, downloads in progress and whatever else shares the directory.
        {"foo-1.0-1-x86_64.pkg.tar.zst.sig", std::nullopt},
        {"foo-1.0-1-x86_64.pkg.tar.zst.part", std::nullopt},
        {"foo-1.0-1-x86_64.pkg.tar.part", std::nullopt},
        {"foo-1.0-1-x86_64.pkg.tar.zst.sig.part", std::nullopt},
        {"foo-1.0-1-x86_64.tar.zst", std::nullopt},
        {"foo-1.0-1-x86_64.pkg.tar.zst.old", std::nullopt},
        {"foo-1.0-1-x86_64.pkg.tar.7z", std::nullopt},
        {"foo-1.0-1-x86_64.pkg.tar.", std::nullopt},
        {"extra.db", std::nullopt},
        // Names makepkg does not write.
        {"foo.pkg.tar.zst", std::nullopt},
        {"1.0-1-x86_64.pkg.tar.zst", std::nullopt},
        {"foo-1.0-x86_64.pkg.tar.zst", std::nullopt},
        {"foo-1.0-rc1-x86_64.pkg.tar.zst", std::nullopt},
        {"foo-1.0-1--x86_64.pkg.tar.zst", std::nullopt},
        {"foo-1.0-1-.pkg.tar.zst", std::nullopt},
        {"foo-x:1.0-1-any.pkg.tar.zst", std::nullopt},
        {"foo-1:2:3-1-any.pkg.tar.zst", std::nullopt},
        {"foo-:1.0-1-any.pkg.tar.zst", std::nullopt},
        {"-foo-1.0-1-any.pkg.tar.zst", std::nullopt},
        {".foo-1.0-1-any.pkg.tar.zst", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_package_file_name(c.filename);
        // Both sides must agree on whether there is a value before either is read: ASSERT_EQ
        // leaves the test on a mismatch, so c.expected is not dereferenced empty below. Rows after
        // the failing one are then not run, and the streamed file name tells which row it was.
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.filename;
        if (parsed) {
            EXPECT_EQ(parsed->name, c.expected->name) << c.filename;
            EXPECT_EQ(parsed->version, c.expected->version) << c.filename;
        }
    }
}

} // namespace
} // namespace larkspur
