// The query index as the program uses it: answers from it are those of a run without it, after
// every kind of change to the system, and an index file that is damaged, of another version or
// not to be trusted never changes an answer.

#include "alpm/handle.hpp"
#include "alpm/local_db.hpp"
#include "records/index.hpp"
#include "records/local_index.hpp"

#include "files.hpp"
#include "fixture.hpp"
#include "temp_dir.hpp"

#include <archive.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// Points the program's index directory at `dir` while it lives.
class CacheDirectory {
public:
    explicit CacheDirectory(const fs::path& dir)
    {
        // An empty m_before stands for a variable that was not set, and the destructor then unsets
        // it. The environment belongs to the whole process, so the lifetimes of two of these have
        // to nest for the right value to come back.
        if (const char* before = std::getenv("LARKSPUR_CACHE_DIR"))
            m_before = before;
        ::setenv("LARKSPUR_CACHE_DIR", dir.c_str(), 1);
    }
    // A copy would restore the variable a second time, possibly while another directory is in use.
    CacheDirectory(const CacheDirectory&) = delete;
    CacheDirectory& operator=(const CacheDirectory&) = delete;
    ~CacheDirectory()
    {
        if (m_before.empty())
            ::unsetenv("LARKSPUR_CACHE_DIR");
        else
            ::setenv("LARKSPUR_CACHE_DIR", m_before.c_str(), 1);
    }

private:
    std::string m_before;
};

// The command comes first and its arguments follow. Between them the queries read the sync
// databases, the local one and both together, and "nowhere" is a package that no system here has,
// so the answer for an unknown name is compared too.
const std::vector<std::vector<std::string>> k_queries = {
    {"search", "", "0", "100"}, {"search", "hello"},
    {"sync-info", "hello"},     {"sync-info", "steady"},
    {"check-updates"},          {"list-installed", "0", "100"},
    {"package-info", "hello"},  {"list-orphans"},
    {"sync-info", "nowhere"},   {"list-installed", "0", "100", "", "", "core"},
};

std::string answers(const fixture::System& system)
{
    std::string out;
    for (const auto& query : k_queries) {
        // The exit code and the error output go into the text beside the normal output, so a query
        // that fails in another way counts as another answer.
        const auto run = fixture::run_backend(system, query);
        out += query.front() + " " + std::to_string(run.exit_code) + " " + run.out + run.err;
    }
    return out;
}

// The files in `dir` once every writer is done, the writers' lock left out.
std::vector<fs::path> index_files(const fs::path& dir)
{
    std::vector<fs::path> files;
    if (!fs::exists(dir))
        return files;
    // The wait comes before the listing: a writer still at work could add, rename or remove files
    // while the directory is being read.
    writers_done(dir);
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != ".writers")
            files.push_back(entry.path());
    return files;
}

// The kinds of index file in `dir` (".sync-index", ".local-index"), once every writer is done.
std::multiset<std::string> index_kinds(const fs::path& dir)
{
    // A multiset, so that a second index of one kind shows. A leftover temporary file shows as
    // well: the extension of ".index-Ab3xQ9" is empty, because its only dot is the leading one,
    // and the empty kind matches no expected set.
    std::multiset<std::string> kinds;
    for (const auto& file : index_files(dir))
        kinds.insert(file.extension().string());
    return kinds;
}

const std::multiset<std::string> k_both_kinds = {".local-index", ".sync-index"};

// The one index file of a kind in `dir`.
fs::path index_file_of(const fs::path& dir, const std::string& kind)
{
    for (const auto& file : index_files(dir))
        if (file.extension() == kind)
            return file;
    // The function returns a value, so it cannot use a fatal assertion; the test is marked as
    // failed and goes on with an empty path.
    ADD_FAILURE() << "no " << kind << " in " << dir;
    return {};
}

