// doctor and unlock-stale as the real program on fixture systems: each check's verdict on a
// sound system and on one with the fault, and the database lock left stale or held open by a
// live process.

#include "doctor.hpp"

#include "alpm/compat.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"

#include <boost/json.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::PackageSpec;
using fixture::RepoSpec;
using fixture::SyncDbState;

// Runs the backend program on throwaway fixture systems and compares what it prints and how it
// exits, for doctor and for unlock-stale. A test takes a sound system from the Doctor fixture's
// build, then spoils single files or swaps the mirror status answer before it runs the backend.
// run_doctor turns the printed document into a map of checks by name, and summary flattens one
// check into a line that can be compared whole. The database findings are held against those of
// the real pacman on the same system. For the lock, LockHolder is a live process whose end turns a
// held lock into a stale one.
std::string quoted(const std::string& text)
{
    // Serialising a JSON string adds the quotes and the escapes, the form in which build passes
    // its settings.
    return boost::json::serialize(boost::json::string(text));
}

// The expected names in their printed order. run_doctor compares the whole list, so a check that
// is added, dropped or moved has to be changed here too.
std::vector<std::string> check_names()
{
    std::vector<std::string> names = {"lock", "keyring"};
    // These two depend on the libalpm the program is built with, and their place is between
    // keyring and databases, so they are inserted here and not appended at the end.
    if (alpm_compat::k_has_download_sandbox) {
        names.emplace_back("download_user");
        names.emplace_back("sandbox");
    }
    for (const char* name :
         {"databases", "database", "partial_upgrade", "space", "mirrors", "hooks"})
        names.emplace_back(name);
    return names;
}

// The checks of one doctor run by name.
std::map<std::string, boost::json::object> run_doctor(const fixture::System& system)
{
    const auto run = fixture::run_backend(system, {"doctor"});
    // Findings do not change the exit code: doctor ends with 0 on the faulty systems as well, and
    // stderr stays empty.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto document = fixture::parse_object(run.out);
    EXPECT_EQ(fixture::field_of_each(document, "checks", "name"), check_names());
    // The objects are copied out, since the document they sit in ends with this function. The map
    // loses the printed order, which is why the names are compared before it is filled.
    std::map<std::string, boost::json::object> checks;
    for (const auto& check : document.at("checks").as_array())
        checks[std::string(check.at("name").as_string())] = check.as_object();
    return checks;
}

// One check as a single line, such as "ok: no update is pending | fix: null". A null fix is
// written as the word null, so a sound check that offers a fix fails the comparison.
std::string summary(const boost::json::object& check)
{
    return std::string(check.at("ok").as_bool() ? "ok: " : "finding: ") +
           std::string(check.at("message").as_string()) + " | fix: " +
           (check.at("fix").is_null() ? std::string("null")
                                      : std::string(check.at("fix").as_string()));
}

// Holds what lies outside the fixture system but is named in its settings: the mirror list and the
// status service. As members they outlive the system and the backend runs of a test body.
class Doctor : public testing::Test {
protected:
    // Builds a system on which the checks find nothing, provided keyring_in_repo equals the
    // installed 20240101-1. A later version gives a keyring finding and one pending update. The
    // builder passed in may already hold packages and repositories; those come before core in the
    // messages.
    fixture::System build(fixture::SystemBuilder builder, const std::string& keyring_in_repo)
    {
        // These two packages are added to whatever the test asked for, so counts of installed
        // packages in the tests are two higher than their own lists.
        builder.installed({.name = "archlinux-keyring", .version = "20240101-1"})
            .installed({.name = "foo", .version = "1.0-1"})
            .repo({.name = "core",
                   .packages = {{.name = "archlinux-keyring", .version = keyring_in_repo},
                                {.name = "foo", .version = "1.0-1"}}})
            .setting("mirrorlist", quoted(m_dir.path() / "mirrorlist"))
            .setting("mirror_status_url", quoted(m_status.url("/status")));
        serve_status("2027-01-04T05:00:00Z");
        auto system = builder.build();
        // The file holds one commented server and one enabled server. The expected "1 enabled
        // server" therefore also shows that the commented line is not counted.
        fixture::write_file(m_dir.path() / "mirrorlist",
                            "## Worldwide\n#Server = https://off.example/$repo/os/$arch\n"
                            "Server = https://on.example/$repo/os/$arch\n");
        // An empty pubring.gpg is enough for the keyring to count as initialised; the Findings
        // test removes it to get the opposite verdict.
        fixture::write_file(system.gpg_dir() / "pubring.gpg", "");
        // After the databases were written, as a full upgrade after a refresh.
        fixture::write_file(system.log_file(),
                            "[2099-01-01T00:00:00+0000] [PACMAN] starting full system upgrade\n");
        return system;
    }

