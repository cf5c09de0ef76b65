// Every read-only query answered three ways, through the query index (of the sync databases
// and of the local one), through the fast sync database reader and through libalpm's package
// cache alone, on fixture systems with the odd databases pacman meets: the answers, warnings
// and errors included, must be the same bytes.

#include "records/index.hpp"
#include "alpm/sync_db/reader.hpp"
#include "commands/installed.hpp"
#include "commands/orphans.hpp"
#include "commands/repositories.hpp"
#include "core/json_write.hpp"
#include "domain/updates.hpp"

#include "fixture.hpp"
#include "temp_dir.hpp"

#include <archive.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::PackageSpec;
using fixture::Reason;
using fixture::RepoSpec;

// A failed load is reported with EXPECT_TRUE, since the fatal ASSERT form cannot be used in a
// function that returns a value. The test then carries on with default Settings, so look at this
// first failure before any later mismatch.
Settings settings_for(const fixture::System& system)
{
    auto settings = load_settings(system.settings_file());
    EXPECT_TRUE(settings) << (settings ? "" : settings.error().message);
    return settings ? *settings : Settings{};
}

// Turns a result into text that can be compared byte for byte: the record's JSON on success, or
// "error: " and the message on failure. That way a reader that words an error differently fails
// the comparison just as one with a different record does.
template <class Record> std::string answer_of(const Result<Record>& result)
{
    return result ? json::to_json(*result) : "error: " + result.error().message;
}