// The answers through the index kept in `kept`, checked against those of runs that find no
// index (a new, empty directory each time).
class IndexedAnswers {
public:
    explicit IndexedAnswers(const fixture::System& system) : m_system(system) {}

    std::string cold() const
    {
        // Declared before the variable is pointed at it, so the variable is restored first and the
        // directory removed after.
        const fixture::TempDir empty("larkspur-index-cold");
        const CacheDirectory use(empty.path());
        std::string out = answers(m_system);
        // Without this wait a writer could still be creating files in the directory while it is
        // being removed.
        writers_done(empty.path());
        return out;
    }
    std::string warm() const
    {
        const CacheDirectory use(m_kept.path());
        std::string out = answers(m_system);
        // The caller may look at the index files or run again right away, so the writing that
        // these queries caused has to be finished first.
        writers_done(m_kept.path());
        return out;
    }
    // Runs through the kept index twice (the first run may write it), and gives the answer of
    // the second after checking both against a run without an index.
    std::string expect_same(const std::string& what) const
    {
        SCOPED_TRACE(what);
        // Taken anew on each call, because the system has usually changed since the last one.
        const std::string reference = cold();
        EXPECT_EQ(warm(), reference);
        EXPECT_EQ(warm(), reference);
        // Exactly one file of each kind: an index that no longer fits has to be replaced under its
        // own name, not joined by a second one.
        EXPECT_EQ(index_kinds(m_kept.path()), k_both_kinds);
        // The reference is returned whatever the checks above found, so a caller that compares it
        // with an earlier one learns whether the change reached the answers at all, apart from how
        // the index did.
        return reference;
    }
    const fs::path& dir() const { return m_kept.path(); }

private:
    // Only a reference, so the system has to outlive this object. The kept directory below lives
    // as long as the object does, which is how an index written before a change is still there
    // after it.
    const fixture::System& m_system;
    fixture::TempDir m_kept{"larkspur-index"};
};

std::string desc_of(const std::string& name, const std::string& version,
                    const std::string& description)
{
    // Everything but the arguments is fixed, so two descriptions of the same length give descs of
    // the same length. The tests that swap a database for one of equal size rest on this.
    return "%FILENAME%\n" + name + "-" + version + "-x86_64.pkg.tar.zst\n\n%NAME%\n" + name +
           "\n\n%VERSION%\n" + version + "\n\n%DESC%\n" + description +
           "\n\n%CSIZE%\n10\n\n%ISIZE%\n20\n\n";
}

std::vector<fixture::RawEntry> raw_core(const std::string& hello_description)
{
    // The entries whose names end in a slash are the package directories, without content. Only
    // hello's description varies; steady stays the same, so a difference between two of these
    // databases comes from that one text.
    return {{"hello-2.1-1/", ""},
            {"hello-2.1-1/desc", desc_of("hello", "2.1-1", hello_description)},
            {"steady-3.0-1/", ""},
            {"steady-3.0-1/desc", desc_of("steady", "3.0-1", "Stays")}};
}

struct timespec mtime_of(const fs::path& file)
{
    struct stat info {};
    // On a failed stat the test is marked as failed and the time returned is zero.
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mtim;
}

