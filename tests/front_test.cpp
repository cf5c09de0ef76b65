// larkspur-backend, the front that answers from the query index without libalpm: its answers
// are, byte for byte, those of the full program reading the databases, and whenever anything
// about the index or what libalpm's validation rested on is not exactly as recorded it hands
// the request to the full program. Which of the two answered shows with a copy of the front
// that has no full program to hand anything to.

#include "records/index.hpp"
#include "records/local_index.hpp"

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "query_check.hpp"
#include "temp_dir.hpp"

#include <boost/json.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::RunResult;
using query_check::label_of;

// The default system of the Front tests. Each name holds one situation: hello is installed and
// offered by both repositories, only-extra by extra alone, lonely is in no repository, greetings
// is not installed, and cached and partial are the names for which Front's constructor puts files
// into the package cache. Tests elsewhere spell these names and versions out, so a change here has
// to be followed there.
fixture::System two_repositories()
{
    // Many fields are filled, and with unlike forms: dependencies with a version, without one and
    // on a shared object, optional dependencies with and without a reason. The replies are
    // compared as bytes, so a field the index dropped or put in another order would show.
    const fixture::PackageSpec hello{
        .name = "hello",
        .version = "1:2.0-3",
        .description = "Says hello",
        .url = "https://example.org/hello",
        .packager = "Ann <ann@example.org>",
        .architecture = "x86_64",
        .licenses = {"GPL-2.0-or-later", "MIT"},
        .groups = {"greeters"},
        .depends = {"glibc>=2.38", "zlib", "so:libz.so=1-64"},
        .optdepends = {"python: for the scripts", "perl"},
        .provides = {"greeting=2"},
        .conflicts = {"hello-git<2"},
        .replaces = {"hi"},
        .installed_size = 123456,
        .download_size = 65432,
        .build_date = 1700000000,
    };
    // Some values are chosen for sorting and searching. The packages only-extra and cached both
    // have an installed size of 50, so a listing by size has a tie that both programs must break
    // alike. Hello 1:2.0-3 in core is newer than 9.0-1 in extra, because epoch 1 outweighs the
    // absent one. The greetings literal is split after \x9f because the following e is a
    // hexadecimal digit and would be read into the escape.
    return fixture::SystemBuilder()
        .installed({.name = "hello", .version = "1:1.0-1"})
        .installed({.name = "only-extra",
                    .version = "0.1-1",
                    .description = "Extra bits",
                    .installed_size = 50,
                    .install_date = 1700000100,
                    .reason = fixture::Reason::dependency})
        .installed({.name = "lonely",
                    .version = "2.0-1",
                    .description = "Alone, says HELLO",
                    .url = "https://example.org/lonely",
                    .packager = "Bo <bo@example.org>",
                    .architecture = "x86_64",
                    .licenses = {"MIT", "Apache-2.0"},
                    .groups = {"greeters", "solo"},
                    .depends = {"hello>=1", "glibc"},
                    .optdepends = {"perl: for the scripts"},
                    .provides = {"alone=2.0", "so:liblonely.so=1-64"},
                    .conflicts = {"together<3"},
                    .replaces = {"single"},
                    .installed_size = 999,
                    .build_date = 1690000000,
                    .install_date = 1700000200,
                    .validation = {"sha256", "pgp"}})
        .installed({.name = "cached",
                    .version = "1.0-1",
                    .installed_size = 50,
                    .install_date = 1690000000,
                    .reason = fixture::Reason::dependency})
        .repo({.name = "core",
               .packages = {hello,
                            {.name = "cached", .version = "1.0-1", .download_size = 1000},
                            {.name = "partial", .version = "1.0-1", .download_size = 1000}}})
        .repo({.name = "extra",
               .packages = {{.name = "hello", .version = "9.0-1", .description = "Another"},
                            {.name = "only-extra", .version = "0.1-1"},
                            {.name = "greetings",
                             .version = "1.0-1",
                             .description = "Gr\xc3\xbc\xc3\x9f"
                                            "e und \xc3\x84RGER"}}})
        .build();
}

// Installed packages that are wanted or not by what the versions of dependencies and
// provisions say, and updates that are offered, ignored or held back by a repository's usage.
fixture::System dependents()
{
    using fixture::Reason;
    // Here a version or a provision decides each outcome, and a name alone would mislead. The
    // versions are traced where FrontOnDependents checks the orphans and updates. A package added
    // here with Reason::dependency that nothing requires, or with a newer version in a repository,
    // changes those expected lists.
    return fixture::SystemBuilder()
        .installed({.name = "app",
                    .version = "1-1",
                    .depends = {"libv>=2", "oldlib>=1", "so:libx.so=1-64", "epochy<1:0"},
                    .optdepends = {"virtual>=1: for the virtual part"}})
        .installed({.name = "virtual-a",
                    .version = "1-1",
                    .provides = {"virtual=2"},
                    .reason = Reason::dependency})
        .installed({.name = "virtual-b",
                    .version = "1-1",
                    .provides = {"virtual"},
                    .reason = Reason::dependency})
        .installed({.name = "oldlib", .version = "0.1-1", .reason = Reason::dependency})
        .installed({.name = "libv-impl",
                    .version = "1:0.5-1",
                    .provides = {"libv=2.1"},
                    .reason = Reason::dependency})
        .installed({.name = "libx",
                    .version = "1-1",
                    .provides = {"so:libx.so=1-64"},
                    .reason = Reason::dependency})
        .installed({.name = "epochy", .version = "2-1", .reason = Reason::dependency})
        .installed({.name = "lonely-dep",
                    .version = "1-1",
                    .description = "Nobody wants me",
                    .installed_size = 10,
                    .install_date = 1700000000,
                    .reason = Reason::dependency})
        .installed({.name = "held", .version = "1-1", .groups = {"kept"}, .installed_size = 7})
        .installed({.name = "pinned", .version = "1-1"})
        .repo({.name = "core",
               .packages = {{.name = "oldlib",
                             .version = "1.0-1",
                             .installed_size = 300,
                             .download_size = 100},
                            {.name = "virtual-a", .version = "1-1"},
                            {.name = "app", .version = "1-2", .download_size = 1000},
                            {.name = "held", .version = "2-1"},
                            {.name = "pinned", .version = "2-1"},
                            {.name = "lonely-dep", .version = "0.9-1"},
                            {.name = "libv-impl",
                             .version = "1:0.6-1",
                             .groups = {"kept"},
                             .download_size = 5}}})
        .repo({.name = "extra",
               .packages = {{.name = "virtual-b", .version = "2-1"},
                            {.name = "epochy", .version = "1:1-1", .download_size = 20},
                            {.name = "libx", .version = "1-1"},
                            {.name = "oldlib", .version = "9-1"}}})
        .option_line("IgnorePkg = pin*")
        .option_line("IgnoreGroup = kept")
        .build();
}

// Installed packages for a package's details page: files lists with odd paths (a space, quotes
// and a backslash, non-ASCII, a path of some 650 bytes), symlinks to a file, to a directory and
// to nothing, a directory several packages list, and dependencies by name, by a versioned
// provision, optional ones and a cycle. The files entry of `nofiles` is taken away by
// FrontOnFiles.
fixture::System files_system()
{
    using fixture::Reason;
    // Paths in a files list are relative to the root and a directory ends in a slash, so this
    // prefix can be joined with a name directly and also stands for the directory itself.
    const std::string odd = "usr/share/odd/";
    // The three parts of 200 bytes each stay below the 255 bytes Linux file systems commonly allow
    // for one name, while the whole comes to 14 + 200 + 1 + 200 + 1 + 200 = 616 bytes before the
    // root is put in front.
    const std::string long_path =
        odd + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
    // The packages lean on each other: the link to-plugins in odd leads to a directory that only
    // plugin fills, and both list usr/share/odd/. Uses-so needs libbase.so=2-64, which base-lib
    // provides, while old-user asks for libbase.so<2, which it does not. Loop-a and loop-b require
    // each other, so a walk along the dependents has to notice packages it has already met.
    return fixture::SystemBuilder()
        .installed({.name = "odd",
                    .version = "1.0-1",
                    .depends = {"base-lib>=2"},
                    .files = {odd + "empty dir/"},
                    .contents = {{"usr/bin/odd", "#!/bin/sh\n"},
                                 {odd + "with space.txt", "a"},
                                 {odd + "quote\"and\\backslash", "b"},
                                 {odd + "gr\xc3\xbc\xc3\x9f"
                                        "e-\xe5\x90\x8d\xe5\x89\x8d.txt",
                                  "c"},
                                 {long_path, "d"}},
                    .links = {{"usr/bin/odd-link", "odd"},
                              {odd + "dangling", "/nowhere"},
                              {odd + "to-plugins", "plugins"}}})
        .installed({.name = "base-lib",
                    .version = "2.1-1",
                    .provides = {"libbase.so=2-64"},
                    .reason = Reason::dependency,
                    .contents = {{"usr/lib/libbase.so.2", "x"}},
                    .links = {{"usr/lib/libbase.so", "libbase.so.2"}}})
        .installed({.name = "plugin",
                    .version = "1-1",
                    .depends = {"odd"},
                    .optdepends = {"base-lib: for extras"},
                    .reason = Reason::dependency,
                    .contents = {{odd + "plugins/plugin.so", "p"}}})
        .installed({.name = "nofiles",
                    .version = "1-1",
                    .depends = {"plugin"},
                    .reason = Reason::dependency,
                    .contents = {{"usr/share/nofiles/x", "x"}}})
        .installed({.name = "uses-so", .version = "1-1", .depends = {"libbase.so=2-64"}})
        .installed({.name = "old-user", .version = "1-1", .depends = {"libbase.so<2"}})
        .installed({.name = "loop-a", .version = "1-1", .depends = {"loop-b", "base-lib"}})
        .installed({.name = "loop-b",
                    .version = "1-1",
                    .depends = {"loop-a"},
                    .reason = Reason::dependency})
        .repo({.name = "core", .packages = {{.name = "odd", .version = "1.0-1"}}})
        .build();
}