    // The mirror status service's view of the mirror list's first server.
    void serve_status(const std::string& first_synced)
    {
        // The newest mirror is fixed at 06:00 on 4 January, and first_synced is the time of the
        // list's enabled server. 05:00 on that day gives a lag of 1.0 hours; 20:00 on the day
        // before gives 10.0, which is above the limit of 6.
        m_status.serve("/status",
                       {.body = R"({"urls":[{"url":"https://newest.example/","active":true,)"
                                R"("last_sync":"2027-01-04T06:00:00Z"},)"
                                R"({"url":"https://on.example/","active":true,"last_sync":")" +
                                first_synced + R"("}]})"});
    }

    fixture::TempDir m_dir{"larkspur-doctor"};
    fixture::HttpServer m_status;
};

TEST_F(Doctor, ASoundSystem)
{
    const auto system = build(fixture::SystemBuilder(), "20240101-1");
    auto checks = run_doctor(system);
    // The messages contain full paths, so the expected texts are put together from the temporary
    // root.
    const std::string root = system.root().string();
    EXPECT_EQ(summary(checks["lock"]),
              "ok: no database lock (" + root + "/var/lib/pacman/db.lck) | fix: null");
    EXPECT_EQ(summary(checks["keyring"]),
              "ok: the keyring in " + root +
                  "/etc/pacman.d/gnupg is initialised; "
                  "archlinux-keyring 20240101-1 is current | fix: null");
    EXPECT_EQ(summary(checks["databases"]), "ok: core: 0 days old | fix: null");
    EXPECT_EQ(summary(checks["partial_upgrade"]), "ok: no update is pending | fix: null");
    // The amount of free space depends on the machine that runs the test, so just the verdict and
    // the fixed start of the message are compared.
    EXPECT_TRUE(checks["space"].at("ok").as_bool()) << summary(checks["space"]);
    EXPECT_TRUE(std::string(checks["space"].at("message").as_string())
                    .starts_with(root + " (with " + root + "/var/cache/pacman/pkg): "))
        << summary(checks["space"]);
    EXPECT_EQ(summary(checks["mirrors"]),
              "ok: 1 enabled server in " + (m_dir.path() / "mirrorlist").string() +
                  "; the first last synced 1.0 hours before the newest mirror | fix: null");
    if (alpm_compat::k_has_download_sandbox) {
        EXPECT_EQ(summary(checks["download_user"]),
                  "ok: DownloadUser is not set: downloads run as root | fix: null");
    }
}

TEST_F(Doctor, TheFirstServerOfTheMirrorListFallingBehind)
{
    // build has already served a lag of one hour; the answers served below replace it on the same
    // path, and each doctor run asks the service anew.
    const auto system = build(fixture::SystemBuilder(), "20240101-1");
    const std::string list = (m_dir.path() / "mirrorlist").string();
    serve_status("2027-01-03T20:00:00Z");
    EXPECT_EQ(summary(run_doctor(system)["mirrors"]),
              "finding: the first server, https://on.example/$repo/os/$arch, last synced 10.0 "
              "hours before the newest mirror (more than 6) | fix: larkspur-backend "
              "rank-mirrors, then write-mirrorlist with the servers it puts first");

    // Not known to the service, or the service out of reach: the check cannot tell, and
    // says so.
    m_status.serve("/status", {.body = R"({"urls":[]})"});
    // An unknown lag is no finding. The check stays ok and gives the reason in its message, here
    // and for the HTTP error below.
    EXPECT_EQ(summary(run_doctor(system)["mirrors"]),
              "ok: 1 enabled server in " + list +
                  "; the first, https://on.example/$repo/os/$arch, is not in the mirror status "
                  "service's list | fix: null");
    m_status.serve("/status", {.status = 503, .body = "down"});
    EXPECT_EQ(summary(run_doctor(system)["mirrors"]),
              "ok: 1 enabled server in " + list +
                  "; whether the first is current is unknown: asking the mirror status service '" +
                  m_status.url("/status") + "': HTTP status 503 | fix: null");
}