// Each step changes one thing, checks the indexed answers against those of a new directory, and
// then expects the answers to differ from the step before. Without that last check a change that
// no query notices would pass even if the index were never renewed. The steps build on each other,
// so their order matters.
TEST(QueryIndex, FollowsEveryKindOfChange)
{
    // hello 1.0-1 and steady 2.0-1 are older than the repository's 2.0-1 and 3.0-1, so the upgrade
    // has work to do. lonely is a dependency that nothing requires, which makes it an orphan from
    // the start, and fresh is left for the later install.
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "hello", .version = "1.0-1", .description = "Says hello"})
            .installed({.name = "steady", .version = "2.0-1"})
            .installed({.name = "lonely", .version = "1-1", .reason = fixture::Reason::dependency})
            .repo({.name = "core",
                   .packages = {{.name = "hello",
                                 .version = "2.0-1",
                                 .description = "Says hello louder",
                                 .contents = {{"usr/share/hello", "hello 2\n"}}},
                                {.name = "steady",
                                 .version = "3.0-1",
                                 .contents = {{"usr/share/steady", "steady\n"}}},
                                {.name = "fresh",
                                 .version = "1-1",
                                 .description = "Never installed yet",
                                 .contents = {{"usr/share/fresh", "fresh\n"}}}},
                   .package_files = true})
            .build();
    const IndexedAnswers indexed(system);
    const std::string first = indexed.expect_same("the first runs");

    const auto upgrade = fixture::run_backend(system, {"upgrade"});
    ASSERT_EQ(upgrade.exit_code, 0) << upgrade.err << upgrade.out;
    const std::string upgraded = indexed.expect_same("after an upgrade");
    EXPECT_NE(upgraded, first);

    // This changes nothing but the recorded install reason, with no version or file list touched,
    // so it shows whether the index notices so small a change to the local database.
    const auto marked = fixture::run_pacman(system, {"-D", "--asdeps", "steady"});
    ASSERT_EQ(marked.exit_code, 0) << marked.err;
    const std::string as_dependency = indexed.expect_same("after pacman -D");
    EXPECT_NE(as_dependency, upgraded);

    // The local database's other changes, each one seen by the queries its part answers.
    const auto local_changes = std::vector<std::pair<const char*, std::vector<std::string>>>{
        {"after pacman -D --asexplicit", {"-D", "--asexplicit", "steady"}},
        {"after an install", {"-S", "--noconfirm", "fresh"}},
        {"after a removal", {"-R", "--noconfirm", "lonely"}},
    };
    // Carries the answers from one change to the next, so that each is compared with the state
    // just before it rather than with the first one.
    std::string last = as_dependency;
    for (const auto& [what, arguments] : local_changes) {
        const auto changed = fixture::run_pacman(system, arguments);
        ASSERT_EQ(changed.exit_code, 0) << what << ": " << changed.err;
        const std::string now = indexed.expect_same(what);
        EXPECT_NE(now, last) << what;
        last = now;
    }
    // Another desc of the same size and modification time in an installed package's place.
    const fs::path desc = system.local_db() / "fresh-1-1" / "desc";
    std::string text = fixture::read_file(desc);
    const auto said = text.find("Never installed yet");
    ASSERT_NE(said, std::string::npos);
    // Both texts are 19 characters long, so the desc keeps its size.
    text.replace(said, 19, "Quietly rewritten!!");
    const fs::path other_desc = desc.string() + ".new";
    fixture::write_file(other_desc, text);
    // The first entry sets the access time and the second the modification time. They are set
    // before the rename, which keeps them, so the file in place afterwards has the old size and
    // modification time but is another inode with a later change time.
    const struct timespec desc_times[2] = {mtime_of(desc), mtime_of(desc)};
    ASSERT_EQ(::utimensat(AT_FDCWD, other_desc.c_str(), desc_times, 0), 0);
    fs::rename(other_desc, desc);
    const std::string rewritten = indexed.expect_same("a desc of the same size and time");
    EXPECT_NE(rewritten.find("Quietly rewritten!!"), std::string::npos);
    EXPECT_NE(rewritten, last);

    // A newer database on the server, downloaded by a refresh.
    fixture::write_sync_database(
        system.repo_dir("core") / "core.db.tar.gz",
        {.name = "core",
         .packages = {{.name = "hello", .version = "2.1-1", .description = "Says hello softly"},
                      {.name = "steady", .version = "3.0-1"}}});
    const auto refresh = fixture::run_backend(system, {"sync-database", "true"});
    ASSERT_EQ(refresh.exit_code, 0) << refresh.err << refresh.out;
    const std::string refreshed = indexed.expect_same("after a refresh");
    EXPECT_NE(refreshed, rewritten);
    EXPECT_NE(refreshed.find("Says hello softly"), std::string::npos);

    // Another file of the same size and modification time in the database's place.
    const fs::path db = system.sync_db_file("core");
    // Uncompressed, because the size of a plain tar follows from the lengths of its entries alone:
    // "Version A" and "Version B" have nine characters each. Compressed, the two could come out at
    // different sizes.
    fixture::write_raw_sync_db(db, raw_core("Version A"), ARCHIVE_FILTER_NONE);
    const std::string before = indexed.expect_same("an uncompressed database");
    const fs::path replacement = db.string() + ".new";
    fixture::write_raw_sync_db(replacement, raw_core("Version B"), ARCHIVE_FILTER_NONE);
    // The step proves nothing unless the sizes really agree, so the test stops here if they do
    // not.
    ASSERT_EQ(fs::file_size(replacement), fs::file_size(db));
    const struct timespec times[2] = {mtime_of(db), mtime_of(db)};
    ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
    fs::rename(replacement, db);
    const std::string replaced = indexed.expect_same("a database of the same size and time");
    EXPECT_NE(replaced.find("Version B"), std::string::npos);
    EXPECT_NE(before, replaced);
}

