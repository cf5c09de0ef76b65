// The package cache: list-cache, cached-versions and the cleaning run as the real program on
// real cache directories, and the lookup of one cached version in-process.

#include "cache.hpp"

#include "alpm/compat.hpp"
#include "core/digest.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::PackageSpec;

// 5 * 2^30 = 5368709120, too large for 32 bits. The 5 is widened before the shift because a 32-bit
// int would overflow.
constexpr std::int64_t k_five_gib = std::int64_t{5} << 30;

// A file of `size` bytes.
void write_sized(const fs::path& path, std::size_t size)
{
    // The content is filler, since the tests look at names and sizes and do not open the packages.
    fixture::write_file(path, std::string(size, 'x'));
}

// A system whose cache holds three versions of foo (in pacman's order 1.9, 1.10, then the
// epoch), a package that is not installed, a file over 4 GiB (sparse), and what a cache holds
// beside package files: signatures, a download in progress, pacman's download directory, a
// directory and a dangling link with package names, a file of another kind.
class PackageCache : public testing::Test {
protected:
    void SetUp() override
    {
        // The installed foo is the middle one of its three cached versions, so the cache holds an
        // older, an equal and a newer file. lib32-bar-baz is left out here to be the package that
        // is not installed.
        m_system.emplace(fixture::SystemBuilder()
                             .installed(PackageSpec{.name = "foo", .version = "1.10-1"})
                             .installed(PackageSpec{.name = "huge", .version = "2.0-1"})
                             .build());
        const fs::path cache = m_system->cache_dir();
        write_sized(cache / "foo-1.10-1-x86_64.pkg.tar.zst", 300);
        write_sized(cache / "foo-1.10-1-x86_64.pkg.tar.zst.sig", 119);
        // The epoch before the colon outranks the rest, so 1:0.1 is newer than 1.10 although its
        // number is smaller.
        write_sized(cache / "foo-1:0.1-1-x86_64.pkg.tar.zst", 100);
        write_sized(cache / "foo-1.9-1-x86_64.pkg.tar.xz", 200);
        // The name has hyphens of its own, so it can't end at the first one. Counted from the end,
        // the fields are x86_64, release 3 and version 1:2.0, which leaves lib32-bar-baz.
        write_sized(cache / "lib32-bar-baz-1:2.0-3-x86_64.pkg.tar.zst", 50);
        write_sized(cache / "new-3.0-1-any.pkg.tar.zst.part", 70);
        write_sized(cache / "notes.txt", 5);
        fs::create_directory(cache / "download-Xa12bc");
        // A complete package file name one level down: it would show up as "inner" if the reading
        // went into subdirectories.
        write_sized(cache / "download-Xa12bc" / "inner-1.0-1-any.pkg.tar.zst", 10);
        fs::create_directory(cache / "dir-1.0-1-any.pkg.tar.zst");
        // The target "gone" is not created, so the link has a package's name but no file behind
        // it.
        fs::create_symlink(cache / "gone", cache / "dangling-1.0-1-any.pkg.tar.zst");
        const fs::path huge = cache / "huge-2.0-1-x86_64.pkg.tar.zst";
        // Created empty and then extended, so that the test has a 5 GiB size without writing 5 GiB
        // of data.
        write_sized(huge, 0);
        fs::resize_file(huge, static_cast<std::uintmax_t>(k_five_gib));
    }

    const fixture::System& system() const { return *m_system; }

private:
    // Empty until SetUp has built the system, so system() must not be called before that.
    std::optional<fixture::System> m_system;
};