// Runs `program` on `system` with its index files in `cache`; `settings` replaces the system's
// settings file when given.
RunResult run_program(const fs::path& program, const fixture::System& system, const fs::path& cache,
                      const std::vector<std::string>& operands, const fs::path& settings = {})
{
    // The program's path is argument zero and the operands follow unchanged, empty ones included.
    // That matters because an empty operand means something to several queries, such as the search
    // for everything.
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), operands.begin(), operands.end());
    // An empty `settings` path chooses the system's own file, so a caller has to name another file
    // only to turn the index off. The cache directory is the same for every program run by one
    // fixture, which is how the front finds the index files the full program wrote.
    return fixture::run_process(
        argv,
        {{"LARKSPUR_CONFIG", (settings.empty() ? system.settings_file() : settings).string()},
         {"LARKSPUR_CACHE_DIR", cache.string()},
         {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
}

// Exit status, standard output and standard error become one string, so that a single comparison
// covers all three and a failed one prints them together. A run that ends with status 2 therefore
// begins with "2" and a line break.
std::string shown(const RunResult& run)
{
    return std::to_string(run.exit_code) + "\n" + run.out + run.err;
}

// The system's settings with query_index "off", in a file of their own.
fs::path settings_with_index_off(const fixture::System& system, const fs::path& dir)
{
    // The file is a snapshot: everything but query_index is taken from the settings as they are at
    // this moment. A test that changes the system's settings afterwards has to call this again, or
    // its reference runs would use the old ones.
    auto settings = boost::json::parse(fixture::read_file(system.settings_file())).as_object();
    settings["query_index"] = "off";
    const fs::path file = dir / "settings-off.json";
    fixture::write_file(file, boost::json::serialize(settings));
    return file;
}

// The front alone in a directory of its own: it answers what it can answer itself and fails
// on everything it would hand on.
class LoneFront {
public:
    // The member m_dir is declared before m_program and so is initialised first, which the path
    // built from it needs.
    LoneFront() : m_dir("larkspur-front"), m_program(m_dir.path() / "larkspur-backend")
    {
        // The program is copied into a directory that holds nothing else, so when it looks beside
        // itself for the full program it finds none and fails with the message handed_on looks
        // for.
        fs::copy_file(LARKSPUR_BACKEND_PATH, m_program);
    }
    const fs::path& program() const { return m_program; }
    // The fetch helper beside it: the built one, or a script standing in for it.
    void add_fetch_helper(const std::string& script = {}) const
    {
        // The method is const because only the directory's contents change, not the members. That
        // lets a test replace the helper as often as it likes during its run.
        const fs::path helper = m_dir.path() / "larkspur-backend-fetch";
        // Without this a second call with an empty script would throw, since copy_file refuses an
        // existing target by default. Removing a file that is not there is no error, so the first
        // call passes as well.
        fs::remove(helper);
        if (script.empty()) {
            fs::copy_file(LARKSPUR_FETCH_HELPER_PATH, helper);
            return;
        }
        // The script gets its interpreter line here, so callers pass only the commands. Each
        // command line should end with its own line break.
        fixture::write_file(helper, "#!/bin/sh\n" + script);
        // Sets the mode to exactly 0700 whatever write_file left, because the front can start the
        // script only if it is executable.
        fs::permissions(helper, fs::perms::owner_all);
    }

private:
    fixture::TempDir m_dir;
    fs::path m_program;
};

// Both conditions are needed. Status 1 alone could be any ordinary failure, and the message alone
// would not show that the front gave up with an error. The answer means something only for a run
// of the lone copy, because a front with the full program beside it passes the request on and
// returns that program's reply.
bool handed_on(const RunResult& lone)
{
    return lone.exit_code == 1 &&
           lone.err.find("cannot run larkspur-backend-full") != std::string::npos;
}

// Shared ground of the tests: one system, one cache directory and four ways to ask the same query.
// The usual order is to change the configuration, call index_everything, and then compare. Where
// an index is meant to be stale, the lone front must be asked before the front or the full
// program, since either of those can bring a fresh index about.
class Front : public ::testing::Test {
protected:
    // The default argument makes this the default constructor that TEST_F needs, while a derived
    // fixture passes a system of its own.
    explicit Front(fixture::System system = two_repositories())
        : m_system(std::move(system)), m_cache("larkspur-front-index")
    {
        // Written here and not in the initialiser list, since it needs both the finished system
        // and the cache directory it is put into.
        m_off = settings_with_index_off(m_system, m_cache.path());
        // The two files carry the names of core's packages cached and partial at the version
        // offered there, one as a finished download and one with the .part ending of an
        // interrupted one. Queries about these packages then meet both states of the package
        // cache.
        fixture::write_file(m_system.cache_dir() / "cached-1.0-1-any.pkg.tar.zst", "whole");
        fixture::write_file(m_system.cache_dir() / "partial-1.0-1-any.pkg.tar.zst.part", "half");
    }

    // Every database's index written by the full program, the local database's too.
    void index_everything() const
    {
        // The search for everything makes the full program read the repositories, the listing
        // makes it read the local database. After each, writers_done waits, because the answer can
        // be there before the index file is. ASSERT_EQ leaves only this method on failure, so the
        // calling test goes on and shows further failures that follow from the first.
        for (const std::vector<std::string>& query :
             {std::vector<std::string>{"search", ""}, std::vector<std::string>{"list-installed"}}) {
            const auto run = full(query);
            ASSERT_EQ(run.exit_code, 0) << run.err;
            writers_done(m_cache.path());
        }
    }
    // The front where it was built, with the full program beside it. It succeeds whichever of the
    // two answered, so its reply alone does not tell them apart; a test pairs it with lone for
    // that.
    RunResult front(const std::vector<std::string>& operands) const
    {
        return run_program(LARKSPUR_BACKEND_PATH, m_system, m_cache.path(), operands);
    }
    RunResult lone(const std::vector<std::string>& operands) const
    {
        return run_program(m_lone.program(), m_system, m_cache.path(), operands);
    }
    // With the index on, this run may write index files, so calling it can end the very staleness
    // a test has set up.
    RunResult full(const std::vector<std::string>& operands) const
    {
        return run_program(LARKSPUR_FULL_BACKEND_PATH, m_system, m_cache.path(), operands);
    }
    // The full program reading the databases themselves.
    RunResult without_index(const std::vector<std::string>& operands) const
    {
        // The reference of the comparisons. It differs from full only in the settings file, so a
        // difference between the two replies comes from the use of the index.
        return run_program(LARKSPUR_FULL_BACKEND_PATH, m_system, m_cache.path(), operands, m_off);
    }
    // The path is computed from the cache directory and the database's path, not looked up, so it
    // is valid to ask for whether or not the index has been written yet.
    fs::path index_of(const std::string& repo) const
    {
        return sync_index_file(m_cache.path(), m_system.sync_db_file(repo));
    }
    // Each query three ways, the same bytes each: the front with the full program beside it,
    // the full program with the index and the full program reading the databases. The front
    // alone answers every one that succeeds and hands on every other.
    void expect_answered_alike(const std::vector<std::vector<std::string>>& queries) const
    {
        // Call this only with indexes that are valid at the start. The lone front comes last here,
        // after runs of the full program that could have written a stale index again, so handing
        // on for staleness has to be checked by asking the lone front first.
        for (const auto& query : queries) {
            SCOPED_TRACE(label_of(query));
            const RunResult reference = without_index(query);
            EXPECT_EQ(shown(front(query)), shown(reference));
            EXPECT_EQ(shown(full(query)), shown(reference));
            const RunResult lone_run = lone(query);
            // The reference's exit status decides what is expected of the lone front, so the
            // caller needs no table of expectations. A query that succeeds in the full program but
            // is handed on by the front does not fit here and belongs in a test with its own
            // column for that.
            if (reference.exit_code == 0)
                EXPECT_EQ(shown(lone_run), shown(reference));
            else
                EXPECT_TRUE(handed_on(lone_run)) << shown(lone_run);
        }
    }
    // What a package's details page asks of every installed package, file-owner of every path
    // their files lists hold (as given, and with a directory's '/' taken away or a '/' put after
    // a file), and what each word refuses or finds nothing for.
    std::vector<std::vector<std::string>> details_queries() const
    {
        // The root is a directory made for this system, so its absolute path has to be put in
        // front of paths inside it. The queries without it, such as /proc/self, ask about places
        // outside the root.
        const std::string root = m_system.root().string();
        std::vector<std::vector<std::string>> queries{
            {"package-files"},
            {"package-files", "nosuch"},
            {"package-files", "bad name!"},
            {"file-owner"},
            {"file-owner", ""},
            {"file-owner", "usr/bin"},
            {"file-owner", "/\xff"},
            {"file-owner", "/"},
            {"file-owner", "/proc/self"},
            {"file-owner", root},
            {"file-owner", root + "/"},
            {"file-owner", root + "/usr/../usr/./bin/"},
            {"file-owner", root + "/nowhere/at/all"},
            {"file-owner", root + "/nowhere/at/all/"},
            {"required-by"},
            {"required-by", "nosuch"},
            {"preflight-set-reason", "nosuch", "explicit"},
        };
        // The surplus, misspelt and absent operands need a package that exists, or the unknown
        // name could be what is refused. Any installed name will do, and names[0] is the same on
        // each run because the list is sorted.
        const std::vector<std::string> names = installed_names();
        if (!names.empty())
            queries.insert(queries.end(), {{"required-by", names[0], "x"},
                                           {"preflight-set-reason", names[0], "asdeps"},
                                           {"preflight-set-reason", names[0]}});
        for (const std::string& name : names) {
            queries.push_back({"package-files", name});
            queries.push_back({"required-by", name});
            for (const char* depth : {"0", "2", "100"})
                queries.push_back({"required-by", name, depth});
            for (const char* reason : {"explicit", "dependency"})
                queries.push_back({"preflight-set-reason", name, reason});
            // The paths to ask about come from the full program without the index, so a front that
            // left files out of its listing could not also shorten this list of queries. A reply
            // without a files array makes at throw, which ends the test with a failure.
            const auto listing = boost::json::parse(without_index({"package-files", name}).out);
            for (const auto& file : listing.at("files").as_array()) {
                const std::string path(file.at("path").as_string());
                queries.push_back({"file-owner", path});
                // Asks for the same path with its last character turned round: a listed /usr/bin/
                // is asked for as /usr/bin, and a listed /usr/bin/odd as /usr/bin/odd/. The first
                // names the directory by its plain path, the second claims that a file is a
                // directory.
                queries.push_back({"file-owner", path.ends_with('/')
                                                     ? path.substr(0, path.size() - 1)
                                                     : path + "/"});
            }
        }
        return queries;
    }
    // The names of the local database's entries, each NAME-VERSION-RELEASE.
    std::vector<std::string> installed_names() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_system.local_db())) {
            // The local database also holds a plain file with its format version, which is no
            // package.
            if (!entry.is_directory())
                continue;
            std::string name = entry.path().filename().string();
            // A name may contain hyphens itself but version and release may not, so the two last
            // parts are cut from the right: only-extra-0.1-1 becomes only-extra-0.1 and then
            // only-extra. An entry with fewer than two hyphens would make erase throw.
            name.erase(name.rfind('-'));
            name.erase(name.rfind('-'));
            names.push_back(std::move(name));
        }
        // Directory iteration has no set order, so sorting keeps the queries built from these
        // names the same from run to run.
        std::ranges::sort(names);
        return names;
    }

    fixture::System m_system;
    fixture::TempDir m_cache;
    // Lies inside m_cache's directory and goes away with it. It is not const because a test that
    // edits the settings has to make it anew.
    fs::path m_off;
    LoneFront m_lone;
};

