// The polkit policy through which a front end running as a user starts the commands that need
// root (pkexec): well-formed, installed, naming the installed program, one action per command
// word (pkexec tells requests apart by exec.path and exec.argv1, one word per action), each
// implied by the action of its purpose, and the same mapping as docs/protocol.md's table.

#include "files.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

std::string xpath(const fs::path& file, const std::string& expression)
{
    const auto run = fixture::run_process({"xmllint", "--nonet", "--xpath", expression, file});
    EXPECT_EQ(run.exit_code, 0) << expression << ": " << run.err;
    // Some releases of xmllint end the value with a line feed.
    return run.out.ends_with('\n') ? run.out.substr(0, run.out.size() - 1) : run.out;
}

std::set<std::string> words_of(const std::string& text)
{
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.insert(word);
    return words;
}

// The rows `| `WORD` | `ACTION` |` of the table after "## Running changes as root".
std::map<std::string, std::string> documented_actions()
{
    const std::string reference =
        fixture::read_file(fs::path(LARKSPUR_SOURCE_DIR) / "docs" / "protocol.md");
    const auto section = reference.find("\n## Running changes as root\n");
    EXPECT_NE(section, std::string::npos);
    const auto end = reference.find("\n## ", section + 1);
    std::map<std::string, std::string> actions;
    std::istringstream in(reference.substr(section, end - section));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("| `"))
            continue;
        const auto word_end = line.find('`', 3);
        const auto action_start = line.find("| `", word_end);
        if (word_end == std::string::npos || action_start == std::string::npos)
            continue;
        const auto action_end = line.find('`', action_start + 3);
        actions[line.substr(3, word_end - 3)] =
            line.substr(action_start + 3, action_end - action_start - 3);
    }
    return actions;
}

struct Purpose {
    std::string action;
    std::string message_start;
};

TEST(PolkitPolicy, IsInstalledWellFormedAndHasOneActionPerWordImpliedByItsPurpose)
{
    const Purpose purposes[] = {
        {"org.larkspur.backend.refresh",
         "Authentication is required to refresh the package databases"},
        {"org.larkspur.backend.packages",
         "Authentication is required to install, upgrade, downgrade or remove packages"},
        {"org.larkspur.backend.keyring",
         "Authentication is required to initialise the package-signing keyring"},
    };
    const auto documented = documented_actions();
    ASSERT_FALSE(documented.empty());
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
        // polkitd's own document type, where it is installed.
        const fs::path dtd = "/usr/share/polkit-1/policyconfig-1.dtd";
        if (fs::exists(dtd)) {
            const auto valid = fixture::run_process(
                {"xmllint", "--nonet", "--noout", "--dtdvalid", dtd.string(), policy});
            EXPECT_EQ(valid.exit_code, 0) << valid.err;
        }
        // Every action, purpose or word, asks for an administrator and keeps the answer for a
        // while on the active session only.
        const std::string count = xpath(policy, "count(//action)");
        EXPECT_EQ(xpath(policy, "count(//action[defaults/allow_any='auth_admin' and "
                                "defaults/allow_inactive='auth_admin' and "
                                "defaults/allow_active='auth_admin_keep'])"),
                  count);

        std::map<std::string, std::string> from_policy; // word -> action
        std::set<std::string> implied;
        for (const auto& purpose : purposes) {
            SCOPED_TRACE(purpose.action);
            const std::string at = "//action[@id='" + purpose.action + "']";
            EXPECT_EQ(xpath(policy, "count(" + at + ")"), "1");
            EXPECT_TRUE(
                xpath(policy, "string(" + at + "/message)").starts_with(purpose.message_start));
            // pkexec never picks a purpose: it has no program.
            EXPECT_EQ(xpath(policy, "count(" + at +
                                        "/annotate[@key='org.freedesktop.policykit."
                                        "exec.path'])"),
                      "0");
            const auto members = words_of(xpath(
                policy, "string(" + at + "/annotate[@key='org.freedesktop.policykit.imply'])"));
            EXPECT_FALSE(members.empty());
            for (const auto& member : members) {
                SCOPED_TRACE(member);
                EXPECT_TRUE(implied.insert(member).second) << "implied by two purposes";
                const std::string of = "//action[@id='" + member + "']";
                EXPECT_EQ(xpath(policy, "count(" + of + ")"), "1");
                EXPECT_EQ(xpath(policy, "string(" + of + "/message)"),
                          xpath(policy, "string(" + at + "/message)"));
                EXPECT_EQ(xpath(policy, "string(" + of +
                                            "/annotate[@key='org.freedesktop.policykit.exec."
                                            "path'])"),
                          std::string(prefix) + "/bin/larkspur-backend");
                const std::string word =
                    xpath(policy, "string(" + of +
                                      "/annotate[@key='org.freedesktop.policykit.exec.argv1'])");
                EXPECT_EQ(member, purpose.action + "." + word);
                EXPECT_TRUE(from_policy.emplace(word, purpose.action).second)
                    << word << " has two actions";
            }
        }
        // No action of the program matches every word: pkexec takes the first action whose
        // annotations fit, in an order polkit does not define.
        EXPECT_EQ(xpath(policy, "count(//action[annotate[@key='org.freedesktop.policykit.exec."
                                "path'] and not(annotate[@key='org.freedesktop.policykit.exec."
                                "argv1'])])"),
                  "0");
        EXPECT_EQ(std::to_string(implied.size() + std::size(purposes)), count);
        EXPECT_EQ(from_policy, documented);
    }
}

// Each word the policy lets a user run as root is one of the program's commands.
TEST(PolkitPolicy, NamesOnlyCommandsOfTheProgram)
{
    const auto system = fixture::SystemBuilder().build();
    const auto help = fixture::run_backend(system, {"help"});
    ASSERT_EQ(help.exit_code, 0);
    std::set<std::string> commands;
    std::istringstream in(help.out);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("  ") && !line.starts_with("   "))
            commands.insert(line.substr(2, line.find(' ', 2) - 2));
    for (const auto& [word, action] : documented_actions()) {
        EXPECT_TRUE(commands.contains(word)) << word;
        EXPECT_FALSE(word.starts_with("preflight-")) << word << ": previews run as the user";
    }
}

} // namespace
} // namespace larkspur