TEST_F(PackageCache, ListsEveryPackageFileByNameThenVersion)
{
    const auto run = fixture::run_backend(system(), {"list-cache"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The whole output is compared, which fixes the order of the fields as well as the rows. Plain
    // text order would put 1.10-1 before 1.9-1. The total is 200 + 300 + 100 + 5368709120 + 50 =
    // 5368709770, without the 119 bytes of the signature.
    EXPECT_EQ(run.out,
              "{\"packages\":["
              "{\"name\":\"foo\",\"version\":\"1.9-1\",\"filename\":\"foo-1.9-1-x86_64.pkg.tar."
              "xz\",\"size\":200},"
              "{\"name\":\"foo\",\"version\":\"1.10-1\",\"filename\":\"foo-1.10-1-x86_64.pkg."
              "tar.zst\",\"size\":300},"
              "{\"name\":\"foo\",\"version\":\"1:0.1-1\",\"filename\":\"foo-1:0.1-1-x86_64.pkg."
              "tar.zst\",\"size\":100},"
              "{\"name\":\"huge\",\"version\":\"2.0-1\",\"filename\":\"huge-2.0-1-x86_64.pkg."
              "tar.zst\",\"size\":5368709120},"
              "{\"name\":\"lib32-bar-baz\",\"version\":\"1:2.0-3\",\"filename\":\"lib32-bar-baz-"
              "1:2.0-3-x86_64.pkg.tar.zst\",\"size\":50}"
              "],\"total_size\":5368709770}\n");
}

TEST_F(PackageCache, ComparesEachCachedVersionWithTheInstalledOne)
{
    const auto all = fixture::parse_object(fixture::run_backend(system(), {"cached-versions"}).out);
    const auto& versions = all.at("versions").as_array();
    // Ends the test on a wrong count, because the loop below uses the same index for the array of
    // five expected rows and would run past it.
    ASSERT_EQ(versions.size(), 5U);
    // One row is compared as a whole to fix its fields and their order; the loop then checks just
    // the fields that differ in meaning from row to row.
    EXPECT_EQ(
        boost::json::serialize(versions[0]),
        "{\"name\":\"foo\",\"version\":\"1.9-1\",\"filename\":\"foo-1.9-1-x86_64.pkg.tar.xz\","
        "\"size\":200,\"installed_version\":\"1.10-1\",\"is_older\":true}");
    // Older, the same, newer (by its epoch); not installed at all.
    struct Expected {
        const char* version;
        // A null pointer stands for a package that is not installed, which the document shows as a
        // JSON null.
        const char* installed;
        bool is_older;
    };
    // In listing order: three rows of foo, then huge, then lib32-bar-baz.
    const Expected expected[] = {{"1.9-1", "1.10-1", true},
                                 {"1.10-1", "1.10-1", false},
                                 {"1:0.1-1", "1.10-1", false},
                                 {"2.0-1", "2.0-1", false},
                                 {"1:2.0-3", nullptr, false}};
    for (std::size_t i = 0; i < versions.size(); ++i) {
        const auto& version = versions[i].as_object();
        EXPECT_EQ(version.at("version").as_string(), expected[i].version) << i;
        if (expected[i].installed == nullptr)
            EXPECT_TRUE(version.at("installed_version").is_null()) << i;
        else
            EXPECT_EQ(version.at("installed_version").as_string(), expected[i].installed) << i;
        EXPECT_EQ(version.at("is_older").as_bool(), expected[i].is_older) << i;
    }
    // Row 3 is huge. Cut to 32 bits its size would read 1073741824, so this catches a narrow type
    // on the way to the document.
    EXPECT_EQ(versions[3].at("size").to_number<std::int64_t>(), k_five_gib);

    const auto foo =
        fixture::parse_object(fixture::run_backend(system(), {"cached-versions", "foo"}).out);
    // Asking for one package keeps the version order of the full listing.
    EXPECT_EQ(fixture::field_of_each(foo, "versions", "version"),
              (std::vector<std::string>{"1.9-1", "1.10-1", "1:0.1-1"}));
    // A name is a whole name, not a prefix; one with no files gives an empty list.
    for (const char* name : {"fo", "lib32-bar", "absent"})
        EXPECT_EQ(fixture::run_backend(system(), {"cached-versions", name}).out,
                  "{\"versions\":[]}\n")
            << name;
}

TEST(PackageCacheDirs, EmptyOrMissingCacheGivesEmptyLists)
{
    // foo is installed but has no cached file: rows come from the files, so an installed package
    // alone adds none.
    auto system =
        fixture::SystemBuilder().installed(PackageSpec{.name = "foo", .version = "1.0-1"}).build();
    EXPECT_EQ(fixture::run_backend(system, {"list-cache"}).out,
              "{\"packages\":[],\"total_size\":0}\n");
    const auto run = fixture::run_backend(system, {"cached-versions"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "{\"versions\":[]}\n");

    // A cache directory pacman has not made yet: an empty cache where pacman takes the path as
    // written (as before 7.1 and after it); pacman 7.1 cannot resolve it and refuses the
    // configuration, and so do we.
    fs::remove_all(system.cache_dir());
    const auto missing = fixture::run_backend(system, {"list-cache"});
    // The libalpm in use decides which outcome is right, so both are spelt out. For the failing
    // one only a part of the message is compared.
    if (alpm_compat::conf::k_resolves_cache_and_hook_dirs) {
        EXPECT_EQ(missing.exit_code, 1);
        EXPECT_NE(missing.out.find("failed to resolve path"), std::string::npos) << missing.out;
    } else {
        EXPECT_EQ(missing.out, "{\"packages\":[],\"total_size\":0}\n");
        EXPECT_EQ(fixture::run_backend(system, {"cached-versions"}).out, "{\"versions\":[]}\n");
    }
}

TEST(PackageCacheDirs, ReadsEveryCacheDirOnceInConfigurationOrder)
{
    const fixture::TempDir second_cache("larkspur-second-cache");
    const fs::path& root = second_cache.path();
    auto system =
        fixture::SystemBuilder()
            .option_line("CacheDir = " + root.string() + "/")
            // The first directory again, spelt differently: still read once.
            .option_line("CacheDir = " + root.string() + "/../" + root.filename().string())
            .build();
    // Each file has its own size, which tells apart the copies that share a file name in the two
    // directories.
    write_sized(system.cache_dir() / "foo-1.0-1-any.pkg.tar.zst", 10);
    write_sized(system.cache_dir() / "foo-1.0-1-any.pkg.tar.xz", 11);
    write_sized(root / "foo-1.0-1-any.pkg.tar.zst", 12);
    write_sized(root / "foo-2.0-1-any.pkg.tar.zst", 13);
    write_sized(root / "bar-1.0-1-any.pkg.tar.zst", 14);

    const auto listing = fixture::parse_object(fixture::run_backend(system, {"list-cache"}).out);
    // Only repeated directories are folded, not repeated file names: foo-1.0-1-any.pkg.tar.zst is
    // in both directories and gives two rows. Within one version the .xz file comes before the
    // .zst one.
    EXPECT_EQ(fixture::field_of_each(listing, "packages", "filename"),
              (std::vector<std::string>{"bar-1.0-1-any.pkg.tar.zst", "foo-1.0-1-any.pkg.tar.xz",
                                        "foo-1.0-1-any.pkg.tar.zst", "foo-1.0-1-any.pkg.tar.zst",
                                        "foo-2.0-1-any.pkg.tar.zst"}));
    // 10 + 11 + 12 + 13 + 14 = 60. Reading the second directory twice would add its 39 bytes again
    // and give 99.
    EXPECT_EQ(listing.at("total_size").to_number<std::int64_t>(), 60);

    // The lookup the downgrade uses: the directories in pacman's order, then the file names.
    const std::vector<std::string> dirs{system.cache_dir().string() + "/", root.string() + "/",
                                        root.string() + "/../" + root.filename().string()};
    // Called directly with the repeated directory still in the list, so the lookup has to fold it
    // by itself.
    const auto found = find_cached_package(dirs, "foo", "1.0-1");
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::pair<fs::path, std::int64_t>> paths;
    for (const auto& file : *found) {
        EXPECT_EQ(file.name, "foo");
        EXPECT_EQ(file.version, "1.0-1");
        EXPECT_EQ(file.filename, file.path.filename().string());
        // Normalised so that the spelling of a directory does not matter: a path through
        // root/../name comes out as one through root. A directory read twice would still show as
        // an extra entry.
        paths.emplace_back(file.path.lexically_normal(), file.size);
    }
    // The two files of the first directory come first, .xz before .zst, then the one of the
    // second. The sizes 11, 10 and 12 show which copy each entry is.
    EXPECT_EQ(paths, (std::vector<std::pair<fs::path, std::int64_t>>{
                         {system.cache_dir() / "foo-1.0-1-any.pkg.tar.xz", 11},
                         {system.cache_dir() / "foo-1.0-1-any.pkg.tar.zst", 10},
                         {root / "foo-1.0-1-any.pkg.tar.zst", 12}}));
    // Near misses, each wrong in one way: no release, an explicit epoch 0, a prefix of the name, a
    // version that is not cached. pacman's version comparison calls 1.0 and 0:1.0-1 equal to
    // 1.0-1, so these two show that the lookup wants the exact version text.
    for (const auto& [name, version] :
         {std::pair{"foo", "1.0"}, {"foo", "0:1.0-1"}, {"fo", "1.0-1"}, {"foo", "3.0-1"}}) {
        // Finding nothing is a success with an empty list, so the result must hold a value before
        // it is looked into.
        const auto none = find_cached_package(dirs, name, version);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty()) << name << " " << version;
    }
}

TEST(PackageCacheDirs, UnreadableCacheDirIsAnErrorNamingIt)
{
    const fixture::TempDir directory("larkspur-cache-file");
    const fs::path not_a_dir = directory.path() / "cache";
    // A plain file stands where a directory is configured. The path exists, so resolving it works
    // and the failure comes from reading it, whatever user runs the test.
    write_sized(not_a_dir, 1);
    auto system = fixture::SystemBuilder().option_line("CacheDir = " + not_a_dir.string()).build();
    // A failure shows in three places: exit code 1, a JSON document on standard output and a
    // prefixed line on standard error. The message goes into the expected JSON unescaped, which
    // holds as long as the path has no quote or backslash.
    const auto expect_error = [&](const char* command, const std::string& message) {
        const auto run = fixture::run_backend(system, {command});
        EXPECT_EQ(run.exit_code, 1) << command;
        EXPECT_EQ(run.out, "{\"error\":\"" + message + "\"}\n") << command;
        EXPECT_EQ(run.err, "larkspur-backend: " + message + "\n") << command;
    };
    for (const char* command : {"list-cache", "cached-versions"})
        expect_error(command, "reading package cache directory '" + not_a_dir.string() +
                                  "': Not a directory");
}

TEST(PackageCacheDirs, CacheDirWithoutReadPermissionIsAnErrorNamingIt)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads a directory without read permission";
    auto system = fixture::SystemBuilder().build();
    fs::permissions(system.cache_dir(), fs::perms::none);
    const auto run = fixture::run_backend(system, {"list-cache"});
    // Given back right after the run and before the checks, so that the directory can be listed
    // and removed again even when a check fails.
    fs::permissions(system.cache_dir(), fs::perms::owner_all);
    // pacman 7.1 resolves the configured path, and with it drops the trailing '/'.
    const std::string message = "reading package cache directory '" + system.cache_dir().string() +
                                (alpm_compat::conf::k_resolves_cache_and_hook_dirs ? "" : "/") +
                                "': Permission denied";
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "{\"error\":\"" + message + "\"}\n");
}