// An installed hello, described "Homegrown", and a core database written raw, with hello's
// description "Genuine".
fixture::System genuine_system()
{
    auto system = fixture::SystemBuilder()
                      .installed({.name = "hello", .version = "1.0-1", .description = "Homegrown"})
                      .repo({.name = "core", .packages = {{.name = "steady", .version = "3.0-1"}}})
                      .build();
    // Replaces the core database that the builder made. The two descriptions of hello differ on
    // purpose: "Genuine" can only come from the sync database and "Homegrown" only from the local
    // one, so each marks its own kind of index.
    fixture::write_raw_sync_db(system.sync_db_file("core"), raw_core("Genuine"),
                               ARCHIVE_FILTER_GZIP);
    return system;
}

// Index files that would change the answers were they used: whole, checksummed and made from
// the databases as they are, but with hello described "FORGED".
std::string forged_sync_index(const AlpmHandle& handle)
{
    SyncDatabases report;
    const auto databases = readable_sync_databases(handle, report);
    EXPECT_EQ(databases.size(), 1u);
    // The sources are taken from the real database although the packages will come from another
    // file, so a comparison of sources finds nothing wrong with the forged index.
    const SyncIndexTarget target = index_target_of(handle, databases.at(0));

    // The forged database is built elsewhere, since writing it over the real one would change the
    // very sources the index has to match.
    const fixture::TempDir scratch("larkspur-forged");
    const fs::path other = scratch.path() / "core.db";
    fixture::write_raw_sync_db(other, raw_core("FORGED"), ARCHIVE_FILTER_GZIP);
    std::vector<std::string> names;
    auto packages = read_sync_db_packages(
        other, [](std::string_view) { return true; }, &names);
    EXPECT_TRUE(packages);
    return encode_sync_index(target.sources, *packages, names).value();
}

std::string forged_local_index(const AlpmHandle& handle)
{
    // libalpm gives its database path with a trailing slash, so "local" can be appended directly.
    const fs::path local_dir = std::string(alpm_option_get_dbpath(handle.get())) + "local";
    const auto sources = local_index_sources(local_dir, alpm_version());
    // These are read from the real packages and only then altered, so everything but the
    // description agrees with the local database.
    auto packages = local_packages_of(alpm_db_get_pkgcache(handle.local_db()));
    for (auto& package : packages)
        package.description = "FORGED";
    return encode_local_index(sources, packages).value();
}

