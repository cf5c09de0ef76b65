// The fast sync database reader on its own: which databases it reads itself, what it takes
// from them, and which it leaves to libalpm.

#include "alpm/sync_db/reader.hpp"

#include "files.hpp"
#include "fixture.hpp"
#include "records/index.hpp"

#include <archive.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace larkspur {
namespace {

using fixture::RawEntry;

// Gives the path "directory/desc" with the text as its content, so desc("a-1-1", "") becomes the
// entry "a-1-1/desc". The directory is used verbatim, which lets the cases below pass malformed
// names such as "a-1" or ".a-1-1". No separate entry for the directory itself is made.
RawEntry desc(const std::string& directory, const std::string& text)
{
    return {directory + "/desc", text};
}

// "name version description" of each entry, or "declined" when the reader left it to libalpm.
std::string read_back(const std::filesystem::path& file)
{
    // Both optional arguments are left out, so no desc is kept and no name list is filled. The
    // error text is dropped here: a case checks only that the reader gave up, not why.
    auto packages = read_sync_db_packages(file);
    if (!packages)
        return "declined";
    std::string out;
    // A missing description prints as - and an empty one as '', because the reader keeps the two
    // apart. The order printed is the reader's name order, not the archive's.
    for (const auto& entry : packages->entries())
        out += std::string(entry.name) + " " + std::string(entry.version) + " " +
               (entry.description ? "'" + std::string(*entry.description) + "'" : "-") + ";";
    return out;
}

// The archive order is deliberately not name order. The version of alpha can come only from its
// directory, as its desc has no %VERSION%; its %DESC% is present but empty. The beta entry has no
// directory entry before it and no %DESC% at all.
const std::vector<RawEntry> k_usual = {
    {"zeta-1-1/", ""},
    desc("zeta-1-1", "%FILENAME%\nzeta-1-1-any.pkg.tar.zst\n\n%NAME%\nzeta\n\n%VERSION%\n1-1\n\n"
                     "%DESC%\nLast letter\n\n%DEPENDS%\nalpha\nbeta>=2\n\n"),
    {"alpha-2:1.0-3/", ""},
    desc("alpha-2:1.0-3", "%DESC%\n\n%NAME%\nalpha\n\n"),
    desc("beta-1-1", "%NAME%\nbeta\n%VERSION%\n1-1\n%GROUPS%\n\n"),
};

TEST(SyncDbReader, ReadsWhatLibalpmReadsTheSameWayAndDeclinesTheRest)
{
    struct Case {
        const char* what;
        std::vector<RawEntry> entries;
        int filter;
        std::string expected;
    };
    // Sorting moves zeta from first to last. The empty %DESC% of alpha gives '' and the absent one
    // of beta gives -.
    const std::string usual = "alpha 2:1.0-3 '';beta 1-1 -;zeta 1-1 'Last letter';";
    // The text with a NUL byte is built with an explicit length of 11, since a plain literal would
    // end at the NUL and the case would test something else. The two versions of a share one name,
    // so they become neighbours after the sort and are found as a duplicate.
    const std::vector<Case> cases = {
        {"gzip, sorted by name, an empty description kept", k_usual, ARCHIVE_FILTER_GZIP, usual},
        {"zstd", k_usual, ARCHIVE_FILTER_ZSTD, usual},
        {"xz", k_usual, ARCHIVE_FILTER_XZ, usual},
        {"bzip2", k_usual, ARCHIVE_FILTER_BZIP2, usual},
        {"uncompressed", k_usual, ARCHIVE_FILTER_NONE, usual},
        {"a stray line after an empty list",
         {desc("a-1-1", "%DEPENDS%\n\nglibc\n\n%DESC%\nd\n")},
         ARCHIVE_FILTER_GZIP,
         "a 1-1 'd';"},
        {"the last value without a line feed",
         {desc("a-1-1", "%DESC%\nd")},
         ARCHIVE_FILTER_GZIP,
         "a 1-1 'd';"},
        {"a long path, in a pax header",
         {desc(std::string(120, 'p') + "-1-1", "%DESC%\nlong\n")},
         ARCHIVE_FILTER_GZIP,
         std::string(120, 'p') + " 1-1 'long';"},
        {"an empty database", {}, ARCHIVE_FILTER_GZIP, ""},
        {"a package twice",
         {desc("a-1-1", ""), desc("a-2-1", "")},
         ARCHIVE_FILTER_GZIP,
         "declined"},
        {"an unknown key", {desc("a-1-1", "%SHINY%\nx\n\n")}, ARCHIVE_FILTER_GZIP, "declined"},
        {"a key after a stray line",
         {desc("a-1-1", "%DEPENDS%\n\nx\n%DESC%\nd\n\n")},
         ARCHIVE_FILTER_GZIP,
         "declined"},
        {"a value missing at the end", {desc("a-1-1", "%DESC%")}, ARCHIVE_FILTER_GZIP, "declined"},
        {"a list running to the end",
         {desc("a-1-1", "%GROUPS%\ng")},
         ARCHIVE_FILTER_GZIP,
         "declined"},
        {"a NUL byte",
         {desc("a-1-1", std::string("%DESC%\na\0b\n", 11))},
         ARCHIVE_FILTER_GZIP,
         "declined"},
        {"a file name libalpm refuses",
         {desc("a-1-1", "%FILENAME%\n../a.pkg\n\n")},
         ARCHIVE_FILTER_GZIP,
         "declined"},
        {"a name without a version", {desc("a-1", "")}, ARCHIVE_FILTER_GZIP, "declined"},
        {"a name starting with a dot", {desc(".a-1-1", "")}, ARCHIVE_FILTER_GZIP, "declined"},
        {"a file beside the desc",
         {desc("a-1-1", ""), {"a-1-1/files", "%FILES%\n"}},
         ARCHIVE_FILTER_GZIP,
         "declined"},
        {"a file outside any directory", {{"a-1-1", ""}}, ARCHIVE_FILTER_GZIP, "declined"},
    };
    auto system = fixture::SystemBuilder().build();
    const auto file = system.root() / "test.db";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same path is overwritten for the next case. Nothing carries over, because read_back
        // returns a string of its own.
        fixture::write_raw_sync_db(file, c.entries, c.filter);
        EXPECT_EQ(read_back(file), c.expected);
    }
}

