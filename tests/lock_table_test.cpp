// The commands that take pacman's database lock, as the command table says (in `help`) and as
// the command reference lists them for the front end: the two must name the same commands.

#include "files.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace larkspur {
namespace {

// The words of `help` whose entry says it takes the lock.
std::set<std::string> locking_commands_of_help(const std::string& help)
{
    std::set<std::string> words;
    std::istringstream lines(help);
    std::string line;
    std::string word;
    while (std::getline(lines, line)) {
        if (line.starts_with("  ") && !line.starts_with("   ")) {
            word = line.substr(2, line.find(' ', 2) - 2);
        } else if (line == "      takes the database lock") {
            words.insert(word);
        }
    }
    return words;
}

// The words in backticks of the reference's "## Transactions" paragraph, up to its "take
// pacman's database lock".
std::set<std::string> locking_commands_of_reference(const std::string& reference)
{
    const auto section = reference.find("\n## Transactions\n");
    if (section == std::string::npos)
        return {};
    const auto end = reference.find("take pacman's database lock", section);
    if (end == std::string::npos)
        return {};
    std::set<std::string> words;
    const std::string_view text = std::string_view(reference).substr(section, end - section);
    for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
        const auto close = text.find('`', open + 1);
        if (close == std::string_view::npos)
            break;
        words.emplace(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return words;
}

TEST(LockTable, HelpAndTheCommandReferenceNameTheSameLockingCommands)
{
    const auto system = fixture::SystemBuilder().build();
    const auto help = fixture::run_backend(system, {"help"});
    ASSERT_EQ(help.exit_code, 0);
    const auto from_help = locking_commands_of_help(help.out);
    EXPECT_TRUE(from_help.contains("upgrade"));
    EXPECT_FALSE(from_help.contains("list-installed"));
    const auto reference =
        fixture::read_file(std::filesystem::path(LARKSPUR_SOURCE_DIR) / "docs" / "protocol.md");
    EXPECT_EQ(locking_commands_of_reference(reference), from_help);
}

} // namespace
} // namespace larkspur
