// Cleaning the cache by paccache's rules on real cache directories. paccache is a shell script
// of pacman-contrib that is not always at hand, so each expectation is written from its rules:
// per directory, per package name and architecture, all but the newest KEEP go.

#include "domain/cache_cleaning.hpp"

#include "core/digest.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// One cache layout with the settings to clean it by and the files expected to go. The cases fill
// it by position, so the order of the fields matters.
struct RuleCase {
    const char* what;
    std::vector<std::string> files; // in the first cache directory, "b/" in front: the second
    InstalledVersions installed;
    // Written as {installed, uninstalled} in the cases: {3, 1} keeps three versions of an
    // installed package and one of any other.
    CacheKeep keep;
    std::vector<std::string> removed; // as the cleaning orders them
};

// Lays out the files in two cache directories, plans the cleaning, and gives the files it
// removes in its order, written as in the case.
std::vector<std::string> removed_by(const RuleCase& c, CacheCleaning* out = nullptr)
{
    const fixture::TempDir dir("larkspur-clean");
    const fs::path a = dir.path() / "a";
    const fs::path b = dir.path() / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    for (const auto& file : c.files) {
        if (file.starts_with("b/"))
            fixture::write_file(b / file.substr(2), "package");
        else
            fixture::write_file(a / file, "package");
    }
    // `a` is passed before `b`, and the expected lists compare the order of removal too.
    auto cleaning = plan_cache_cleaning({a.string(), b.string()}, c.installed, c.keep);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function gives a
    // vector. The check below leaves with an empty list instead.
    EXPECT_TRUE(cleaning) << cleaning.error().message;
    std::vector<std::string> removed;
    if (!cleaning)
        return removed;
    for (const auto& removal : cleaning->remove) {
        // The directory is told from the path's parent, since the same file name may lie in both
        // directories.
        const bool second = removal.file.path.parent_path() == b;
        removed.push_back((second ? "b/" : "") + removal.file.filename);
    }
    if (out != nullptr)
        *out = *cleaning;
    return removed;
}

// Each case goes through real files and the whole planning, so the reading and ordering of the
// cache are tested along with the selection. Nothing is deleted here.
TEST(CacheCleaning, RemovesWhatPaccacheRulesRemove)
{
    // 1.10 is newer than 1.2 by version but would sort before it as text, so an ordering by text
    // would fail the first case. The differing compression of the last file must not split the
    // group.
    const std::vector<std::string> foo_versions{
        "foo-1.0-1-x86_64.pkg.tar.zst", "foo-1.1-1-x86_64.pkg.tar.zst",
        "foo-1.2-1-x86_64.pkg.tar.zst", "foo-1.10-1-x86_64.pkg.tar.xz"};
    // In the second case 4 files with 1 kept make ranks 0 to 2 candidates. Rank 1 is the installed
    // 1.1-1 and is passed over, so 1.0-1 and 1.2-1 go, while 1.10-1 stays as the newest. The
    // installed version is thus kept on top of the number to keep, not as part of it.
    const RuleCase cases[] = {
        {"the three newest stay, by pacman's version order",
         foo_versions,
         {{"foo", "1.10-1"}},
         {3, 0},
         {"foo-1.0-1-x86_64.pkg.tar.zst"}},
        {"the installed version stays where paccache -k1 would remove it",
         foo_versions,
         {{"foo", "1.1-1"}},
         {1, 0},
         {"foo-1.0-1-x86_64.pkg.tar.zst", "foo-1.2-1-x86_64.pkg.tar.zst"}},
        {"keep 0 leaves the installed version alone",
         foo_versions,
         {{"foo", "1.10-1"}},
         {0, 0},
         {"foo-1.0-1-x86_64.pkg.tar.zst", "foo-1.1-1-x86_64.pkg.tar.zst",
          "foo-1.2-1-x86_64.pkg.tar.zst"}},
        {"no more files than kept: nothing goes", foo_versions, {{"foo", "1.0-1"}}, {4, 0}, {}},
        {"an uninstalled package keeps U versions",
         {"bar-1-1-any.pkg.tar.zst", "bar-2-1-any.pkg.tar.zst", "bar-3-1-any.pkg.tar.zst"},
         {},
         {3, 1},
         {"bar-1-1-any.pkg.tar.zst", "bar-2-1-any.pkg.tar.zst"}},
        {"U 0 removes every version of an uninstalled package",
         {"bar-1-1-any.pkg.tar.zst", "bar-2-1-any.pkg.tar.zst"},
         {{"foo", "1-1"}},
         {3, 0},
         {"bar-1-1-any.pkg.tar.zst", "bar-2-1-any.pkg.tar.zst"}},
        {"each architecture is ranked on its own",
         {"baz-1-1-x86_64.pkg.tar.zst", "baz-2-1-x86_64.pkg.tar.zst", "baz-1-1-any.pkg.tar.zst"},
         {},
         {3, 1},
         {"baz-1-1-x86_64.pkg.tar.zst"}},
        {"each directory is ranked on its own: a file in two counts in both",
         {"qux-1-1-any.pkg.tar.zst", "qux-2-1-any.pkg.tar.zst", "b/qux-1-1-any.pkg.tar.zst"},
         {},
         {3, 1},
         {"qux-1-1-any.pkg.tar.zst"}},
        {"the same version in two compressions counts twice",
         {"rel-1-1-any.pkg.tar.xz", "rel-1-1-any.pkg.tar.zst", "rel-2-1-any.pkg.tar.zst"},
         {{"rel", "2-1"}},
         {1, 0},
         {"rel-1-1-any.pkg.tar.xz", "rel-1-1-any.pkg.tar.zst"}},
        {"an epoch sorts after every version without one",
         {"ep-1:0.1-1-any.pkg.tar.zst", "ep-9.9-1-any.pkg.tar.zst"},
         {},
         {3, 1},
         {"ep-9.9-1-any.pkg.tar.zst"}},
        {"what is no package file stays: signatures alone, downloads, other files",
         {"foo-0.1-1-any.pkg.tar.zst.sig", "foo-0.2-1-any.pkg.tar.zst.part", "notes.txt"},
         {},
         {0, 0},
         {}},
    };
    // EXPECT lets the remaining cases run after one fails, and `what` tells which one it was.
    for (const auto& c : cases)
        EXPECT_EQ(removed_by(c), c.removed) << c.what;
}