// Runs one query in a child process and gives back its answer: the query handles stay alive to
// the end of the process, and a few dozen loaded copies of a large database would not fit.
std::string in_child(const std::function<std::string()>& query)
{
    // The answer travels through this pipe: the child writes to end 1, the parent reads from end
    // 0, and each closes the end it does not use. The parent must close its write end, or its read
    // loop would never see the end of the data.
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The query runs after the fork, so the handles it opens and the memory it fills belong to
        // the child and go with it. Environment changes made by the parent before the fork, such
        // as LARKSPUR_CACHE_DIR, are inherited.
        const std::string answer = query();
        // The process ends with _exit: the index files it found missing are written here.
        write_pending_sync_indexes();
        std::size_t done = 0;
        // A write to a pipe may take only part of the buffer, so the loop goes on from `done`
        // until the whole answer is out. A failed write ends the child with status 1, which the
        // parent marks in the answer.
        while (done < answer.size()) {
            const ssize_t wrote = ::write(pipe_ends[1], answer.data() + done, answer.size() - done);
            if (wrote <= 0)
                ::_exit(1);
            done += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string answer;
    char chunk[65536];
    ssize_t got = 0;
    // Drains the pipe before waiting for the child. With the order reversed, an answer larger than
    // the pipe's buffer would block the child in write while the parent blocked in waitpid. Once
    // waitpid returns, the index files the child wrote are finished too, so the next query can
    // rely on them.
    while ((got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0)
        answer.append(chunk, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A crash or a nonzero exit leaves a mark in the text, so a cut-off answer does not pass for a
    // complete one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        answer += " (the query's process failed)";
    return answer;
}

// The names a system's queries are asked about: every installed and every sync package, and
// one that is nowhere.
struct QueryNames {
    std::vector<std::string> installed;
    std::vector<std::string> sync;
    std::vector<std::string> repositories;
    // The empty term leaves the listing unfiltered by text. "lib" and "LIB" meet libfoo, "Library
    // of things" and "A LIBrary", which differ in case. The last term is the pair of non-ASCII
    // bytes that also occurs in one of delta's descriptions.
    std::vector<std::string> searches = {"", "lib", "LIB", "zzzz", "a", "\xc3\xa9"};
};

// Every read-only query's answer, one per line, through `reader`; `before_each` runs before
// each query.
std::string all_answers(const Settings& settings, const QueryNames& names, SyncReader reader,
                        const std::function<void()>& before_each = {})
{
    std::string out;
    // Runs one labelled query in its own child and appends its line. `before_each` runs in the
    // parent before the fork, so an index directory emptied there is already empty when the query
    // starts. The labels and their order do not depend on the reader, so two whole outputs can be
    // compared as strings.
    const auto add = [&](const std::string& label, const std::function<std::string()>& query) {
        if (before_each)
            before_each();
        out += label + " => " + in_child(query) + "\n";
    };
    // Each search term makes five queries: the installed listing, three sort orders and the
    // descending search for packages not installed. With six terms that is 30. For k_raw_names
    // plus the three unknown names, the total is 30 + 3 + 8 + 24 + 2 = 67 child processes per
    // call.
    for (const std::string& search : names.searches) {
        add("list-installed " + search, [&] {
            return answer_of(
                installed_listing(settings, {.limit = 1000, .search = search}, reader));
        });
        for (const auto& [word, sort_by] :
             {std::pair{"name", SearchSort::name}, std::pair{"version", SearchSort::version},
              std::pair{"repository", SearchSort::repository}}) {
            add("search " + search + " " + word, [&] {
                return answer_of(repository_search(
                    settings, {.query = search, .limit = 1000, .sort_by = sort_by}, reader));
            });
        }
        add("search not installed " + search, [&] {
            return answer_of(repository_search(settings,
                                               {.query = search,
                                                .limit = 1000,
                                                .installed_filter = InstalledFilter::not_installed,
                                                .sort_dir = SortDirection::descending},
                                               reader));
        });
    }
    for (const auto& repo : names.repositories) {
        add("list-installed repo " + repo, [&] {
            return answer_of(
                installed_listing(settings, {.limit = 1000, .repo_filter = repo}, reader));
        });
    }
    for (const auto& name : names.installed) {
        add("package-info " + name,
            [&] { return answer_of(local_package_details(settings, name, reader)); });
    }
    for (const auto& name : names.sync) {
        add("sync-info " + name,
            [&] { return answer_of(sync_package_details(settings, name, {}, reader)); });
        // The same name is asked for again in each repository. A package such as alpha, which core
        // and extra can both hold, then has to come from the named database and not merely from
        // the first one that has it.
        for (const auto& repo : names.repositories) {
            add("sync-info " + name + " " + repo,
                [&] { return answer_of(sync_package_details(settings, name, repo, reader)); });
        }
    }
    add("check-updates", [&] { return answer_of(pending_updates(settings, reader)); });
    add("list-orphans", [&] { return answer_of(orphan_listing(settings, reader)); });
    return out;
}

// The index files of this process go to a directory of the test's own while it lives.
class IndexDirectory {
public:
    IndexDirectory() : m_dir("larkspur-index")
    {
        // getenv returns a pointer into the environment, which the setenv below may invalidate, so
        // the old value is copied into a string first.
        const char* before = std::getenv("LARKSPUR_CACHE_DIR");
        if (before != nullptr)
            m_before = before;
        ::setenv("LARKSPUR_CACHE_DIR", m_dir.path().c_str(), 1);
    }
    // A copy would restore the variable a second time when destroyed, perhaps while the other
    // object still needs its own directory in place.
    IndexDirectory(const IndexDirectory&) = delete;
    IndexDirectory& operator=(const IndexDirectory&) = delete;
    ~IndexDirectory()
    {
        // Distinguishes a variable that was unset, which is removed again, from one that was set,
        // even to an empty string, which gets its old value back. The body runs before m_dir is
        // destroyed, so the variable stops naming the directory first.
        if (m_before)
            ::setenv("LARKSPUR_CACHE_DIR", m_before->c_str(), 1);
        else
            ::unsetenv("LARKSPUR_CACHE_DIR");
    }
    const fs::path& path() const { return m_dir.path(); }
    // Removes both kinds of index, so the next query has to read the databases again.
    void clear() const
    {
        for (const auto& entry : fs::directory_iterator(m_dir.path()))
            fs::remove_all(entry.path());
    }
    // Counts by the last suffix of the file name and looks only at the top level of the directory.
    // The default kind counts sync database indexes; ".local-index" counts the one for the
    // installed packages.
    std::size_t index_files(std::string_view kind = ".sync-index") const
    {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(m_dir.path()))
            count += entry.path().extension() == kind ? 1 : 0;
        return count;
    }

private:
    fixture::TempDir m_dir;
    std::optional<std::string> m_before;
};

// The three paths against each other. The index answers every query twice: once with no index
// at all, so that the query reads the databases and writes it, then from the index written.
// `every_cold` false writes the index only once, before the first query.
void expect_three_paths_agree(const Settings& settings, const QueryNames& names,
                              std::size_t indexed_databases, bool every_cold = true)
{
    // Has to exist before the first query, because every child inherits the cache directory it
    // sets. It starts without index files, which is what lets a run without `every_cold` write
    // them at its first query.
    const IndexDirectory index;
    // libalpm's answers are the standard the other paths are measured against. Including this run,
    // all the queries are asked four times, so a raw-database case with 67 queries starts 268
    // children.
    const std::string reference = all_answers(settings, names, SyncReader::libalpm);
    EXPECT_EQ(all_answers(settings, names, SyncReader::fast), reference) << "the fast reader";
    EXPECT_EQ(all_answers(settings, names, SyncReader::index,
                          every_cold ? std::function<void()>([&] { index.clear(); })
                                     : std::function<void()>()),
              reference)
        << "the index written";
    // When every query starts cold, the directory holds just what the last one, list-orphans,
    // wrote. The counts therefore show that this single query indexed every database it could, as
    // well as the local one.
    EXPECT_EQ(index.index_files(), indexed_databases);
    EXPECT_EQ(index.index_files(".local-index"), 1u);
    EXPECT_EQ(all_answers(settings, names, SyncReader::index), reference) << "the index read";
    // Unchanged counts after the warm run show that reading the indexes left no extra files behind
    // and dropped none.
    EXPECT_EQ(index.index_files(), indexed_databases);
    EXPECT_EQ(index.index_files(".local-index"), 1u);
}

// Takes the names by value so it can add a package and a repository that do not exist, which puts
// the not-found answers into the comparison. `indexed_databases` is the number of sync databases
// expected to get an index file, not the number configured.
void expect_same_answers(const fixture::System& system, QueryNames names,
                         std::size_t indexed_databases)
{
    names.installed.emplace_back("nowhere-at-all");
    names.sync.emplace_back("nowhere-at-all");
    names.repositories.emplace_back("no-such-repo");
    expect_three_paths_agree(settings_for(system), names, indexed_databases);
}

// Reads in binary mode so compressed bytes arrive unchanged. A file that cannot be opened gives an
// empty string.
std::string file_bytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// bytes are in the file when the function returns.
void write_bytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Makes the archive entry for a package's desc: desc("beta-1.0-1", text) is stored as
// "beta-1.0-1/desc". No entry for the directory itself is added; k_usual_core lists those
// separately.
fixture::RawEntry desc(const std::string& directory, const std::string& text)
{
    return {directory + "/desc", text};
}

// Starts a desc with its file name, name and version blocks, then appends `rest` untouched. For
// "delta" and "1-1" the first value is "delta-1-1-x86_64.pkg.tar.zst". `rest` has to bring its own
// blank lines between blocks, which lets a case leave the last one out on purpose.
std::string fields(const std::string& name, const std::string& version, const std::string& rest)
{
    return "%FILENAME%\n" + name + "-" + version + "-x86_64.pkg.tar.zst\n\n%NAME%\n" + name +
           "\n\n%VERSION%\n" + version + "\n\n" + rest;
}

// The installed side every raw-database case shares: an old version of each package the
// databases offer, one installed from a file, and orphans.
fixture::SystemBuilder base_system()
{
    // gamma decides what is wanted. Its beta>=0.5 is met by 0.9-1, but oldlib>=1 is not met by
    // 0.1-1. Its optional virtual>=1 is met by virtual-a, which provides version 2, and not by
    // virtual-b, which provides no version. Nothing asks for homemade. beta's ignored group is
    // recorded on the installed package only, as the raw sync entry for beta has no groups.
    fixture::SystemBuilder builder;
    builder
        .installed({.name = "alpha",
                    .version = "1.0-1",
                    .description = "The first letter",
                    .installed_size = 100,
                    .install_date = 1700000000})
        .installed({.name = "beta",
                    .version = "0.9-1",
                    .groups = {"oldstuff"},
                    .installed_size = 2000,
                    .install_date = 1700000100,
                    .reason = Reason::dependency})
        .installed({.name = "gamma",
                    .version = "3-1",
                    .description = "Library of things",
                    .depends = {"beta>=0.5", "oldlib>=1"},
                    .optdepends = {"virtual>=1: for the virtual part"}})
        .installed({.name = "homemade",
                    .version = "1-1",
                    .description = "Built here",
                    .reason = Reason::dependency})
        // Dependencies whose versions decide whether they are wanted: only the first is.
        .installed({.name = "virtual-a",
                    .version = "1-1",
                    .provides = {"virtual=2"},
                    .reason = Reason::dependency})
        .installed({.name = "virtual-b",
                    .version = "1-1",
                    .provides = {"virtual"},
                    .reason = Reason::dependency})
        .installed({.name = "oldlib", .version = "0.1-1", .reason = Reason::dependency})
        .option_line("IgnorePkg = gamma")
        .option_line("IgnoreGroup = oldstuff");
    return builder;
}

// libfoo and delta are not installed. delta is present only in some versions of the extra
// database, so in the other cases its queries compare the answers for a package nobody offers.
const QueryNames k_raw_names = {
    .installed = {"alpha", "beta", "gamma", "homemade", "virtual-a", "virtual-b", "oldlib"},
    .sync = {"alpha", "beta", "gamma", "delta", "libfoo"},
    .repositories = {"core", "extra"},
};

// A database in the usual layout of repo-add: sorted, every field in its place.
const std::vector<fixture::RawEntry> k_usual_core = {
    {"alpha-1.1-1/", ""},
    desc("alpha-1.1-1",
         fields("alpha", "1.1-1",
                "%DESC%\nThe first letter, revised\n\n%CSIZE%\n1234\n\n%ISIZE%\n5678\n\n"
                "%URL%\nhttps://alpha.example/\n\n%LICENSE%\nMIT\nGPL-2.0-or-later\n\n"
                "%ARCH%\nx86_64\n\n%BUILDDATE%\n1700000500\n\n%PACKAGER%\nA Person "
                "<a@example.org>\n\n%DEPENDS%\nlibfoo>=2\nbeta\n\n%OPTDEPENDS%\ngamma: for "
                "the gamma part\n\n%PROVIDES%\nalpha-bin=1.1\n\n%GROUPS%\nletters\n\n")),
    {"beta-1.0-1/", ""},
    desc("beta-1.0-1", fields("beta", "1.0-1", "%CSIZE%\n10\n\n%ISIZE%\n20\n\n")),
    {"libfoo-2.0-1/", ""},
    desc("libfoo-2.0-1",
         fields("libfoo", "2.0-1", "%DESC%\nA LIBrary\n\n%CSIZE%\n1\n\n%ISIZE%\n2\n\n")),
};

TEST(ReaderDifferential, FixtureSystemsGiveTheSameAnswers)
{
    // One variant of the extra database. core holds k_usual_core in every case, so a difference
    // comes from `extra`, its compression or how the two databases combine.
    struct Case {
        const char* what;
        std::vector<fixture::RawEntry> extra;
        bool fast; // whether the fast reader reads extra itself, or leaves it to libalpm
        int filter = ARCHIVE_FILTER_GZIP;
    };
    const std::vector<Case> cases = {
        {"the usual layout in both: every name in two databases", k_usual_core, true},
        {"odd field order, multi-line fields, no description",
         {desc("gamma-4-1",
               "%ISIZE%\n99\n\n%GROUPS%\nletters\nmore\nthird\n\n%VERSION%\n4-1\n\n%DEPENDS%"
               "\nbeta\n\n%NAME%\ngamma\n\n%CSIZE%\n77\n\n%FILENAME%\ngamma-4-1.pkg.tar.zst\n\n"
               "%LICENSE%\nBSD\nMIT\nZlib\n\n"),
          desc("delta-1-1", "%NAME%\ndelta\n%VERSION%\n1-1\n%DESC%\n\n%CSIZE%\nnot a number\n\n"
                            "%BUILDDATE%\n12x\n\n")},
         true},
        {"a stray line after an empty list, values with odd bytes",
         {desc("delta-2-1", fields("delta", "2-1",
                                   "%DEPENDS%\n\nglibc\n\n%DESC%\ntabs\tand \"quotes\" and "
                                   "caf\xc3\xa9\r\n\n%ISIZE%\n5\n\n"))},
         true},
        {"a package twice in one database",
         {desc("delta-1-1", fields("delta", "1-1", "%DESC%\nfirst\n\n%GROUPS%\na\n\n")),
          desc("delta-2-1", fields("delta", "2-1", "%DESC%\nsecond\n\n%GROUPS%\nb\n\n"))},
         false},
        {"an unknown key", {desc("delta-1-1", fields("delta", "1-1", "%SHINY%\nyes\n\n"))}, false},
        {"a key right after a stray line",
         {desc("delta-1-1", fields("delta", "1-1", "%DEPENDS%\n\nglibc\n%DESC%\nhidden\n\n"))},
         false},
        {"a list running to the end of its desc",
         {desc("delta-1-1", fields("delta", "1-1", "%DEPENDS%\nglibc"))},
         false},
        {"a file outside any package directory", {{"stray-1-1", "text"}}, false},
        {"an entry name without a version", {desc("delta", "%NAME%\ndelta\n\n")}, false},
        {"a zstd database", k_usual_core, true, ARCHIVE_FILTER_ZSTD},
        {"an xz database", k_usual_core, true, ARCHIVE_FILTER_XZ},
        {"an uncompressed database", k_usual_core, true, ARCHIVE_FILTER_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The builder sets up both repositories without packages, so that the configuration and
        // file paths exist; the raw archives then replace the database files.
        auto system = base_system().repo({.name = "core"}).repo({.name = "extra"}).build();
        fixture::write_raw_sync_db(system.sync_db_file("core"), k_usual_core, ARCHIVE_FILTER_GZIP);
        fixture::write_raw_sync_db(system.sync_db_file("extra"), c.extra, c.filter);
        // A cached archive: its download size is 0, a partial one counts what is missing.
        write_bytes(system.cache_dir() / "alpha-1.1-1-x86_64.pkg.tar.zst", "x");
        write_bytes(system.cache_dir() / "libfoo-2.0-1-x86_64.pkg.tar.zst.part", "xx");
        // Checks the case's own premise: the fast reader must decline exactly the databases marked
        // false. Without this, a case meant to exercise the fallback to libalpm could quietly stop
        // doing so while the answers still agreed.
        EXPECT_EQ(read_sync_db_packages(system.sync_db_file("extra")).has_value(), c.fast);
        // core gets an index in every case, extra only when the fast reader can read it, hence 2
        // or 1.
        expect_same_answers(system, k_raw_names, c.fast ? 2 : 1);
    }
}

TEST(ReaderDifferential, DamagedDatabasesGiveTheSameWarnings)
{
    // This system only supplies the bytes of a well-formed gzip database, which the cases below
    // damage.
    auto reference = base_system().repo({.name = "core"}).build();
    fixture::write_raw_sync_db(reference.sync_db_file("core"), k_usual_core, ARCHIVE_FILTER_GZIP);
    const std::string whole = file_bytes(reference.sync_db_file("core"));
    std::string flipped = whole;
    // XOR with a nonzero value changes every byte it touches, so all 16 differ from the original.
    // In a file of 1000 bytes these are bytes 500 to 515.
    for (std::size_t i = whole.size() / 2; i < whole.size() / 2 + 16; ++i)
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    std::string bad_checksum = whole;
    // A gzip file ends with a four-byte CRC and a four-byte length. In 1000 bytes the CRC is at
    // 992 to 995, and this flips one bit of byte 993, so the compressed data is intact and just
    // the check fails.
    bad_checksum[bad_checksum.size() - 7] ^= 1;

    // Cutting the last four bytes removes the length field alone, so the damage shows only after
    // all the data has been unpacked. The half-way cases stop or go wrong in the middle of the
    // stream.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated half way", whole.substr(0, whole.size() / 2)},
        {"truncated in its last bytes", whole.substr(0, whole.size() - 4)},
        {"corrupt half way", flipped},
        {"a wrong checksum", bad_checksum},
        {"not an archive at all", "hello, this is not a database\n"},
        {"empty", ""},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        auto system = base_system().repo({.name = "core"}).repo({.name = "extra"}).build();
        fixture::write_raw_sync_db(system.sync_db_file("core"), k_usual_core, ARCHIVE_FILTER_GZIP);
        write_bytes(system.sync_db_file("extra"), bytes);
        // The count is 1 because only core, left whole, may be indexed. An index file for the
        // damaged database would fail the test.
        expect_same_answers(system, k_raw_names, 1);
    }
}

TEST(ReaderDifferential, FixtureBuilderSystemsGiveTheSameAnswers)
{
    // The fixture's own databases, one never downloaded and one corrupt among them.
    auto system =
        base_system()
            .repo({.name = "core",
                   .packages = {{.name = "alpha",
                                 .version = "2-1",
                                 .description = "New alpha",
                                 .groups = {"letters"},
                                 .depends = {"beta"},
                                 .installed_size = 10,
                                 .download_size = 5},
                                {.name = "beta", .version = "0.9-1"}}})
            .repo({.name = "extra",
                   .packages = {{.name = "alpha", .version = "3-1"},
                                {.name = "gamma", .version = "4-1", .description = "Library"}}})
            .repo({.name = "never", .state = fixture::SyncDbState::never_downloaded})
            .repo({.name = "broken", .state = fixture::SyncDbState::corrupt})
            .build();
    // Four repositories are configured but two indexes are expected: neither the one never
    // downloaded nor the corrupt one gets an index file.
    expect_same_answers(system,
                        {.installed = {"alpha", "beta", "gamma", "homemade"},
                         .sync = {"alpha", "beta", "gamma"},
                         .repositories = {"core", "extra", "never", "broken"}},
                        2);
}

// The generated systems of the demo and the benchmarks, when the build has their programs.
void expect_same_answers_on_generated(const char* program)
{
    const fs::path build_dir = fs::path(LARKSPUR_BACKEND_PATH).parent_path();
    {
        // The skip and the ASSERT checks below return from this helper only, so a test should have
        // nothing left to do after calling it. They also require the helper to return void.
        if (!fs::exists(build_dir / program))
            GTEST_SKIP() << program << " is not built";
        // The empty fixture system only provides a place for the generated tree. The settings used
        // from here on are the ones the program wrote inside that tree.
        auto scratch = fixture::SystemBuilder().build();
        const fs::path dir = scratch.root() / "generated";
        const auto made = fixture::run_process({(build_dir / program).string(), dir.string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        auto settings = load_settings(dir / "etc/larkspur-backend/settings.json");
        ASSERT_TRUE(settings);

        // Each sync package's details on the small system; a sample on the large one.
        QueryNames names{.repositories = {"core", "extra", "multilib"}};
        auto handle = open_system_handle(*settings);
        ASSERT_TRUE(handle);
        // The name pointers belong to the handle's package cache; emplace_back copies them into
        // strings.
        for (alpm_list_t* item = alpm_db_get_pkgcache(handle->local_db()); item != nullptr;
             item = item->next)
            names.installed.emplace_back(alpm_pkg_get_name(static_cast<alpm_pkg_t*>(item->data)));
        // The loop's range is a member of a temporary, which C++ keeps alive until the loop ends.
        // A package offered by several databases is added once for each of them.
        for (const auto& database : load_sync_databases(*handle).usable)
            for (alpm_list_t* item = database.packages; item != nullptr; item = item->next)
                names.sync.emplace_back(alpm_pkg_get_name(static_cast<alpm_pkg_t*>(item->data)));
        const auto sample = [](std::vector<std::string>& all) {
            if (all.size() <= 60)
                return;
            std::vector<std::string> some;
            // Takes names at even steps across the list instead of its beginning: 1000 names give
            // a step of 20 and 50 names kept. The early return for 60 or fewer also keeps the step
            // from being 0, which would loop forever.
            for (std::size_t i = 0; i < all.size(); i += all.size() / 50)
                some.push_back(all[i]);
            all = std::move(some);
        };
        sample(names.installed);
        sample(names.sync);
        if (names.sync.size() > 60) {
            names.installed.resize(8);
            names.sync.resize(8);
            names.searches = {"lib", "zzzz"};
        }
        // Expects an index for each of core, extra and multilib. Passing false keeps the indexes
        // between queries, since rebuilding them before each one would read the full databases
        // every time.
        expect_three_paths_agree(*settings, names, 3, false);
    }
}

TEST(ReaderDifferential, DemoSystemGivesTheSameAnswers)
{
    expect_same_answers_on_generated("larkspur-demo-system");
}

TEST(ReaderDifferential, BenchSystemGivesTheSameAnswers)
{
#if defined(__SANITIZE_THREAD__)
    // Some minutes under ThreadSanitizer, near ctest's limit, for threads the fixture systems
    // above already run; the other builds compare the Arch-sized system.
    GTEST_SKIP() << "the Arch-sized system is compared in the ASan and release builds";
#endif
    expect_same_answers_on_generated("larkspur-bench-system");
}

} // namespace
} // namespace larkspur