class FrontOnDependents : public Front {
protected:
    FrontOnDependents() : Front(dependents()) {}
};

class FrontOnFiles : public Front {
protected:
    // The base class has built the system by the time this body runs, so the entry can be found
    // and its files list removed before an index is written. The package stays installed with its
    // desc in place.
    FrontOnFiles() : Front(files_system()) { fs::remove(entry_of("nofiles") / "files"); }
    fs::path entry_of(const std::string& name) const
    {
        // The hyphen keeps "odd" from matching a longer word such as "oddity-1-1", but the prefix
        // "loop" would match either loop-a or loop-b, so callers pass the whole name. The first
        // match is returned.
        for (const auto& entry : fs::directory_iterator(m_system.local_db()))
            if (entry.path().filename().string().starts_with(name + "-"))
                return entry.path();
        // ADD_FAILURE marks the test as failed without ending it, which works in a method that
        // returns a value, where ASSERT would not compile.
        ADD_FAILURE() << "no entry of " << name;
        return {};
    }
};

TEST_F(FrontOnDependents, AnswersAsTheFullProgramAndFindsWhatPacmanFinds)
{
    // The configuration is changed before index_everything, so the indexes are written under the
    // configuration the queries then meet.
    std::string conf = fixture::read_file(m_system.pacman_conf());
    const auto at = conf.find("[extra]\n");
    ASSERT_NE(at, std::string::npos) << conf;
    // The offset 8 is the length of "[extra]" and its line break, so the line lands directly under
    // the section's heading. With this usage extra is still searched but no longer used for
    // upgrades, which is what holds back epochy and virtual-b below.
    conf.insert(at + 8, "Usage = Sync Search\n");
    fixture::write_file(m_system.pacman_conf(), conf);
    // One update with a finished download and one with a partial download, at the versions core
    // offers, so that the update check has both kinds of file in the package cache to deal with.
    fixture::write_file(m_system.cache_dir() / "app-1-2-any.pkg.tar.zst", "whole");
    fixture::write_file(m_system.cache_dir() / "oldlib-1.0-1-any.pkg.tar.zst.part", "half");
    index_everything();
    const struct {
        std::vector<std::string> operands;
        bool answered_by_front;
    } cases[] = {
        {{"list-orphans"}, true},
        {{"list-orphans", "whatever"}, false},
        {{"check-updates"}, true},
        {{"check-updates", "whatever"}, false},
        {{"list-installed", "0", "50", "", "", "", "name"}, true},
        {{"package-info", "libv-impl"}, true},
        {{"search", "", "0", "100", "installed"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operands.front());
        // The reference leaves the index alone, so it can run first. The two commands with a
        // surplus word fail in the full program, and there the lone front must hand on instead of
        // ignoring the word.
        const RunResult reference = without_index(c.operands);
        EXPECT_EQ(shown(front(c.operands)), shown(reference));
        const RunResult lone_run = lone(c.operands);
        if (c.answered_by_front)
            EXPECT_EQ(shown(lone_run), shown(reference));
        else
            EXPECT_TRUE(handed_on(lone_run)) << shown(lone_run);
    }

    std::string orphans;
    const auto listed = boost::json::parse(lone({"list-orphans"}).out);
    for (const auto& orphan : listed.at("orphans").as_array())
        orphans += std::string(orphan.at("name").as_string()) + "\n";
    // Lonely-dep is named by nobody. App wants oldlib>=1 but 0.1-1 is installed. App's optional
    // virtual>=1 is met by virtual-a with virtual=2, not by virtual-b, whose provision has no
    // version. The others are held: libv-impl provides libv=2.1 for libv>=2, libx provides the
    // shared object, and epochy 2-1 is below 1:0 since it has no epoch.
    EXPECT_EQ(orphans, "lonely-dep\noldlib\nvirtual-b\n");
    EXPECT_EQ(orphans, fixture::run_pacman(m_system, {"-Qdtq"}).out);

    // What the upgrade takes (pacman -Qu marks only the installed version's IgnorePkg and
    // IgnoreGroup; the upgrade also leaves out a new version in an ignored group).
    std::string offered;
    std::string left_out;
    const auto updates = boost::json::parse(lone({"check-updates"}).out);
    for (const auto& update : updates.at("updates").as_array())
        offered += std::string(update.at("name").as_string()) + " " +
                   std::string(update.at("new_version").as_string()) + "\n";
    for (const auto& warning : updates.at("warnings").as_array())
        left_out += std::string(warning.as_string()) + "\n";
    // App goes from 1-1 to 1-2. Oldlib is offered at core's 1.0-1 although extra has 9-1, because
    // the first repository that holds a package decides. Lonely-dep is absent since core's 0.9-1
    // is older than the installed 1-1, and virtual-a and libx since their versions are equal.
    EXPECT_EQ(offered, "app 1-2\noldlib 1.0-1\n");
    // The comparison is of the whole text, so pacman and the reply must also agree on the order,
    // not only on the set of updates.
    EXPECT_EQ(offered, fixture::run_pacman(m_system, {"-Sup", "--print-format", "%n %v"}).out);
    // Three reasons to be held back meet here: extra's usage for epochy and virtual-b, the pattern
    // pin* for pinned, and the group kept. For held the group is on the installed package, for
    // libv-impl only on the new version in core, and either is enough. Epochy counts as an update
    // because 1:1-1 has an epoch and 2-1 has none.
    EXPECT_EQ(left_out, "ignored update of 'epochy' 2-1 -> 1:1-1 (repository 'extra' is not used "
                        "for upgrades)\n"
                        "ignored update of 'held' 1-1 -> 2-1 (IgnorePkg/IgnoreGroup)\n"
                        "ignored update of 'libv-impl' 1:0.5-1 -> 1:0.6-1 (IgnorePkg/IgnoreGroup)\n"
                        "ignored update of 'pinned' 1-1 -> 2-1 (IgnorePkg/IgnoreGroup)\n"
                        "ignored update of 'virtual-b' 1-1 -> 2-1 (repository 'extra' is not "
                        "used for upgrades)\n");
}

TEST_F(Front, AnswersFromAValidIndexWhatTheFullProgramAnswers)
{
    index_everything();
    // The expectation is written beside each query instead of being derived from the reference's
    // exit status as in expect_answered_alike. A query the front should answer but begins to hand
    // on therefore fails, and so does the reverse. The pairs around a limit belong together: a
    // starting point of -1 or of x is still answered, while a page size of 0 or 1001 is handed on.
    const struct {
        std::vector<std::string> operands;
        bool answered_by_front;
    } cases[] = {
        {{"sync-info", "hello"}, true},
        {{"sync-info", "hello", "extra"}, true},
        {{"sync-info", "hello", ""}, true},
        {{"sync-info", "only-extra"}, true},
        {{"sync-info", "cached"}, true},
        {{"sync-info", "partial"}, true},
        {{"search", "hello"}, true},
        {{"search", "HELLO"}, true},
        {{"search", ""}, true},
        {{"search", "zzzz"}, true},
        {{"search", "", "1", "2"}, true},
        {{"search", "", "0", "100", "installed"}, true},
        {{"search", "", "0", "100", "not-installed", "version", "desc"}, true},
        {{"search", "e", "0", "100", "", "name", "desc"}, true},
        {{"search", "", "0", "100", "all", "repository"}, true},
        {{"search", "", "0", "100", "", "version"}, true},
        {{"search", "says"}, true},
        {{"search"}, false},
        {{"search", "x", "0", "0"}, false},
        {{"search", "x", "-1"}, true},
        {{"search", "\xc3\xa9"}, true},
        {{"search", "\xc3\xa4rger"}, true},
        {{"search", std::string(257, 'a')}, false},
        {{"search", "a\tb"}, false},
        {{"list-installed"}, true},
        {{"list-installed", "1", "2"}, true},
        {{"list-installed", "0", "50", "hello"}, true},
        {{"list-installed", "0", "50", "EXTRA"}, true},
        {{"list-installed", "0", "50", "zzzz"}, true},
        {{"list-installed", "0", "50", "", "explicit"}, true},
        {{"list-installed", "0", "50", "", "dependency", "", "name", "desc"}, true},
        {{"list-installed", "0", "50", "", "", "local"}, true},
        {{"list-installed", "0", "50", "", "", "core"}, true},
        {{"list-installed", "0", "50", "", "", "extra", "size"}, true},
        {{"list-installed", "0", "50", "", "", "nowhere"}, true},
        {{"list-installed", "0", "50", "", "", "", "size", "desc"}, true},
        {{"list-installed", "0", "50", "", "", "", "date"}, true},
        {{"list-installed", "0", "50", "", "", "", "date", "desc"}, true},
        {{"list-installed", "0", "50", "", "all", "all", "other"}, true},
        {{"list-installed", "5"}, true},
        {{"list-installed", "x", "y"}, true},
        {{"list-installed", "0", "0"}, false},
        {{"list-installed", "0", "1001"}, false},
        // Errors, and everything but the queries the index holds, are the full program's.
        {{"sync-info", "nowhere"}, false},
        {{"sync-info", "hello", "nowhere"}, false},
        {{"sync-info"}, false},
        {{"sync-info", "bad name!"}, false},
        {{"list-orphans"}, true},
        {{"check-updates"}, true},
        {{"package-info", "hello"}, true},
        {{"package-info", "lonely"}, true},
        {{"package-info", "only-extra"}, true},
        {{"package-info", "cached"}, true},
        {{"package-info", "nowhere"}, false},
        {{"package-info", "greetings"}, false},
        {{"package-info"}, false},
        {{"package-info", "bad name!"}, false},
        {{"help"}, false},
        {{}, false},
        {{"no-such-command"}, false},
    };
    for (const auto& c : cases) {
        // The table has a case with no operands, and front() on an empty vector is undefined
        // behaviour, so that case gets a label of its own.
        SCOPED_TRACE(c.operands.empty() ? "(no command)" : c.operands.front());
        const RunResult reference = without_index(c.operands);
        EXPECT_EQ(shown(front(c.operands)), shown(reference));
        const RunResult lone_run = lone(c.operands);
        if (c.answered_by_front)
            EXPECT_EQ(shown(lone_run), shown(reference));
        else
            EXPECT_TRUE(handed_on(lone_run)) << shown(lone_run);
    }
}

// An operand beyond those a query takes is the full program's usage error, which the front
// leaves to it even where the index would answer the query without it.
TEST_F(Front, HandsOnAnOperandBeyondThoseTheQueryTakes)
{
    index_everything();
    // Each query is already given with as many operands as it can take, so that one more is
    // surplus and not the value of an optional operand. A query that learns a further operand
    // needs it added here as well.
    const std::vector<std::string> queries[] = {
        {"sync-info", "hello", "core"},
        {"search", "hello", "0", "50", "", "name", "asc"},
        {"list-installed", "0", "50", "", "", "", "name", "asc"},
        {"package-info", "hello"},
        {"list-orphans"},
        {"check-updates"},
    };
    for (const auto& query : queries) {
        SCOPED_TRACE(query.front());
        // Shows that the index could have answered, so that the handing on below is due to the
        // surplus operand and not to a stale index or a refused query.
        ASSERT_EQ(lone(query).exit_code, 0) << "answered by the front without the stray operand";
        // The empty string is tried because it must count as an operand too. A front that skipped
        // empty operands would answer where the full program refuses.
        for (const std::string stray : {"surplus", ""}) {
            std::vector<std::string> operands = query;
            operands.push_back(stray);
            const RunResult reference = full(operands);
            // The text is spelt out to fix the form of a usage error: status 2, one JSON line on
            // standard output, and the same message after the program's name on standard error. An
            // empty operand shows as two quotes with nothing between them.
            EXPECT_EQ(shown(reference), "2\n{\"error\":\"unexpected operand '" + stray +
                                            "'\"}\nlarkspur-backend: unexpected operand '" + stray +
                                            "'\n");
            EXPECT_EQ(shown(front(operands)), shown(reference));
            EXPECT_TRUE(handed_on(lone(operands))) << shown(lone(operands));
        }
    }
}

TEST_F(Front, HandsOnWhateverAboutTheIndexIsNotExactlyAsRecorded)
{
    // The changes below concern core or the configuration, yet all five queries must be handed on
    // for each of them. That includes list-orphans and the details of lonely, which no repository
    // holds.
    const std::vector<std::string> queries[] = {{"sync-info", "hello"},
                                                {"search", "hello"},
                                                {"list-installed"},
                                                {"package-info", "lonely"},
                                                {"list-orphans"}};
    // The 12 added to the length of the old value covers "SigLevel = " with its 11 characters and
    // the line break, so exactly one line is replaced. Only the first occurrence changes. The
    // search fails the test when the file does not hold the expected old value, as it would if the
    // cases ran in another order.
    const auto set_sig_level = [&](const std::string& from, const std::string& to) {
        std::string conf = fixture::read_file(m_system.pacman_conf());
        const auto at = conf.find("SigLevel = " + from + "\n");
        ASSERT_NE(at, std::string::npos) << conf;
        conf.replace(at, from.size() + 12, "SigLevel = " + to + "\n");
        fixture::write_file(m_system.pacman_conf(), conf);
    };
    const fs::path database = m_system.sync_db_file("core");
    // The changes are applied one after another to the same system and are not undone, so their
    // order matters: SigLevel is changed back only after it was changed, a keyring file is altered
    // only after it was added, and the switch of query_index comes last because no index is used
    // after it.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"the index removed", [&] { fs::remove(index_of("core")); }},
        {"the database touched",
         [&] { fixture::write_file(database, fixture::read_file(database)); }},
        {"the database replaced by a copy (another inode, same size and times)",
         [&] {
             // The copy is made while the original still exists, so the two are sure to have
             // different inode numbers. Had the file been removed and written again, the file
             // system could have given it the old number.
             const fs::path copy = database.string() + ".copy";
             fs::copy_file(database, copy, fs::copy_options::copy_symlinks);
             struct stat info {};
             ASSERT_EQ(::stat(database.c_str(), &info), 0);
             // Access and modification time are carried over with their nanoseconds, and rename
             // keeps them. Size and modification time then match what was recorded, and only a
             // check that looks further notices the exchange.
             const struct timespec times[] = {info.st_atim, info.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
             fs::rename(copy, database);
         }},
        {"SigLevel changed in pacman.conf", [&] { set_sig_level("Never", "Optional TrustAll"); }},
        {"SigLevel changed back", [&] { set_sig_level("Optional TrustAll", "Never"); }},
        {"a signature beside the database",
         [&] { fixture::write_file(database.string() + ".sig", "signature"); }},
        {"a keyring file added",
         [&] {
             // From here on the keyring directory holds a file it did not hold when the index was
             // written. The next case changes that file's contents, for which the file must
             // already be there when index_everything runs again.
             fs::create_directories(m_system.gpg_dir());
             fixture::write_file(m_system.gpg_dir() / "pubring.gpg", "keys");
         }},
        {"a keyring file changed",
         [&] { fixture::write_file(m_system.gpg_dir() / "pubring.gpg", "other keys"); }},
        {"the index truncated",
         [&] {
             // Half of the bytes leaves the beginning of the file as it was, so reading only the
             // start of the index would not reveal the cut.
             const std::string bytes = fixture::read_file(index_of("core"));
             fixture::write_file(index_of("core"), bytes.substr(0, bytes.size() / 2));
         }},
        {"a flipped byte in the index",
         [&] {
             std::string bytes = fixture::read_file(index_of("core"));
             // The exclusive or turns one bit of one byte and leaves the length alone, so only a
             // check of the contents can notice it. At a third of the length the position always
             // lies within the file, provided it is not empty.
             bytes[bytes.size() / 3] ^= 0x20;
             fixture::write_file(index_of("core"), bytes);
         }},
        {"the index writable by its group",
         [&] { fs::permissions(index_of("core"), fs::perms::group_write, fs::perm_options::add); }},
        {"the index owned by another user",
         [&] {
             // Only root may give a file away. For other users the case falls back to removing the
             // index, which must be handed on as well, so the loop's expectations hold either way.
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown(index_of("core").c_str(), 65534, 65534), 0);
             else
                 fs::remove(index_of("core"));
         }},
        {"query_index off",
         [&] {
             // Overwrites the settings under their own path, so that the programs run with the
             // usual arguments find the index switched off there.
             fs::copy_file(m_off, m_system.settings_file(), fs::copy_options::overwrite_existing);
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        // Each round starts with valid indexes, whatever the round before broke. The asserts that
        // follow prove it by letting the lone front answer, so the handing on after the change can
        // only come from that change.
        index_everything();
        for (const auto& each : queries)
            ASSERT_EQ(shown(lone(each)), shown(without_index(each)));
        change();
        // All before the full program runs: it writes the index again.
        for (const auto& each : queries)
            EXPECT_TRUE(handed_on(lone(each))) << shown(lone(each));
        // With the full program beside it the front must still give the right reply, so a broken
        // index costs time but does not alter an answer.
        for (const auto& each : queries)
            EXPECT_EQ(shown(front(each)), shown(without_index(each)));
        // The runs above may have left a writer at work. Waiting keeps a late index from appearing
        // in the middle of the next round, after its change has been made.
        writers_done(m_cache.path());
    }
}

// A package's details page on every fixture system: the files, the owners of every path, what
// needs each package and what changing its reason would orphan.
TEST_F(Front, AnswersAPackagesDetailsAsTheFullProgram)
{
    // The queries are built only after the indexes stand. Building them runs the full program with
    // the index off, which gives the real paths to ask for without making use of those indexes.
    index_everything();
    expect_answered_alike(details_queries());
}

TEST_F(FrontOnDependents, AnswersAPackagesDetailsAsTheFullProgram)
{
    // In this system dependencies are met through versions and provisions, so required-by and
    // preflight-set-reason are compared here where a match by name alone would give other
    // dependents.
    index_everything();
    expect_answered_alike(details_queries());
}

TEST_F(FrontOnFiles, AnswersAPackagesDetailsAsTheFullProgram)
{
    index_everything();
    const std::string odd = m_system.root().string() + "/usr/share/odd/";
    auto queries = details_queries();
    queries.insert(queries.end(),
                   {
                       // Through the link to a directory, and the link itself.
                       {"file-owner", odd + "to-plugins/plugin.so"},
                       {"file-owner", odd + "to-plugins/"},
                       {"file-owner", odd + "plugins/../with space.txt"},
                       // Listed by nobody now: its package's files entry is gone.
                       {"file-owner", m_system.root().string() + "/usr/share/nofiles/x"},
                   });
    expect_answered_alike(queries);

    // Takes the reply of the lone front, so what is checked below comes from the index and the
    // files lists. If the front handed the query on there would be no JSON to parse, and the
    // exception would fail the test.
    const auto reply = [&](const std::vector<std::string>& query) {
        return boost::json::parse(lone(query).out);
    };
    // The files entry was removed by the fixture while the package stayed installed. That gives an
    // empty list and not an error, in contrast to an entry that exists but is no regular file.
    EXPECT_EQ(lone({"package-files", "nofiles"}).out, "{\"package\":\"nofiles\",\"files\":[]}\n");
    // Each dependent appears once, ordered by depth and then by name. Plugin stands at depth 1 for
    // its optional dependency on base-lib, although it also requires odd. Nofiles is at depth 3
    // along base-lib, odd, plugin and nofiles; were optional links followed further, it would be
    // at 2. Loop-b is reached through loop-a, and the way back adds nothing. Old-user is absent
    // because 2-64 does not satisfy libbase.so<2.
    EXPECT_EQ(reply({"required-by", "base-lib", "100"}),
              boost::json::parse(R"({"package":"base-lib","required_by":[)"
                                 R"({"name":"loop-a","depth":1,"optional":false},)"
                                 R"({"name":"odd","depth":1,"optional":false},)"
                                 R"({"name":"plugin","depth":1,"optional":true},)"
                                 R"({"name":"uses-so","depth":1,"optional":false},)"
                                 R"({"name":"loop-b","depth":2,"optional":false},)"
                                 R"({"name":"nofiles","depth":3,"optional":false}]})"));
    // Nothing requires uses-so, so only its being explicitly installed keeps it from being an
    // orphan, and the package itself is what the change would orphan.
    EXPECT_EQ(reply({"preflight-set-reason", "uses-so", "dependency"}).at("new_orphans"),
              boost::json::parse(R"(["uses-so"])"));
    // Loop-b still requires loop-a and loop-a requires loop-b, so neither is without a dependent.
    // A cycle keeps itself alive here, even with both marked as dependencies.
    EXPECT_EQ(reply({"preflight-set-reason", "loop-a", "dependency"}).at("new_orphans"),
              boost::json::parse("[]"));
    std::string owners;
    // Both packages list the directory usr/share/odd/, so both are owners, in name order. A
    // regular file would be looked for only until its first owner is found.
    const auto directory = reply({"file-owner", odd});
    for (const auto& owner : directory.at("owners").as_array())
        owners += std::string(owner.at("name").as_string()) + " ";
    EXPECT_EQ(owners, "odd plugin ");
}

// Whatever the full program would refuse or fail on goes to it; a files entry that is no
// regular file is refused without being read or waited on.
TEST_F(FrontOnFiles, HandsOnWhatItCannotAnswerExactly)
{
    index_everything();
    const std::string root = m_system.root().string();
    // The order is fixed, because compare takes its expectations by position. The first five
    // queries rest on the files lists and the last two on the local index, so the changes below
    // can stop one group without the other.
    const std::vector<std::string> queries[] = {
        {"package-files", "loop-a"},
        {"package-files", "odd"},
        // In name order loop-a's files list comes before odd's, after base-lib's.
        {"file-owner", root + "/usr/bin/odd"},
        {"file-owner", root + "/usr/lib/libbase.so.2"},
        {"file-owner", root + "/usr/share/"},
        {"required-by", "base-lib", "3"},
        {"preflight-set-reason", "odd", "dependency"},
    };
    // The front alone first: the full program writes a stale index again.
    const auto compare = [&](const std::vector<bool>& answered) {
        // A call must give one value for each query. The lone front works through the whole list
        // before the front starts, because the front's first handed-on query could renew the index
        // and change the answers to those after it.
        for (std::size_t i = 0; i < std::size(queries); ++i) {
            SCOPED_TRACE(label_of(queries[i]));
            const RunResult lone_run = lone(queries[i]);
            if (answered[i])
                EXPECT_EQ(shown(lone_run), shown(without_index(queries[i])));
            else
                EXPECT_TRUE(handed_on(lone_run)) << shown(lone_run);
        }
        for (const auto& query : queries) {
            SCOPED_TRACE(label_of(query));
            EXPECT_EQ(shown(front(query)), shown(without_index(query)));
        }
    };
    const fs::path files = entry_of("loop-a") / "files";
    const std::string listed = fixture::read_file(files);
    fs::remove(files);
    // Opening a named pipe for reading waits until somebody writes to it, and nobody does here. A
    // front that opened the entry without care would hang instead of handing the request on.
    ASSERT_EQ(::mkfifo(files.c_str(), 0644), 0);
    // The first query reads the pipe's own package. The third passes it on the way to odd, and the
    // fifth has to look at every list to find all owners of a directory. The fourth is answered
    // because base-lib owns the file and comes before loop-a, and the last two do not read the
    // files lists.
    compare({false, true, false, true, false, true, true});
    fs::remove(files);
    // A directory in place of the list is the second kind of entry that cannot be read as a file.
    // The results must equal those for the pipe. It stays empty, so the plain remove afterwards
    // can take it away.
    fs::create_directory(files);
    compare({false, true, false, true, false, true, true});
    fs::remove(files);
    // The list comes back with its old bytes and all queries are answered again without a new
    // index, which shows that a files entry is read when asked for and is not part of what the
    // index vouches for.
    fixture::write_file(files, listed);
    compare({true, true, true, true, true, true, true});

    // A changed reason makes the local index stale until the full program wrote it again.
    ASSERT_EQ(full({"set-reason", "odd", "dependency"}).exit_code, 0);
    // Only the two queries that rest on the local index are handed on. The five about files are
    // still answered, although the index is stale for the others.
    compare({true, true, true, true, true, false, false});
    writers_done(m_cache.path());
    // The old reason is now dependency, so the reply comes from the renewed index. The list of new
    // orphans is empty because plugin requires odd.
    EXPECT_EQ(lone({"preflight-set-reason", "odd", "dependency"}).out,
              "{\"package\":\"odd\",\"old_reason\":\"dependency\",\"new_reason\":"
              "\"dependency\",\"new_orphans\":[]}\n");

    // With the index off even the queries about files are handed on, although they do not read an
    // index. The setting switches the front's own answers off altogether.
    fs::copy_file(m_off, m_system.settings_file(), fs::copy_options::overwrite_existing);
    compare({false, false, false, false, false, false, false});
}

// Installed packages matter to list-installed always, to search only once something matched.
TEST_F(Front, AChangedLocalDatabaseHandsOnTheQueriesThatReadIt)
{
    // The listing with the filter zzzz shows nothing and still belongs here, since the front must
    // have read the installed packages to know that none matches. In a search of the repositories
    // the same word never gets as far as the installed packages.
    const std::vector<std::string> matching[] = {{"search", "hello"},
                                                 {"list-installed"},
                                                 {"list-installed", "0", "50", "zzzz"},
                                                 {"package-info", "lonely"},
                                                 {"list-orphans"},
                                                 {"required-by", "hello"},
                                                 {"preflight-set-reason", "lonely", "dependency"}};
    // The files answers read the local database's directory and files lists themselves, as the
    // full program does, and no index of it.
    const std::vector<std::string> unaffected[] = {
        {"search", "zzzz"},
        {"sync-info", "hello"},
        {"package-files", "lonely"},
        {"file-owner", m_system.root().string() + "/usr/"}};
    // The prefix with its hyphen picks the entry of hello, whose version the test then does not
    // have to repeat. The assert after the loop stops the test before the changes would write to
    // an empty path.
    fs::path desc;
    for (const auto& entry : fs::directory_iterator(m_system.local_db()))
        if (entry.path().filename().string().starts_with("hello-"))
            desc = entry.path() / "desc";
    ASSERT_FALSE(desc.empty());
    // Rewriting a desc with its own bytes changes only the file's times, so what is recorded about
    // it has to go beyond the contents. The added entry is an empty directory and stays for the
    // following round, whose index is then written with it in place.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a desc rewritten", [&] { fixture::write_file(desc, fixture::read_file(desc)); }},
        {"an entry added", [&] { fs::create_directory(m_system.local_db() / "stray-1.0-1"); }},
        {"the local index removed",
         [&] { fs::remove(local_index_file(m_cache.path(), m_system.local_db())); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        index_everything();
        for (const auto& each : matching)
            ASSERT_EQ(shown(lone(each)), shown(without_index(each)));
        change();
        // All of these run before the front does, because its first handed-on query lets the full
        // program write the local index again.
        for (const auto& each : matching)
            EXPECT_TRUE(handed_on(lone(each))) << shown(lone(each));
        for (const auto& each : matching)
            EXPECT_EQ(shown(front(each)), shown(without_index(each)));
        for (const auto& each : unaffected)
            EXPECT_EQ(shown(lone(each)), shown(without_index(each)));
        writers_done(m_cache.path());
    }
}

// What pacman warns about in pacman.conf and goes on is in the listing's warnings either way.
TEST_F(Front, ListsWithPacmanConfWarningsAsTheFullProgram)
{
    std::string conf = fixture::read_file(m_system.pacman_conf());
    const auto at = conf.find("[options]\n");
    ASSERT_NE(at, std::string::npos) << conf;
    // The offset 10 is the length of "[options]" and its line break, which puts the unknown
    // directive inside that section and before the lines already there.
    conf.insert(at + 10, "NoSuchDirective = 1\n");
    fixture::write_file(m_system.pacman_conf(), conf);
    index_everything();
    const std::vector<std::string> query{"list-installed"};
    const RunResult reference = without_index(query);
    // Without this the comparison would also hold if neither program reported the directive, and
    // the test would no longer say anything about warnings.
    ASSERT_NE(reference.out.find("NoSuchDirective"), std::string::npos) << reference.out;
    EXPECT_EQ(shown(lone(query)), shown(reference));
}

// The settings' ignored packages join IgnorePkg for the update check.
TEST_F(Front, ChecksUpdatesWithTheSettingsIgnoredPackagesAsTheFullProgram)
{
    auto settings = boost::json::parse(fixture::read_file(m_system.settings_file())).as_object();
    // The value is a pattern, as IgnorePkg takes them, and covers hello, whose update from 1:1.0-1
    // to 1:2.0-3 would be offered otherwise. The assignment replaces a list the settings may
    // already hold.
    settings["ignored_packages"] = boost::json::array{"hel*"};
    fixture::write_file(m_system.settings_file(), boost::json::serialize(settings));
    // The constructor derived this file from the settings before the change above. Made anew, it
    // lets the reference ignore the same packages as the front.
    m_off = settings_with_index_off(m_system, m_cache.path());
    index_everything();
    const std::vector<std::string> query{"check-updates"};
    const RunResult reference = without_index(query);
    ASSERT_NE(reference.out.find("ignored update of 'hello'"), std::string::npos) << reference.out;
    EXPECT_EQ(shown(lone(query)), shown(reference));
}

// The tracker's groups for the system below: a fix the repositories have, a fix they do not,
// a group found by pkgbase, a group of a package no repository has, one not affected.
std::string tracker_array(const std::string& extra_group = {})
{
    // Builds one group by joining strings, without escaping, so the arguments may not hold quotes
    // or backslashes. An empty `fixed` becomes null, any other value a quoted string. The number
    // after "AVG-" is used again for the issue, so AVG-3 gets CVE-2024-3 and a name has to be
    // longer than four characters.
    const auto group = [](const std::string& name, const std::string& package,
                          const std::string& status, const std::string& severity,
                          const std::string& affected, const std::string& fixed) {
        return R"(  {"name": ")" + name + R"(", "packages": [")" + package + R"("], "status": ")" +
               status + R"(", "severity": ")" + severity +
               R"(", "type": "arbitrary code execution", "affected": ")" + affected +
               R"(", "fixed": )" + (fixed.empty() ? "null" : "\"" + fixed + "\"") +
               R"(, "ticket": null, "issues": ["CVE-2024-)" + name.substr(4) +
               R"("], "advisories": []})";
    };
    // Read together with tracked_system: core has hello at 1:2.0-3, which is AVG-1's fix but lies
    // below AVG-2's 1:9.0-1. AVG-3 names lib-bar, and python-bar is installed from the same base,
    // bar. Lonely 2.0-1 is below its fix 3.0-1 and in no repository. The extra group goes in as it
    // stands, so it must be a whole JSON object without a comma.
    return "[\n" + group("AVG-1", "hello", "Vulnerable", "High", "1:1.0-1", "1:2.0-3") + ",\n" +
           group("AVG-2", "hello", "Vulnerable", "Critical", "1:0.5-1", "1:9.0-1") + ",\n" +
           group("AVG-3", "lib-bar", "Vulnerable", "Medium", "0.9-1", "") + ",\n" +
           group("AVG-4", "lonely", "Vulnerable", "Low", "1.0-1", "3.0-1") + ",\n" +
           group("AVG-5", "only-extra", "Not affected", "Low", "0.1-1", "") +
           (extra_group.empty() ? "" : ",\n" + extra_group) + "\n]\n";
}