TEST_F(Doctor, Findings)
{
    // One system with several faults at once. The extra database was never fetched, and big 2-1
    // claims a download of 2^60 bytes, more than the test's disk can hold. Together with the newer
    // keyring package, big makes the 2 pending updates expected below; foo is the same version on
    // both sides and adds none.
    auto system = build(fixture::SystemBuilder()
                            .installed({.name = "big", .version = "1-1"})
                            .repo({.name = "extra", .state = SyncDbState::never_downloaded})
                            .repo({.name = "huge",
                                   .packages = {{.name = "big",
                                                 .version = "2-1",
                                                 .download_size = std::int64_t{1} << 60}}}),
                        "20240201-1");
    // The files are spoiled after build, because build itself writes a sound version of each of
    // them.
    fs::remove(system.gpg_dir() / "pubring.gpg");
    fixture::write_file(m_dir.path() / "mirrorlist", "#Server = https://off.example/\n");
    // The databases were written just now, so a last full upgrade in 2024 is older than they are.
    // With updates pending, that is the partial upgrade finding.
    fixture::write_file(system.log_file(),
                        "[2024-01-01T00:00:00+0000] [PACMAN] starting full system upgrade\n");
    auto checks = run_doctor(system);
    const std::string root = system.root().string();
    EXPECT_EQ(summary(checks["keyring"]), "finding: the keyring in " + root +
                                              "/etc/pacman.d/gnupg is not initialised | fix: "
                                              "larkspur-backend keyring-init");
    // One missing database makes the whole check a finding, though the other two are fresh. The
    // names follow the order in which the repositories were added: extra and huge by the test,
    // then core by build.
    EXPECT_EQ(summary(checks["databases"]),
              "finding: extra: never downloaded; huge: 0 days old; core: 0 days old | fix: "
              "larkspur-backend sync-database");
    // The text in the parentheses depends on when the databases were written, so the message is
    // compared from both ends around it.
    const std::string partial = summary(checks["partial_upgrade"]);
    EXPECT_TRUE(partial.starts_with("finding: the sync databases (")) << partial;
    EXPECT_TRUE(partial.ends_with(
        ") are newer than the last full upgrade (2024-01-01T00:00:00+0000) and 2 updates are "
        "pending: installing single packages now is a partial upgrade | fix: larkspur-backend "
        "upgrade"))
        << partial;
    EXPECT_FALSE(checks["space"].at("ok").as_bool()) << summary(checks["space"]);
    EXPECT_TRUE(std::string(checks["space"].at("message").as_string()).ends_with(" needed"));
    EXPECT_EQ(summary(checks["mirrors"]),
              "finding: no enabled server in " + (m_dir.path() / "mirrorlist").string() +
                  " | fix: enable a Server line in " + (m_dir.path() / "mirrorlist").string());

    // With the keyring initialised again, the check gets as far as the package version, which the
    // missing file hid in the first run. Without a log, no full upgrade is known at all, and
    // without a mirror list the reading error itself becomes the finding.
    fixture::write_file(system.gpg_dir() / "pubring.gpg", "");
    fs::remove(system.log_file());
    fs::remove(m_dir.path() / "mirrorlist");
    checks = run_doctor(system);
    // Installed 20240101-1 against 20240201-1 in core. The fix updates the keyring package first,
    // since the remaining packages may be signed with keys that just the newer one has.
    EXPECT_EQ(summary(checks["keyring"]),
              "finding: archlinux-keyring 20240101-1 is older than 20240201-1 in core: newer "
              "packages may fail their signature check | fix: larkspur-backend install "
              "archlinux-keyring, then upgrade");
    EXPECT_TRUE(summary(checks["partial_upgrade"]).find("newer than any full upgrade") !=
                std::string::npos)
        << summary(checks["partial_upgrade"]);
    EXPECT_EQ(summary(checks["mirrors"]),
              "finding: reading mirror list '" + (m_dir.path() / "mirrorlist").string() +
                  "': No such file or directory | fix: write a mirror list to " +
                  (m_dir.path() / "mirrorlist").string());
}