// Follows one plan from its numbers to the files left on disk, then plans again on what remains.
TEST(CacheCleaning, ASignatureGoesWithItsPackageAndCountsInTheFreedBytes)
{
    const fixture::TempDir dir("larkspur-clean-sig");
    // Every file has a different size, so a wrong file or a forgotten signature shows in the sum.
    // The newest package has no signature.
    fixture::write_file(dir.path() / "foo-1-1-any.pkg.tar.zst", std::string(100, 'p'));
    fixture::write_file(dir.path() / "foo-1-1-any.pkg.tar.zst.sig", std::string(10, 's'));
    fixture::write_file(dir.path() / "foo-2-1-any.pkg.tar.zst", std::string(200, 'p'));
    fixture::write_file(dir.path() / "foo-2-1-any.pkg.tar.zst.sig", std::string(20, 's'));
    fixture::write_file(dir.path() / "foo-3-1-any.pkg.tar.zst", std::string(300, 'p'));
    const std::vector<std::string> dirs{dir.path().string()};
    // No package is installed, so `uninstalled` applies: of three files one stays, and the ranks
    // below 3 - 1 = 2 go.
    auto cleaning = plan_cache_cleaning(dirs, {}, {.installed = 3, .uninstalled = 1});
    ASSERT_TRUE(cleaning) << cleaning.error().message;
    ASSERT_EQ(cleaning->remove.size(), 2U);
    EXPECT_EQ(cleaning->remove[0].signature, dir.path() / "foo-1-1-any.pkg.tar.zst.sig");
    EXPECT_EQ(cleaning->remove[0].signature_size, 10);
    EXPECT_EQ(cleaning->freed, 100 + 10 + 200 + 20);
    // Only package files are counted: 3 found less 2 removed. Signatures enter neither number.
    EXPECT_EQ(cleaning->kept, 1U);
    // The plan names the package files only.
    EXPECT_EQ(cleaning->plan, sha256_text((dir.path() / "foo-1-1-any.pkg.tar.zst").string() + "\n" +
                                          (dir.path() / "foo-2-1-any.pkg.tar.zst").string() + "\n")
                                  .value());

    // The callback records the order in which files go, each package directly before its own
    // signature.
    std::vector<std::string> removed;
    const auto done = remove_cache_files(
        *cleaning, [] { return Result<>{}; },
        [&](const fs::path& path) { removed.push_back(path.filename().string()); });
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(removed,
              (std::vector<std::string>{"foo-1-1-any.pkg.tar.zst", "foo-1-1-any.pkg.tar.zst.sig",
                                        "foo-2-1-any.pkg.tar.zst", "foo-2-1-any.pkg.tar.zst.sig"}));
    // The directory itself is checked too, as the callback alone would not prove that the files
    // are gone.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"foo-3-1-any.pkg.tar.zst"});

    // Nothing to remove: the plan of no lines.
    auto clean = plan_cache_cleaning(dirs, {}, {.installed = 3, .uninstalled = 1});
    // The one file left is the newest of its group, so a second cleaning with the same numbers
    // finds nothing to do. An empty plan still has a hash, that of the empty text.
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->remove.empty());
    EXPECT_EQ(clean->plan, sha256_text("").value());
}

// Covers both ways a removal ends early: `proceed` giving an error, and a file that cannot be
// unlinked.
TEST(CacheCleaning, RemovalStopsWhereItIsToldToOrCannotRemove)
{
    const fixture::TempDir dir("larkspur-clean-stop");
    for (const char* name : {"foo-1-1-any.pkg.tar.zst", "foo-2-1-any.pkg.tar.zst"})
        fixture::write_file(dir.path() / name, "p");
    const std::vector<std::string> dirs{dir.path().string()};
    // The default numbers keep 0 versions of a package that is not installed, so both files are
    // planned for removal.
    auto cleaning = plan_cache_cleaning(dirs, {}, {});
    ASSERT_TRUE(cleaning);
    ASSERT_EQ(cleaning->remove.size(), 2U);

    int asked = 0;
    const auto stopped = remove_cache_files(
        *cleaning,
        [&]() -> Result<> {
            // `proceed` is asked once before each package file. The first question, with `asked`
            // at 0, lets foo-1 go; the second, at 1, stops the run before foo-2.
            if (asked++ == 1)
                return fail("interrupted by SIGTERM");
            return {};
        },
        [](const fs::path&) {});
    ASSERT_FALSE(stopped);
    // The error of `proceed` comes back unchanged, with no context added.
    EXPECT_EQ(stopped.error().message, "interrupted by SIGTERM");
    // What went before the stop is not restored, and the file the stop came before is untouched.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"foo-2-1-any.pkg.tar.zst"});

    // The first file is gone now: removing it again names it.
    const auto failed = remove_cache_files(
        *cleaning, [] { return Result<>{}; }, [](const fs::path&) {});
    // The same plan is used again although the directory has changed. Its first entry no longer
    // exists, so unlink fails there and the run ends before it reaches foo-2.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "removing '" +
                                          (dir.path() / "foo-1-1-any.pkg.tar.zst").string() +
                                          "': No such file or directory");
}

} // namespace
} // namespace larkspur