// A base class of its own so that the server runs and its address is known before Front is
// constructed.
struct TrackerServer {
    // Held in an optional so that a test can stop the server in the middle by resetting it.
    std::optional<fixture::HttpServer> server{std::in_place};
    // Declared after the server because its initialiser asks the server for the address. Being a
    // copy, the string can still be used once the server is gone.
    std::string url = server->url("/all.json");
};

fixture::System tracked_system(const std::string& url)
{
    // The values given to setting are JSON text, so the address is serialised with its quotes
    // while the timeout stays a bare number.
    return fixture::SystemBuilder()
        .installed({.name = "hello", .version = "1:1.0-1"})
        .installed({.name = "only-extra", .version = "0.1-1"})
        .installed({.name = "lonely", .version = "2.0-1"})
        // A split package the repositories no longer have, found by its pkgbase.
        .installed({.name = "python-bar", .version = "0.9-1", .base = "bar"})
        .repo({.name = "core", .packages = {{.name = "hello", .version = "1:2.0-3"}}})
        .repo({.name = "extra",
               .packages = {{.name = "only-extra", .version = "0.1-1"},
                            {.name = "lib-bar", .version = "1.0-1", .base = "bar"}}})
        .setting("security_tracker_url", boost::json::serialize(boost::json::string(url)))
        .setting("http_timeout_seconds", "10")
        .build();
}

