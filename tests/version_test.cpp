// `version` describes the program a front end talks to: its versions and its command table, the
// same table `help` prints.

#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <alpm.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace larkspur {
namespace {

// One line per command of `help`: "WORD|OPERANDS|lock" (lock: "1" when it says it takes the
// database lock), "help" itself left out.
std::vector<std::string> commands_of_help(const std::string& help)
{
    // Each entry has the shape of the strings the test builds from the JSON reply, so the two
    // lists can be compared whole.
    std::vector<std::string> commands;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        // Exactly two spaces of indent mark a command; deeper lines are its details.
        if (line.starts_with("  ") && !line.starts_with("   ") && line != "  help") {
            // The search starts after the indent: "  install NAMES [plan]" gives "install|NAMES
            // [plan]|0". Without operands find returns npos, and the large count just takes the
            // rest of the line.
            const auto space = line.find(' ', 2);
            commands.push_back(line.substr(2, space - 2) + "|" +
                               (space == std::string::npos ? "" : line.substr(space + 1)) + "|0");
        } else if (line == "      takes the database lock" && !commands.empty()) {
            // The lock line follows its command, so it turns the final "0" of the latest entry
            // into "1".
            commands.back().back() = '1';
        }
    }
    return commands;
}

TEST(Version, ListsTheVersionsAndTheCommandTableOfHelp)
{
    const auto system = fixture::SystemBuilder().build();
    const auto run = fixture::run_backend(system, {"version"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto document = fixture::parse_object(run.out);
    std::vector<std::string> keys;
    for (const auto& member : document)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "libalpm", "pacman_conf_rules", "commands"}));
    EXPECT_EQ(fixture::text_of(document.at("version")), LARKSPUR_VERSION);
    EXPECT_EQ(fixture::text_of(document.at("libalpm")), alpm_version());
    // The development line after pacman 7.1 still calls its libalpm 16.0.1, but the library
    // it links no longer exports the MD5 getter.
    const std::string major = std::string(alpm_version()).substr(0, 2);
    const bool after_7_1 = ::dlsym(RTLD_DEFAULT, "alpm_pkg_get_md5sum") == nullptr;
    const std::string rules = major == "13"   ? "6.0"
                              : major == "14" ? "6.1"
                              : major == "15" ? "7.0"
                              : after_7_1     ? "7.1-next"
                                              : "7.1";
    EXPECT_EQ(fixture::text_of(document.at("pacman_conf_rules")), rules);

    std::vector<std::string> listed;
    bool streams_and_documents[2] = {false, false};
    for (const auto& item : document.at("commands").as_array()) {
        const auto& command = item.as_object();
        EXPECT_EQ(command.size(), 4u);
        const std::string reply = fixture::text_of(command.at("reply"));
        EXPECT_TRUE(reply == "document" || reply == "stream") << reply;
        streams_and_documents[reply == "stream" ? 1 : 0] = true;
        listed.push_back(fixture::text_of(command.at("word")) + "|" +
                         fixture::text_of(command.at("operands")) + "|" +
                         (command.at("lock").as_bool() ? "1" : "0"));
    }
    EXPECT_TRUE(streams_and_documents[0] && streams_and_documents[1]);
    EXPECT_EQ(listed, commands_of_help(fixture::run_backend(system, {"help"}).out));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "install|NAMES [plan]|1"), listed.end());
}

} // namespace
} // namespace larkspur
