// The polkit policy through which a front end running as a user starts the changing commands as
// root (pkexec): well-formed, installed, naming the installed program, asking for an
// administrator.

#include "files.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

std::string xpath(const fs::path& file, const std::string& expression)
{
    const auto run = fixture::run_process({"xmllint", "--nonet", "--xpath", expression, file});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Some releases of xmllint end the value with a line feed.
    return run.out.ends_with('\n') ? run.out.substr(0, run.out.size() - 1) : run.out;
}

TEST(PolkitPolicy, IsInstalledWellFormedAndNamesTheInstalledProgram)
{
    const fixture::TempDir destdir("larkspur-polkit");
    for (const char* prefix : {"/usr", "/opt/larkspur"}) {
        SCOPED_TRACE(prefix);
        const auto installed =
            fixture::run_process({"cmake", "--install", LARKSPUR_BUILD_DIR, "--prefix", prefix},
                                 {{"DESTDIR", destdir.path().string()}});
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        const fs::path policy =
            destdir.path() / (std::string(prefix).substr(1) + "/share/polkit-1/actions/"
                                                              "org.larkspur.backend.policy");
        ASSERT_TRUE(fs::is_regular_file(policy));
        const auto checked = fixture::run_process({"xmllint", "--nonet", "--noout", policy});
        EXPECT_EQ(checked.exit_code, 0) << checked.err;
        EXPECT_EQ(xpath(policy, "count(//action)"), "1");
        EXPECT_EQ(xpath(policy, "string(//action/@id)"), "org.larkspur.backend.change");
        EXPECT_EQ(xpath(policy, "string(//annotate[@key='org.freedesktop.policykit.exec.path'])"),
                  std::string(prefix) + "/bin/larkspur-backend");
        EXPECT_EQ(xpath(policy, "concat(//allow_any, ' ', //allow_inactive, ' ', //allow_active)"),
                  "auth_admin auth_admin auth_admin_keep");
    }
}

} // namespace
} // namespace larkspur