class FrontOnAdvisories : protected TrackerServer, public Front {
protected:
    // Bases are constructed in the order they are listed, so TrackerServer comes first and url is
    // filled when tracked_system reads it. With the two exchanged, a string not yet constructed
    // would be read here.
    FrontOnAdvisories() : Front(tracked_system(url))
    {
        // The reply can be set this late because no program has run yet. The quotes belong to the
        // ETag's value, so the header the tests expect back is "v1" with its quotes.
        server->serve("/all.json", {.body = tracker_array(), .etag = "\"v1\""});
    }
    fs::path copy_file() const
    {
        // Repeats the naming of the tracker's copy: the first 32 hexadecimal digits of the
        // address's SHA-256. The address is passed as $0 instead of being put into the command, so
        // the shell does not interpret its characters, and printf %s adds no line break, which
        // would change the digest.
        const auto digest = fixture::run_process({"sh", "-c", "printf %s \"$0\" | sha256sum", url});
        return m_cache.path() / (digest.out.substr(0, 32) + ".security-tracker");
    }
    // The reply with the date it carries replaced by `fetched`, to compare two runs' bytes.
    static std::string dated(const RunResult& run, const std::string& fetched)
    {
        // The replacement is made in the text and not in the parsed document, because serialising
        // that again could hide a difference in order or spacing. The 10 is the length of
        // "fetched" with its quotes and colon. If the text is not found in that form the reply
        // stays as it is, and the comparison shows it.
        const auto document = boost::json::parse(run.out).as_object();
        std::string out = run.out;
        const std::string own = boost::json::serialize(document.at("fetched"));
        if (const auto at = out.find("\"fetched\":" + own); at != std::string::npos)
            out.replace(at + 10, own.size(), "\"" + fetched + "\"");
        return std::to_string(run.exit_code) + "\n" + out + run.err;
    }
    static std::string fetched_of(const RunResult& run)
    {
        return std::string(boost::json::parse(run.out).as_object().at("fetched").as_string());
    }
};