TEST(SyncDbReader, DamagedGzipIsLeftToLibalpmAndNamesComeFromLibarchive)
{
    auto system = fixture::SystemBuilder().build();
    const auto file = system.root() / "test.db";
    fixture::write_raw_sync_db(file, k_usual, ARCHIVE_FILTER_GZIP);
    // Taken before the loop overwrites the file, so both cuts start from the intact archive.
    const std::string whole = fixture::read_file(file);
    const auto names = read_sync_db_names(file);
    ASSERT_TRUE(names);
    // Names stay in archive order, unlike the packages. The paths "zeta-1-1/" and "zeta-1-1/desc"
    // share a directory, so zeta is listed once.
    EXPECT_EQ(*names, (std::vector<std::string>{"zeta", "alpha", "beta"}));

    // The first cut loses compressed data. The second removes only the last four bytes, where gzip
    // stores the uncompressed length, so even a file whose entries are all still there must be
    // declined.
    for (const std::size_t cut : {whole.size() / 2, whole.size() - 4}) {
        SCOPED_TRACE(cut);
        fixture::write_file(file, whole.substr(0, cut));
        EXPECT_EQ(read_back(file), "declined");
        // The names' error is libarchive's, whichever reader was asked.
        const auto fast = read_sync_db_names(file, SyncReader::fast);
        // Any reader other than fast goes straight to libarchive in read_sync_db_names.
        const auto slow = read_sync_db_names(file, SyncReader::libalpm);
        // Whether libarchive accepts a cut file is left open; the two calls only have to agree. It
        // must be an ASSERT, as slow.error() below may be read only if slow failed too.
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (!fast) {
            EXPECT_EQ(fast.error().message, slow.error().message);
        }
    }
}

TEST(SyncDbReader, GivesThePkgbaseAndTheIndexKeepsIt)
{
    // A package without %BASE% is its own base; %BASE% counts only as a line of its own.
    const std::vector<RawEntry> entries = {
        desc("python-bar-1-1", "%NAME%\npython-bar\n\n%BASE%\nbar\n\n%VERSION%\n1-1\n\n"),
        desc("bar-1-1", "%NAME%\nbar\n\n%BASE%\nbar\n\n%VERSION%\n1-1\n\n"),
        desc("plain-1-1", "%NAME%\nplain\n\n%VERSION%\n1-1\n\n"),
        desc("quoted-1-1", "%NAME%\nquoted\n\n%DESC%\nSee %BASE%\nother\n\n"),
        desc("late-1-1", "%NAME%\nlate\n\n%DESC%\nlate\n\n%BASE%\nearly\n"),
    };
    // In name order. The %BASE% inside the description of quoted follows "See " on the same line,
    // so the package falls back to its own name, while late shows that the key is found after
    // %DESC% as well.
    const std::string expected = "bar:bar;late:early;plain:plain;python-bar:bar;quoted:quoted;";
    const auto bases = [](const SyncDbPackages& packages) {
        std::string out;
        for (const auto& entry : packages.entries())
            out += std::string(entry.name) + ":" + std::string(entry.base) + ";";
        return out;
    };
    auto system = fixture::SystemBuilder().build();
    const auto file = system.root() / "test.db";
    fixture::write_raw_sync_db(file, entries, ARCHIVE_FILTER_GZIP);
    std::vector<std::string> names;
    // The empty function keeps no desc, so the base has to be stored as a field of its own. The
    // names come from the same walk and go into the index below.
    auto packages = read_sync_db_packages(file, {}, &names);
    ASSERT_TRUE(packages);
    EXPECT_EQ(bases(*packages), expected);

    // Read back from an index, with no desc kept.
    const SyncIndexSources sources = current_sources(file, 0, "/nonexistent/", true);
    const auto index_file = system.root() / "test.sync-index";
    ASSERT_TRUE(write_index_file(index_file, encode_sync_index(sources, *packages, names).value()));
    // Read with the same sources the index was encoded with.
    const auto indexed = read_sync_index(index_file, sources, {});
    ASSERT_TRUE(indexed) << indexed.error().message;
    EXPECT_EQ(bases(indexed->packages), expected);
}

} // namespace
} // namespace larkspur