// A cache as paccache meets it: several versions of an installed package (the installed one not
// the newest), a signature, an uninstalled package, a foreign file and a partial download, and a
// second cache directory holding one of the same files.
class CacheCleaningCommands : public testing::Test {
protected:
    void SetUp() override
    {
        // Has to exist before the system is built, because its path goes into the configuration
        // below.
        m_second.emplace("larkspur-second-cache");
        m_system.emplace(fixture::SystemBuilder()
                             .installed(PackageSpec{.name = "foo", .version = "1.2-1"})
                             .option_line("CacheDir = " + m_second->path().string() + "/")
                             .build());
        const fs::path cache = m_system->cache_dir();
        write_sized(cache / "foo-1.0-1-x86_64.pkg.tar.zst", 100);
        // Belongs to foo-1.0-1 and goes with it: its 10 bytes count as freed, but it gets no row
        // and no line in the plan.
        write_sized(cache / "foo-1.0-1-x86_64.pkg.tar.zst.sig", 10);
        write_sized(cache / "foo-1.1-1-x86_64.pkg.tar.zst", 110);
        write_sized(cache / "foo-1.2-1-x86_64.pkg.tar.zst", 120);
        // Newer than the installed 1.2-1, so keeping the newest and keeping the installed version
        // are two different rules here.
        write_sized(cache / "foo-1.3-1-x86_64.pkg.tar.zst", 130);
        write_sized(cache / "gone-1-1-any.pkg.tar.zst", 1000);
        write_sized(cache / "gone-2-1-any.pkg.tar.zst", 2000);
        write_sized(cache / "notes.txt", 5);
        // Would be the newest foo if partial downloads counted, and would then push 1.3-1 out when
        // one version is kept.
        write_sized(cache / "foo-1.4-1-x86_64.pkg.tar.zst.part", 70);
        // The same name and size as in the first directory, so the path is what tells the two
        // apart.
        write_sized(second() / "gone-1-1-any.pkg.tar.zst", 1000);
    }