// On a 304 the front answers from the copy, having sent its validators, and marks the copy as
// fetched now; on a new array the helper replaces the copy and the front answers from it. Each
// answer is, but for the date, the full program's byte for byte.
TEST_F(FrontOnAdvisories, AnswersFromTheTrackerAsTheFullProgram)
{
    // The databases' indexes have to be valid as well, since the advisories are matched against
    // installed packages and repositories. Otherwise the front would hand on for a reason that has
    // nothing to do with the tracker.
    index_everything();
    const std::vector<std::string> query{"advisories"};
    // This first run fetches the array and leaves the copy that the front's helper then asks the
    // server about. One request has been counted after it and two after the front's run, so the
    // front did not answer from the copy without asking.
    const RunResult first = full(query);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_NE(first.out.find("AVG-3"), std::string::npos) << first.out;
    ASSERT_NE(first.out.find("is not the distribution's build"), std::string::npos) << first.out;
    ASSERT_EQ(server->requests("/all.json"), 1u);

    m_lone.add_fetch_helper();
    const RunResult answered = lone(query);
    EXPECT_EQ(answered.exit_code, 0) << shown(answered);
    EXPECT_EQ(server->requests("/all.json"), 2u);
    EXPECT_EQ(server->last_request_header("/all.json", "If-None-Match"), "\"v1\"");
    EXPECT_EQ(dated(answered, fetched_of(first)), shown(first));
    // The header of the copy is JSON and carries the date. That it equals the one in the front's
    // reply shows that the confirmed copy was given its new date on disk, too.
    const auto header = boost::json::parse(fixture::read_file(copy_file())).as_object();
    EXPECT_EQ(header.at("fetched").as_string(), fetched_of(answered));
    // The full program asks the server again and dates its answer anew, so the date in the front's
    // reply is replaced by that one before the bytes are compared.
    const RunResult again = full(query);
    EXPECT_EQ(dated(answered, fetched_of(again)), shown(again));

    // A new array: the helper replaces the copy, which the front then answers from.
    server->serve("/all.json",
                  {.body = tracker_array(R"(  {"name": "AVG-6", "packages": ["only-extra"], )"
                                         R"("status": "Vulnerable", "severity": "High", )"
                                         R"("type": "denial of service", "affected": "0.1-1", )"
                                         R"("fixed": null, "ticket": null, "issues": [], )"
                                         R"("advisories": ["ASA-1"]})"),
                   .etag = "\"v2\""});
    const RunResult renewed = lone(query);
    EXPECT_EQ(renewed.exit_code, 0) << shown(renewed);
    EXPECT_NE(renewed.out.find("AVG-6"), std::string::npos) << renewed.out;
    // The ETag is itself a JSON string with quotes inside, so the file holds them with
    // backslashes. That accounts for the doubled escapes in the text searched for.
    EXPECT_NE(fixture::read_file(copy_file()).find("\\\"v2\\\""), std::string::npos);
    // The request of this run carries "v2", so the full program accepts the copy the helper wrote
    // as if it had written it itself.
    const RunResult confirmed = full(query);
    EXPECT_EQ(server->last_request_header("/all.json", "If-None-Match"), "\"v2\"");
    EXPECT_EQ(dated(renewed, fetched_of(confirmed)), shown(confirmed));
}