TEST(QueryIndex, ADamagedOrForeignIndexNeverChangesAnAnswer)
{
    const auto system = genuine_system();
    const IndexedAnswers indexed(system);
    // Besides giving the reference, this writes the two index files that the cases below damage
    // and replace.
    const std::string reference = indexed.expect_same("the index written");
    auto settings = load_settings(system.settings_file());
    ASSERT_TRUE(settings);
    auto handle = open_system_handle(*settings);
    ASSERT_TRUE(handle);

    struct Kind {
        const char* extension;
        std::string forged;
        const char* description; // a text of the genuine index
        bool whole_descs;        // which it holds again in a whole desc, after the texts
    };
    const Kind kinds[] = {
        {".sync-index", forged_sync_index(*handle), "Genuine", true},
        {".local-index", forged_local_index(*handle), "Homegrown", false},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.extension);
        const fs::path index_file = index_file_of(indexed.dir(), kind.extension);
        // Kept for two uses: the damaged versions are made from it, and every rewritten index has
        // to equal it byte for byte, which also requires that the same databases give the same
        // index each time.
        const std::string good = fixture::read_file(index_file);
        // Flipping one bit changes every byte it touches, whatever its value, and keeps the
        // length: three bytes of "Genuine" become "gEN". Positions past the end are skipped, so
        // the text never grows.
        const auto flipped = [&](std::size_t from, std::size_t count) {
            std::string bytes = good;
            for (std::size_t i = from; i < from + count && i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(bytes[i] ^ 0x20);
            return bytes;
        };
        const auto description = good.find(kind.description);
        ASSERT_NE(description, std::string::npos);

        struct Case {
            const char* what;
            std::string bytes;
            // A case that names no mode or owner gets the ones an index is accepted with, so only
            // its bytes can be the reason for refusing it.
            mode_t mode = 0644;
            uid_t owner = ::geteuid();
        };
        // The damaged cases start from the genuine bytes. The permission cases use the forged
        // index instead, whose content would be accepted, so ignoring the permissions would show
        // as a wrong answer. Compared with 0644, 0664 lets the group write and 0646 everybody
        // else.
        std::vector<Case> cases = {
            {"truncated", good.substr(0, good.size() / 2)},
            {"truncated to its header", good.substr(0, 64)},
            {"empty", ""},
            {"flipped bytes in a description", flipped(description, 3)},
            {"flipped bytes in the header", flipped(100, 8)},
            {"flipped bytes in the table", flipped(320, 8)},
            {"another version", flipped(8, 1)},
            {"writable by its group", kind.forged, 0664},
            {"writable by everybody", kind.forged, 0646},
        };
        if (kind.whole_descs) {
            // The first occurrence is the one among the texts and the last is the one in the whole
            // desc. Were they the same place, this case would only repeat the earlier one.
            const auto desc = good.rfind(kind.description);
            ASSERT_NE(desc, description);
            cases.push_back({"flipped bytes in a whole desc", flipped(desc, 3)});
        }
        // Only root can give a file away (a package build runs the tests as a plain user).
        if (::geteuid() == 0)
            cases.push_back({"owned by another user", kind.forged, 0644, 65534});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fixture::write_file(index_file, c.bytes);
            // Set explicitly, because the mode of a newly written file depends on the umask and
            // that of an existing one on the case before.
            ASSERT_EQ(::chmod(index_file.c_str(), c.mode), 0);
            // The group stays as it is with -1. For a plain user the owner is always the user
            // itself, which the system allows.
            ASSERT_EQ(::chown(index_file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
            EXPECT_EQ(indexed.warm(), reference);
            // Found unusable, it was written again.
            EXPECT_EQ(fixture::read_file(index_file), good);
        }

        // The forged file itself, trusted: it would be used, so the cases above show the checks.
        fixture::write_file(index_file, kind.forged);
        ASSERT_EQ(::chmod(index_file.c_str(), 0644), 0);
        EXPECT_NE(indexed.warm().find("FORGED"), std::string::npos);
        // An index that is accepted is not written again, so the forged one would stay. The next
        // kind's runs ask all the queries and read both indexes, and would meet it there.
        fixture::write_file(index_file, good);
        EXPECT_EQ(indexed.warm(), reference);
    }
}

TEST(QueryIndex, TheSettingOffLeavesTheIndexAlone)
{
    // The raw string keeps the inner quotes, which are part of the value given to the setting.
    const auto system = fixture::SystemBuilder()
                            .setting("query_index", R"("off")")
                            .repo({.name = "core", .packages = {{.name = "a", .version = "1-1"}}})
                            .build();
    const fixture::TempDir dir("larkspur-index");
    const CacheDirectory use(dir.path());
    const auto run = fixture::run_backend(system, {"search", "a"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Every other query too, whatever it answers on this system.
    (void)answers(system);
    // The listing waits for writers first, so a write that was only queued would be found too.
    EXPECT_TRUE(index_files(dir.path()).empty());
}

TEST(QueryIndex, ProcessesWritingAtOnceLeaveOneWholeIndex)
{
    const auto system = genuine_system();
    const IndexedAnswers indexed(system);
    // Taken before the variable is pointed at the shared directory, so none of its files exist yet
    // when the rounds begin.
    const std::string reference = indexed.cold();

    const fixture::TempDir dir("larkspur-index");
    const CacheDirectory use(dir.path());
    // Each query comes with the kinds it leaves behind: a search reads only the sync database,
    // while the others need the local one as well.
    const auto rounds =
        std::vector<std::pair<std::vector<std::string>, std::multiset<std::string>>>{
            {{"search", ""}, {".sync-index"}}, {{"list-installed"}, k_both_kinds},
            {{"search", ""}, {".sync-index"}}, {{"list-orphans"}, k_both_kinds},
            {{"check-updates"}, k_both_kinds},
        };
    for (const auto& [query, kinds] : rounds) {
        SCOPED_TRACE(query.front());
        // Every round has to start without an index, so that all six processes find it missing and
        // write at once. The answers at the end of a round also leave both kinds behind, which
        // would spoil the expectation of a round that writes only one.
        for (const auto& file : index_files(dir.path()))
            fs::remove(file);
        // Sized before the threads start, since each of them writes through a reference to its own
        // element.
        std::vector<std::string> outs(6);
        {
            // The threads join at the end of this block, so the outputs are complete before they
            // are compared.
            std::vector<std::jthread> runs;
            for (auto& out : outs)
                runs.emplace_back([&] { out = fixture::run_backend(system, query).out; });
        }
        for (const auto& out : outs)
            EXPECT_EQ(out, outs.front());
        // Nothing but the index files are left, and they are whole.
        EXPECT_EQ(index_kinds(dir.path()), kinds);
        // Reads the files that the competing writers left, and so shows that the index is right
        // and not just present.
        EXPECT_EQ(answers(system), reference);
    }
}

// A writer killed by SIGKILL leaves its temporary file; the next writer removes those of our
// naming that nobody touched for a minute, and leaves a fresh one (another writer's, at work)
// and every other file alone.
TEST(QueryIndex, AWriterRemovesTheStaleTemporaryFilesOfKilledWriters)
{
    const auto system = genuine_system();
    const fixture::TempDir dir("larkspur-index");
    const CacheDirectory use(dir.path());
    // Twice the minute after which a file counts as stale, so a slow run does not matter.
    const auto two_minutes_ago = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    // What goes is ".index-" followed by exactly six letters or digits, if it is old. The others
    // each miss one condition: Fresh1 is new, toolong1 has eight characters, short has five, one
    // lacks the leading dot, and ab-cd_ has six characters but not only letters and digits.
    const struct {
        const char* name;
        bool old;
        bool stays;
    } files[] = {
        {".index-Ab3xQ9", true, false}, {".index-zzzzzz", true, false},
        {".index-Fresh1", false, true}, {".index-toolong1", true, true},
        {".index-short", true, true},   {"index-Ab3xQ9", true, true},
        {".index-ab-cd_", true, true},
    };
    for (const auto& file : files) {
        fixture::write_file(dir.path() / file.name, std::string(4096, 'x'));
        // Done after the writing, which sets the time to now.
        if (file.old)
            fs::last_write_time(dir.path() / file.name, two_minutes_ago);
    }
    // The directory holds no index yet, so this query makes a writer run, and the removal is part
    // of that writer's work.
    EXPECT_EQ(fixture::run_backend(system, {"search", ""}).exit_code, 0);
    writers_done(dir.path());
    // Only the one kind is counted, because the files that stay are listed too, under an empty
    // extension.
    EXPECT_EQ(index_kinds(dir.path()).count(".sync-index"), 1u);
    for (const auto& file : files)
        EXPECT_EQ(fs::exists(dir.path() / file.name), file.stays) << file.name;
}

} // namespace
} // namespace larkspur

namespace larkspur {
namespace {

TEST(QueryIndex, IsMadeAgainWhenWhatTheSignatureCheckRestsOnChanges)
{
    const auto system =
        fixture::SystemBuilder()
            .repo({.name = "core", .packages = {{.name = "steady", .version = "3.0-1"}}})
            .build();
    auto settings = load_settings(system.settings_file());
    ASSERT_TRUE(settings);
    auto handle = open_system_handle(*settings);
    ASSERT_TRUE(handle);
    // Asked of libalpm rather than assumed, so the keyring files below land where the signature
    // check looks for them.
    const fs::path gpg_dir = alpm_option_get_gpgdir(handle->get());

    const IndexedAnswers indexed(system);
    const std::string reference = indexed.expect_same("the index written");
    const fs::path index_file = index_file_of(indexed.dir(), ".sync-index");
    std::string before = fixture::read_file(index_file);
    // The order counts: the last change overwrites the file that the second one creates. "keys"
    // and "more" are both four bytes long, so the size of the keyring file does not give that
    // change away.
    const auto changes = std::vector<std::pair<const char*, std::function<void()>>>{
        {"a signature beside the database",
         [&] { fixture::write_file(system.sync_db_file("core").string() + ".sig", "sig"); }},
        {"a keyring file",
         [&] {
             fs::create_directories(gpg_dir);
             fixture::write_file(gpg_dir / "pubring.gpg", "keys");
         }},
        {"the keyring file changed", [&] { fixture::write_file(gpg_dir / "pubring.gpg", "more"); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        change();
        // None of these changes touches a package, so the answers have to stay as they were while
        // the index is made again.
        EXPECT_EQ(indexed.expect_same(what), reference);
        const std::string after = fixture::read_file(index_file);
        EXPECT_NE(after, before);
        // Each change is compared with the index left by the one before it; compared with the
        // first index, a later change that went unnoticed would still seem to have had an effect.
        before = after;
    }
}

} // namespace
} // namespace larkspur

namespace larkspur {
namespace {

TEST(QueryIndex, TheFreshUpdateCheckLeavesNoIndexOfItsPassingDatabases)
{
    const auto system = fixture::SystemBuilder()
                            .installed({.name = "hello", .version = "1.0-1"})
                            .repo({.name = "core",
                                   .packages = {{.name = "hello", .version = "2.0-1"}},
                                   .package_files = true})
                            .build();
    const fixture::TempDir dir("larkspur-index");
    const CacheDirectory use(dir.path());
    const auto run = fixture::run_backend(system, {"check-updates-fresh"});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    // Shows that the check really compared the databases, 1.0-1 installed against 2.0-1 in the
    // repository, since a run that did nothing would leave no index either.
    EXPECT_NE(run.out.find("hello"), std::string::npos);
    EXPECT_TRUE(index_files(dir.path()).empty());
}

} // namespace
} // namespace larkspur