// pacman -Dk's findings, without their "error: " prefix, in its order; none when it finds none.
std::vector<std::string> pacman_database_findings(const fixture::System& system)
{
    // The real pacman is the reference here, so the expected findings need not be spelled out and
    // follow the pacman that is installed.
    const auto run = fixture::run_pacman(system, {"-Dk"});
    std::vector<std::string> findings;
    for (const auto& line : fixture::lines_of(run.err))
        if (line.starts_with("error: "))
            findings.push_back(line.substr(7));
    // Ties the parsed lines to pacman's exit code: a failure without a line starting with "error:
    // ", or such a line with exit code 0, means that the output was not understood.
    EXPECT_EQ(run.exit_code == 0, findings.empty()) << run.out << run.err;
    if (findings.empty()) {
        EXPECT_EQ(run.out, "No database errors have been found!\n");
    }
    return findings;
}

// Cuts the message of the database check back into single findings, to compare them with pacman's
// lines. An empty message gives one empty part, not an empty list.
std::vector<std::string> split_findings(const std::string& message)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto end = message.find("; ", start);
        // For "a; b" the first round takes one character and moves start to 3. In the last round
        // end is npos, and npos - start is longer than the rest, so substr takes what is left.
        parts.push_back(message.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 2;
    }
}

TEST_F(Doctor, TheDatabaseCheckFindsWhatPacmanDkFinds)
{
    // In the second case app lacks nosuch and gets lib 1-1 where it wants lib>=2, while its plain
    // lib is met. alpha conflicts with beta by name, gamma with vprov through the provided vlib=1,
    // which is below 2. lib and beta both own libx.so; the directories they share are no fault.
    const struct {
        std::string label;
        std::vector<PackageSpec> installed;
        // Entries of the local database written by hand: a directory and the files it holds.
        std::map<std::string, std::vector<std::string>> raw_entries;
        // Empty for the sound case, where the loop expects a null fix and goes on to the next case
        // before this is read.
        std::string fix;
    } cases[] = {
        {"sound",
         {{.name = "lib", .version = "1-1", .provides = {"libx=1"}},
          {.name = "app", .version = "1-1", .depends = {"lib>=1", "libx"}}},
         {},
         ""},
        {"dependencies, conflicts and a file owned twice",
         {{.name = "app", .version = "1-1", .depends = {"nosuch", "lib>=2", "lib"}},
          {.name = "lib", .version = "1-1", .files = {"usr/", "usr/lib/", "usr/lib/libx.so"}},
          {.name = "alpha", .version = "1-1", .conflicts = {"beta"}},
          {.name = "beta", .version = "2-1", .files = {"usr/", "usr/lib/", "usr/lib/libx.so"}},
          {.name = "gamma", .version = "1-1", .conflicts = {"vlib<2"}},
          {.name = "vprov", .version = "1-1", .provides = {"vlib=1"}}},
         {},
         "install what is missing (larkspur-backend install NAME), or remove what needs it; remove "
         "one package of each conflicting pair (larkspur-backend remove NAME); reinstall or "
         "remove one of the packages that own the same file"},
        // pacman stops at an entry it cannot read; so does the check.
        {"entries without their files",
         {{.name = "app", .version = "1-1", .depends = {"nosuch"}}},
         {{"ghost-1-1", {"files"}}, {"half-1-1", {"desc"}}},
         "restore the local database's missing files from a backup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fixture::SystemBuilder builder;
        for (const auto& package : c.installed)
            builder.installed(package);
        // Each case gets a new system, so entries written by hand do not leak into the next one.
        const auto system = build(std::move(builder), "20240101-1");
        for (const auto& [entry, files] : c.raw_entries)
            for (const auto& file : files) {
                // Written into the finished local database, past the builder: ghost-1-1 gets files
                // but no desc, half-1-1 gets desc but no files. The desc text names half, the one
                // entry that has it.
                fs::create_directories(system.local_db() / entry);
                fixture::write_file(system.local_db() / entry / file,
                                    file == "desc" ? "%NAME%\nhalf\n\n%VERSION%\n1-1\n\n" : "");
            }
        const auto expected = pacman_database_findings(system);
        // Copies the object out of the temporary map, which is gone after this statement.
        const auto check = run_doctor(system)["database"];
        if (expected.empty()) {
            // Plus two for archlinux-keyring and foo, which build installs: the sound case has two
            // packages of its own and expects 4.
            EXPECT_EQ(summary(check), "ok: no database errors have been found in " +
                                          std::to_string(c.installed.size() + 2) +
                                          " installed packages | fix: null");
            continue;
        }
        EXPECT_FALSE(check.at("ok").as_bool());
        auto found = split_findings(std::string(check.at("message").as_string()));
        // With readable entries the findings must match pacman's in order too, not just as a set.
        if (c.raw_entries.empty()) {
            EXPECT_EQ(found, expected);
        } else {
            // pacman names the entries in the directory's order; the check by name.
            auto by_name = expected;
            std::ranges::sort(by_name);
            EXPECT_EQ(found, by_name);
        }
        EXPECT_EQ(check.at("fix"), boost::json::value(c.fix.c_str()));
    }
}

TEST_F(Doctor, ADownloadUserThatIsNoUser)
{
    if (!alpm_compat::k_has_download_sandbox)
        GTEST_SKIP() << "this libalpm has no DownloadUser";
    // The option goes into pacman.conf through the builder. The run still succeeds as a whole: a
    // bad user name is a finding of one check, unlike the unreadable configuration in the next
    // test.
    const auto system =
        build(fixture::SystemBuilder().option_line("DownloadUser = larkspur-nobody"), "20240101-1");
    auto checks = run_doctor(system);
    EXPECT_EQ(summary(checks["download_user"]),
              "finding: DownloadUser 'larkspur-nobody' is no user of this system | fix: create "
              "the user larkspur-nobody or change DownloadUser in pacman.conf");
}

TEST_F(Doctor, APacmanConfThatCannotBeReadIsTheError)
{
    auto system = build(fixture::SystemBuilder(), "20240101-1");
    fixture::write_file(system.pacman_conf(), "[options]\nSigLevel = Bogus\n");
    // Calls the backend directly, because the run_doctor helper expects exit code 0 and a list of
    // checks. Here one error object takes the place of the whole document.
    const auto run = fixture::run_backend(system, {"doctor"});
    EXPECT_EQ(run.exit_code, 1);
    const std::string conf = system.pacman_conf().string();
    EXPECT_EQ(run.out,
              "{\"error\":\"reading pacman configuration '" + conf + "': " + conf +
                  ", line 2 (SigLevel = Bogus): invalid value for 'SigLevel': 'Bogus'\"}\n");
}

// A process that holds `file` open for writing, as libalpm holds its lock, until it is killed.
class LockHolder {
public:
    // Returns once the child has the file open. The open comes before the byte in the pipe, so a
    // doctor run that starts after this cannot miss the holder.
    explicit LockHolder(const fs::path& file)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe");
        // After the fork the child opens the file and becomes sleep, a program with a known name.
        // The limit of 600 seconds ends it even if the destructor never runs.
        m_pid = ::fork();
        if (m_pid == 0) {
            // Opened without O_CLOEXEC, so the descriptor survives the exec and sleep is the
            // process that holds the lock. O_CREAT makes the lock file if there is none.
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0 || ::write(ready[1], "x", 1) != 1)
                ::_exit(1);
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        ::close(ready[1]);
        // The parent has closed its own writing end. If the child exits before it writes, read
        // sees the end of the pipe and returns 0 instead of blocking.
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1)
            throw std::runtime_error("the lock holder did not start");
        ::close(ready[0]);
        // Past its exec, so that it shows as "sleep".
        for (int i = 0;
             i < 500 && fixture::read_file("/proc/" + std::to_string(m_pid) + "/comm") != "sleep\n";
             ++i)
            ::usleep(10000);
    }
    // Two copies would kill and reap the same PID, the second time perhaps one that belongs to
    // another process.
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // SIGKILL gives the holder no chance to clean up, so the lock file stays behind. Waiting for
    // the child makes sure its descriptor is closed before the next check looks for holders.
    ~LockHolder()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