// Whatever keeps the front from the helper's exact answer goes to the full program, whose answer
// (the copy with its warning, or the error) the front then gives.
TEST_F(FrontOnAdvisories, HandsOnWhatTheHelperDoesNotAnswer)
{
    index_everything();
    const std::vector<std::string> query{"advisories"};
    ASSERT_EQ(full(query).exit_code, 0);
    // Kept to show that none of the failing helpers leaves a trace in the copy's header.
    const std::string copy_before = fixture::read_file(copy_file());
    struct Case {
        std::string name;
        std::function<void()> arrange;
    };
    // Each case replaces the helper of the one before, so the case without a helper has to be
    // first. The server is changed only in the last two, which use the built helper. The report
    // that goes on never ends by itself, so the front has to stop reading at some point for the
    // test to finish.
    const std::vector<Case> cases = {
        {"no helper", [] {}},
        {"a helper that fails", [&] { m_lone.add_fetch_helper("exit 1\n"); }},
        {"a helper killed by a signal", [&] { m_lone.add_fetch_helper("kill -9 $$\n"); }},
        {"a report of another copy",
         [&] { m_lone.add_fetch_helper("printf 'not-modified\\n%064d\\n\"v1\"\\n\\n' 0\n"); }},
        {"a report of other validators",
         [&] {
             // The script reads the true digest out of the copy's header, so its report fits the
             // copy in everything but the validator: "v0" where the copy has "v1". With a wrong
             // digest the front could refuse for that reason, and the validators would go
             // untested.
             m_lone.add_fetch_helper("sha=$(sed 's/.*\"sha256\":\"\\([0-9a-f]*\\)\".*/\\1/' '" +
                                     copy_file().string() +
                                     "')\nprintf 'not-modified\\n%s\\n\"v0\"\\n\\n' \"$sha\"\n");
         }},
        {"a replaced copy that is not there",
         [&] { m_lone.add_fetch_helper("printf 'replaced\\n%064d\\n' 0\n"); }},
        {"a report cut short", [&] { m_lone.add_fetch_helper("printf 'not-modified\\n'\n"); }},
        {"a report that goes on", [&] { m_lone.add_fetch_helper("yes replaced\n"); }},
        {"the tracker failing",
         [&] {
             m_lone.add_fetch_helper();
             server->serve("/all.json", {.status = 503, .body = "busy"});
         }},
        {"a reply that is not the array",
         [&] {
             m_lone.add_fetch_helper();
             server->serve("/all.json", {.body = "<html>maintenance</html>"});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const RunResult handed = lone(query);
        EXPECT_TRUE(handed_on(handed)) << shown(handed);
        EXPECT_EQ(fixture::read_file(copy_file()), copy_before);
    }
    // The full program's warning answer, through the front.
    const RunResult through_front = front(query);
    // The server still gives the reply that is not the array, so both runs fall back to the same
    // copy. Its date does not change, and the replies can be compared without replacing it.
    const RunResult reference = full(query);
    EXPECT_NE(reference.out.find("showing the copy fetched"), std::string::npos) << reference.out;
    EXPECT_EQ(shown(through_front), shown(reference));
}

// The tracker gone: the helper fails, and the full program answers from the copy with its
// warning, through the front as without it.
TEST_F(FrontOnAdvisories, OfflineTheFullProgramWarns)
{
    index_everything();
    const std::vector<std::string> query{"advisories"};
    ASSERT_EQ(full(query).exit_code, 0);
    m_lone.add_fetch_helper();
    // Ends the server, so the helper's connection fails. The settings still hold the address, and
    // the copy from the first run is all that is left to answer from.
    server.reset();
    EXPECT_TRUE(handed_on(lone(query)));
    const RunResult through_front = front(query);
    const RunResult reference = full(query);
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    EXPECT_NE(reference.out.find("fetching the security tracker from '" + url + "': "),
              std::string::npos)
        << reference.out;
    // libcurl's words for the refused connection name the milliseconds it took.
    const auto timeless = [](const RunResult& run) {
        // Makes a text such as "after 3 ms" the same in both replies, so that the comparison rests
        // on everything else in them.
        return std::regex_replace(shown(run), std::regex("after [0-9]+ ms"), "after N ms");
    };
    EXPECT_EQ(timeless(through_front), timeless(reference));
}

// A copy that may not be believed sends no validators, in the helper as in the full program:
// the tracker's new reply replaces it, and the answer is the full program's.
TEST_F(FrontOnAdvisories, ATamperedCopyIsFetchedAgainAsTheFullProgramDoes)
{
    index_everything();
    const std::vector<std::string> query{"advisories"};
    ASSERT_EQ(full(query).exit_code, 0);
    m_lone.add_fetch_helper();
    // The copy consists of two files, the header and, with .body added to its name, the array
    // itself. The two cases below each alter one of them.
    const fs::path body = copy_file().string() + ".body";
    struct Case {
        std::string name;
        std::function<void()> tamper;
    };
    const std::vector<Case> cases = {
        {"a body changed",
         [&] {
             std::string text = fixture::read_file(body);
             // Changes the first severity from High to high. The length stays the same and the
             // text is still valid JSON, so only a comparison with the recorded digest reveals it.
             text[text.find("High")] = 'h';
             fixture::write_file(body, text);
             // Gives the file back to its owner alone after the writing, so that the contents and
             // not the mode are what makes the copy unacceptable in this case.
             fs::permissions(body, fs::perms::owner_read | fs::perms::owner_write);
         }},
        {"a header others may write",
         [&] { fs::permissions(copy_file(), fs::perms::others_write, fs::perm_options::add); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.tamper();
        const RunResult answered = lone(query);
        EXPECT_EQ(answered.exit_code, 0) << shown(answered);
        // An empty text stands for a header that was not sent. It has to be looked at before the
        // full program runs, because only the last request is kept. That program then sends "v1",
        // which shows that the front's helper had already put a good copy in place, ready for the
        // next case to tamper with.
        EXPECT_EQ(server->last_request_header("/all.json", "If-None-Match"), "");
        const RunResult reference = full(query);
        EXPECT_EQ(server->last_request_header("/all.json", "If-None-Match"), "\"v1\"");
        EXPECT_EQ(dated(answered, fetched_of(reference)), shown(reference));
    }
}

// A signal ends the front's query as usual, and the helper with it.
TEST_F(FrontOnAdvisories, TheHelperEndsWithTheFront)
{
    index_everything();
    ASSERT_EQ(full({"advisories"}).exit_code, 0);
    const fs::path pids = m_cache.path() / "helper.pids";
    // The helper says it has started on the front's own standard output.
    m_lone.add_fetch_helper("echo $$ >> '" + pids.string() +
                            "'\necho started > /proc/$PPID/fd/1\nexec sleep 60\n");
    const auto run =
        fixture::run_process_watched({m_lone.program().string(), "advisories"},
                                     {{"LARKSPUR_CONFIG", m_system.settings_file().string()},
                                      {"LARKSPUR_CACHE_DIR", m_cache.path().string()}},
                                     [](int pid, std::string_view out) {
                                         // The signal is sent only once the helper is known to
                                         // run, since an earlier one would end the front before
                                         // there was a helper to take along.
                                         if (out.find("started\n") != std::string_view::npos)
                                             ::kill(pid, SIGTERM);
                                         return fixture::Watch::keep_reading;
                                     });
    // The value -1 stands for a run that ended without an exit status of its own, as when a signal
    // ends it. A front that caught the signal and exited normally would fail here.
    EXPECT_EQ(run.exit_code, -1) << run.err;
    const auto alive = [&] {
        for (const int pid : fixture::surviving_pids(pids)) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The line in /proc has the number, the name in parentheses and then the state. The
            // name may contain parentheses itself, so the last ") " is looked for and the state is
            // the character after it. Z is a process that has ended but has not been collected
            // yet, which counts as gone. If the file no longer exists the line is empty and
            // nothing is found.
            const auto state = line.rfind(") ");
            if (state != std::string::npos && line[state + 2] != 'Z')
                return true;
        }
        return false;
    };
    // Waits at most 100 times 50 ms, about five seconds, and stops as soon as the helper is gone.
    // That is far less than the 60 seconds it would sleep, so the helper cannot pass by ending on
    // its own.
    for (int i = 0; i < 100 && alive(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive());
}

} // namespace
} // namespace larkspur
