// How a lock that cannot be taken reads: held by another run, or never created.

#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larkspur {
namespace {

// Runs the back end in a mount namespace of its own in which `setup` (a shell command, the
// database directory as $0) has changed the mounts first: the only way to refuse root the lock
// file. Empty when namespaces (or that setup) are not allowed here.
std::optional<fixture::RunResult> run_in_mount_namespace(const fixture::System& system,
                                                         const std::string& setup,
                                                         const std::vector<std::string>& operands)
{
    const std::string db = system.db_path().string();
    const auto probe = fixture::run_process({"unshare", "-m", "sh", "-c", setup, db});
    if (probe.exit_code != 0)
        return std::nullopt;
    std::vector<std::string> argv{
        "unshare", "-m", "sh", "-c", setup + " && exec \"$@\"", db, LARKSPUR_BACKEND_PATH};
    argv.insert(argv.end(), operands.begin(), operands.end());
    return fixture::run_process(argv, {{"LARKSPUR_CONFIG", system.settings_file().string()},
                                       {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS
                                                        ":print_suppressions=0"}});
}

// The database directory mounted read-only.
std::optional<fixture::RunResult> run_on_read_only_db(const fixture::System& system,
                                                      const std::vector<std::string>& operands)
{
    return run_in_mount_namespace(
        system, "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"", operands);
}

TEST(Lock, ALockFileThatCannotBeCreatedSaysWhyAndGivesNoRemovalHint)
{
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "app", .version = "1-1"})
            .installed(
                {.name = "leftover", .version = "1-1", .reason = fixture::Reason::dependency})
            .build();
    const auto run = run_on_read_only_db(system, {"remove-orphans"});
    if (!run)
        GTEST_SKIP() << "no mount namespace here to make the database directory read-only";
    EXPECT_EQ(run->exit_code, 1) << run->err;
    const auto complete = fixture::complete_of(fixture::stream_of(run->out));
    EXPECT_EQ(fixture::text_of(complete.at("message")),
              "starting the transaction: could not lock the database: Read-only file system");
    EXPECT_EQ(fixture::pacman_out(system, {"-Qq"}), "app\nleftover\n");
}

// A file system with no free inode left: the lock file cannot be made, and the message says so
// as it says why for a read-only one. The database directory is a copy on a small tmpfs whose
// inodes are used up, in the namespace only.
TEST(Lock, ALockFileOnAFileSystemWithoutFreeInodesSaysNoSpace)
{
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "app", .version = "1-1"})
            .installed(
                {.name = "leftover", .version = "1-1", .reason = fixture::Reason::dependency})
            .repo({.name = "core",
                   .packages = {{.name = "app", .version = "1-1"}},
                   .servers = {"http://127.0.0.1:9/core"}})
            .build();
    const std::string full_db =
        "copy=$(mktemp -d) && cp -a \"$0\"/. \"$copy\" && "
        "mount -t tmpfs -o size=8m,nr_inodes=$(( $(find \"$copy\" | wc -l) + 16 )) tmpfs \"$0\" "
        "&& cp -a \"$copy\"/. \"$0\" && rm -rf \"$copy\" && "
        "i=0; while touch \"$0/.filler$i\" 2>/dev/null; do i=$((i+1)); done; "
        "test -e \"$0/.filler0\" && ! touch \"$0/.one-more\" 2>/dev/null";
    const struct {
        std::vector<std::string> operands;
        std::string context;
    } cases[] = {{{"remove-orphans"}, "starting the transaction"},
                 {{"sync-database", "true"}, "refreshing the sync databases"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operands.front());
        const auto run = run_in_mount_namespace(system, full_db, c.operands);
        if (!run)
            GTEST_SKIP() << "no mount namespace with a tmpfs of few inodes here";
        EXPECT_EQ(run->exit_code, 1) << run->err;
        const auto complete = fixture::complete_of(fixture::stream_of(run->out));
        EXPECT_EQ(fixture::text_of(complete.at("message")),
                  c.context + ": could not lock the database: No space left on device");
    }
    EXPECT_EQ(fixture::pacman_out(system, {"-Qq"}), "app\nleftover\n");
}

} // namespace
} // namespace larkspur