TEST_F(Doctor, StaleAndLiveLocks)
{
    const auto system = build(fixture::SystemBuilder(), "20240101-1");
    const fs::path lock = system.db_path() / "db.lck";
    // The lambda limits the holder's life. When it returns, the destructor ends the process, and
    // the rest of the test sees the same file without a holder.
    const std::string held_by = [&] {
        const LockHolder holder(lock);
        auto checks = run_doctor(system);
        const std::string text = "PID " + std::to_string(holder.pid()) + " (sleep)";
        // A held lock is no fault but a sign of work in progress, so the check is ok.
        // unlock-stale, however, must refuse and leave the file in place.
        EXPECT_EQ(summary(checks["lock"]), "ok: the database lock is held by " + text +
                                               ": a package manager is at work | fix: null");
        const auto refused = fixture::run_backend(system, {"unlock-stale"});
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(refused.out, "{\"type\":\"complete\",\"success\":false,\"message\":"
                               "\"the database lock is held by " +
                                   text + "\"}\n");
        EXPECT_EQ(refused.err, "larkspur-backend: the database lock is held by " + text + "\n");
        EXPECT_TRUE(fs::exists(lock));
        return text;
    }();
    EXPECT_FALSE(held_by.empty());

    // The holder is gone; the file it left is stale.
    auto checks = run_doctor(system);
    EXPECT_EQ(summary(checks["lock"]), "finding: stale database lock " + lock.string() +
                                           ": no process has it open | fix: larkspur-backend "
                                           "unlock-stale");
    // A removal is reported twice in the stream: as a warning in the log event and as the message
    // of the closing event.
    const auto removed = fixture::run_backend(system, {"unlock-stale"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_EQ(removed.out,
              "{\"type\":\"log\",\"level\":\"warning\",\"message\":\"removed the stale "
              "database lock " +
                  lock.string() +
                  "\"}\n"
                  "{\"type\":\"complete\",\"success\":true,\"message\":\"removed the "
                  "stale database lock " +
                  lock.string() + "\"}\n");
    EXPECT_FALSE(fs::exists(lock));

    // Running it again is a success, not an error: with no lock file there is nothing to do.
    const auto nothing = fixture::run_backend(system, {"unlock-stale"});
    EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
    EXPECT_EQ(nothing.out, "{\"type\":\"complete\",\"success\":true,\"message\":\"no database "
                           "lock: " +
                               lock.string() + " does not exist\"}\n");
    // pacman agrees that the database is free again.
    EXPECT_EQ(fixture::run_pacman(system, {"-D", "--asexplicit", "foo"}).exit_code, 0);
}

TEST_F(Doctor, ALockThatIsALinkIsNotFollowed)
{
    const auto system = build(fixture::SystemBuilder(), "20240101-1");
    const fs::path lock = system.db_path() / "db.lck";
    fs::create_symlink(system.db_path() / "elsewhere", lock);
    // The target exists and nobody holds it, so a program that followed the link would find a
    // stale lock. The expected text is that of ELOOP, which open gives for a link as last path
    // component under O_NOFOLLOW. Link and target must both survive.
    fixture::write_file(system.db_path() / "elsewhere", "");
    const auto refused = fixture::run_backend(system, {"unlock-stale"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "{\"type\":\"complete\",\"success\":false,\"message\":\"opening " +
                               lock.string() + ": Too many levels of symbolic links\"}\n");
    EXPECT_TRUE(fs::is_symlink(lock));
    EXPECT_TRUE(fs::exists(system.db_path() / "elsewhere"));
}

} // namespace
} // namespace larkspur
