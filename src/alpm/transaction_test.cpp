// How a lock that cannot be taken reads: held by another run, or never created.

#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larkspur {
namespace {

// Runs the back end in a mount namespace of its own in which the database directory is
// mounted read-only: the only way to refuse root the lock file. Empty when namespaces are not
// allowed here.
std::optional<fixture::RunResult> run_on_read_only_db(const fixture::System& system,
                                                      const std::vector<std::string>& operands)
{
    const std::string db = system.db_path().string();
    const auto probe =
        fixture::run_process({"unshare", "-m", "sh", "-c",
                              "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\"", db});
    if (probe.exit_code != 0)
        return std::nullopt;
    std::vector<std::string> argv{"unshare",
                                  "-m",
                                  "sh",
                                  "-c",
                                  "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" "
                                  "&& exec \"$@\"",
                                  db,
                                  LARKSPUR_BACKEND_PATH};
    argv.insert(argv.end(), operands.begin(), operands.end());
    return fixture::run_process(argv, {{"LARKSPUR_CONFIG", system.settings_file().string()},
                                       {"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS
                                                        ":print_suppressions=0"}});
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

} // namespace
} // namespace larkspur