    const fixture::System& system() const { return *m_system; }
    const fs::path& second() const { return m_second->path(); }

    // A file of the first cache directory, as the plan spells its path.
    std::string cached(const std::string& filename) const
    {
        // Appending to a path that ends in '/' adds no second one, so the text matches the
        // configured directory followed by the file name.
        return (fs::path(system().cache_dir().string() + "/") / filename).string();
    }

private:
    // Declared before the system, so it is destroyed after it and the configured directory
    // outlasts the system that names it.
    std::optional<fixture::TempDir> m_second;
    std::optional<fixture::System> m_system;
};

TEST_F(CacheCleaningCommands, PreflightListsWhatPaccacheRulesRemove)
{
    // paccache -r -k1 of foo leaves 1.3 alone; 1.2 is installed and stays too. -u -k0 of gone
    // removes every file of it, in both directories.
    const auto run = fixture::run_backend(system(), {"preflight-clean-cache", "1", "0"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto document = fixture::parse_object(run.out);
    // Sorted by package and version across both directories, which puts the two copies of gone-1-1
    // side by side.
    EXPECT_EQ(fixture::field_of_each(document, "remove", "filename"),
              (std::vector<std::string>{"foo-1.0-1-x86_64.pkg.tar.zst",
                                        "foo-1.1-1-x86_64.pkg.tar.zst", "gone-1-1-any.pkg.tar.zst",
                                        "gone-1-1-any.pkg.tar.zst", "gone-2-1-any.pkg.tar.zst"}));
    EXPECT_EQ(
        boost::json::serialize(document.at("remove").as_array().front()),
        R"({"name":"foo","version":"1.0-1","filename":"foo-1.0-1-x86_64.pkg.tar.zst",)"
        R"("size":100,"path":)" +
            boost::json::serialize(boost::json::string(cached("foo-1.0-1-x86_64.pkg.tar.zst"))) +
            "}");
    // The same file name in both directories: each row says which copy goes, and the rows'
    // paths are the plan's lines.
    const std::vector<std::string> paths = fixture::field_of_each(document, "remove", "path");
    EXPECT_EQ(paths, (std::vector<std::string>{
                         cached("foo-1.0-1-x86_64.pkg.tar.zst"),
                         cached("foo-1.1-1-x86_64.pkg.tar.zst"), cached("gone-1-1-any.pkg.tar.zst"),
                         (fs::path(second().string() + "/") / "gone-1-1-any.pkg.tar.zst").string(),
                         cached("gone-2-1-any.pkg.tar.zst")}));
    std::string plan_text;
    for (const auto& path : paths)
        plan_text += path + "\n";
    // The plan is the SHA-256 of the removed paths in row order, each ended by a newline, so it
    // can be worked out again from the document alone.
    EXPECT_EQ(fixture::text_of(document.at("plan")), sha256_text(plan_text).value());
    // The two are foo 1.2-1 and 1.3-1; notes.txt and the partial download stay as well but are not
    // counted.
    EXPECT_EQ(document.at("kept").to_number<std::int64_t>(), 2);
    // The 10 is the signature of foo-1.0-1, which has no row of its own: 4220 bytes for five rows.
    EXPECT_EQ(document.at("freed").to_number<std::int64_t>(), 100 + 10 + 110 + 1000 + 1000 + 2000);

    // The defaults: three of each installed package, none of the others.
    const auto defaults =
        fixture::parse_object(fixture::run_backend(system(), {"preflight-clean-cache"}).out);
    // foo has four cached versions, so keeping three drops 1.0-1 alone. No version of gone is
    // kept.
    EXPECT_EQ(fixture::field_of_each(defaults, "remove", "filename"),
              (std::vector<std::string>{"foo-1.0-1-x86_64.pkg.tar.zst", "gone-1-1-any.pkg.tar.zst",
                                        "gone-1-1-any.pkg.tar.zst", "gone-2-1-any.pkg.tar.zst"}));
    // The preflight changes nothing.
    EXPECT_TRUE(fs::exists(system().cache_dir() / "foo-1.0-1-x86_64.pkg.tar.zst"));
    // A lock file left behind would block later package operations on the system.
    EXPECT_FALSE(fixture::lock_exists(system()));
}

TEST_F(CacheCleaningCommands, CleaningRemovesThePreflightsFilesUnderItsPlan)
{
    const auto preflight = fixture::parse_object(
        fixture::run_backend(system(), {"preflight-clean-cache", "1", "1"}).out);
    const std::string plan = fixture::text_of(preflight.at("plan"));
    // The counts apply to each cache directory by itself. With one version kept, gone-2-1 pushes
    // out gone-1-1 in the first directory, while in the second gone-1-1 is the newest and stays.
    EXPECT_EQ(plan, sha256_text(cached("foo-1.0-1-x86_64.pkg.tar.zst") + "\n" +
                                cached("foo-1.1-1-x86_64.pkg.tar.zst") + "\n" +
                                cached("gone-1-1-any.pkg.tar.zst") + "\n")
                        .value());

    // Another plan is refused before anything goes.
    std::string other = plan;
    // Changing one digit leaves 64 hexadecimal digits, so the operand is accepted and the refusal
    // comes from comparing the plans.
    other[0] = other[0] == 'a' ? 'b' : 'a';
    const auto refused = fixture::run_backend(system(), {"clean-cache", "1", "1", other});
    EXPECT_EQ(refused.exit_code, 1);
    // By now the stream has begun, so the refusal arrives as its closing message and not as an
    // error document.
    EXPECT_EQ(fixture::text_of(fixture::complete_of(fixture::stream_of(refused.out)).at("message")),
              "the transaction changed since its preflight");
    EXPECT_TRUE(fs::exists(system().cache_dir() / "foo-1.0-1-x86_64.pkg.tar.zst"));
    EXPECT_FALSE(fixture::lock_exists(system()));

    // The preflight's own plan, in capitals: the same plan.
    std::string upper = plan;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto run = fixture::run_backend(system(), {"clean-cache", "1", "1", upper});
    EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
    const auto lines = fixture::stream_of(run.out);
    // A signature goes right after its package file and has its own log line, though the plan does
    // not list it.
    EXPECT_EQ(fixture::log_messages(lines),
              (std::vector<std::string>{"removed " + cached("foo-1.0-1-x86_64.pkg.tar.zst"),
                                        "removed " + cached("foo-1.0-1-x86_64.pkg.tar.zst.sig"),
                                        "removed " + cached("foo-1.1-1-x86_64.pkg.tar.zst"),
                                        "removed " + cached("gone-1-1-any.pkg.tar.zst")}));
    // 100 + 10 + 110 + 1000 = 1220 bytes. Four files are gone, but the signature is not counted as
    // a package file.
    EXPECT_EQ(fixture::complete_of(lines).at("message"),
              "removed 3 package files, freeing 1220 bytes");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(system().cache_dir()))
        left.push_back(entry.path().filename().string());
    // A directory is iterated in no set order, so the names are sorted before they are compared.
    std::ranges::sort(left);
    // foo 1.2-1 stays as the installed version and 1.3-1 as the newest. The partial download and
    // the text file are not package files and are left alone.
    EXPECT_EQ(left, (std::vector<std::string>{"foo-1.2-1-x86_64.pkg.tar.zst",
                                              "foo-1.3-1-x86_64.pkg.tar.zst",
                                              "foo-1.4-1-x86_64.pkg.tar.zst.part",
                                              "gone-2-1-any.pkg.tar.zst", "notes.txt"}));
    EXPECT_TRUE(fs::exists(second() / "gone-1-1-any.pkg.tar.zst"));
    EXPECT_FALSE(fixture::lock_exists(system()));

    // What the plan named is gone, so it differs from the cache's now; without a plan the
    // cleaning takes the cache as it finds it, with nothing left to remove.
    EXPECT_EQ(fixture::run_backend(system(), {"clean-cache", "1", "1", plan}).exit_code, 1);
    // Having nothing to remove is a success, so the command can be repeated without harm.
    const auto nothing = fixture::run_backend(system(), {"clean-cache", "1", "1"});
    EXPECT_EQ(nothing.exit_code, 0);
    EXPECT_EQ(fixture::complete_of(fixture::stream_of(nothing.out)).at("message"),
              "removed 0 package files, freeing 0 bytes");
}

TEST_F(CacheCleaningCommands, ALockedDatabaseOrABadPlanRemovesNothing)
{
    // libalpm takes the lock by creating this file, so its mere existence makes the next attempt
    // fail.
    fixture::write_file(system().db_path() / "db.lck", "");
    const auto locked = fixture::run_backend(system(), {"clean-cache", "0", "0"});
    EXPECT_EQ(locked.exit_code, 1);
    const std::string message =
        fixture::text_of(fixture::complete_of(fixture::stream_of(locked.out)).at("message"));
    // Only the start is compared, because the text after it is the system's own reason.
    EXPECT_TRUE(message.starts_with("starting the transaction: unable to lock database: "))
        << message;
    // A run that did not get the lock must leave the file in place, since it belongs to another
    // process.
    EXPECT_TRUE(fixture::lock_exists(system()));
    // Taken away so that the next refusal can't come from the lock.
    fs::remove(system().db_path() / "db.lck");

    const auto bad = fixture::run_backend(system(), {"clean-cache", "0", "0", "xyz"});
    // A malformed operand exits with 2, where a failed command exits with 1. It is found before
    // the stream begins, so the output is a single error document.
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "{\"error\":\"invalid plan: not 64 hexadecimal digits\"}\n");
    // Keep counts of 0 and 0 would remove this file, so finding it shows that neither attempt
    // removed anything of foo 1.0-1.
    EXPECT_TRUE(fs::exists(system().cache_dir() / "foo-1.0-1-x86_64.pkg.tar.zst"));
}

} // namespace
} // namespace larkspur
