// The one exit-status rule, over every command of the table: 2 when the command line cannot be a
// request (no or an unknown word, a missing operand, an operand outside its syntax), 1 for every
// other failure, 0 for success.

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace larkspur {
namespace {

using Operands = std::vector<std::string>;

// One row of k_commands. Rows are filled by position, so the order of the members gives the nested
// braces their meaning: {{"0", "50"}, {}, {{"0", "0"}, {"0", "1001"}}} is a request, no usage
// errors and two failing lines. A row of just {{}} is a command whose bare word is a request. The
// command word itself is the map key and is put in front by with_word.
struct CommandLines {
    // A request: well-formed operands.
    Operands request;
    // Command lines that cannot be a request: exit 2, whatever the settings hold.
    std::vector<Operands> not_requests = {};
    // Well-formed command lines that fail all the same: exit 1.
    std::vector<Operands> failing = {};
    // Whether a request reads the settings file (help and version read nothing).
    bool reads_settings = true;
};

// One byte over the 256 that the "too long" message allows. It has to be defined above k_commands,
// which copies it while the globals of this file are initialized in order.
const std::string k_long_name(257, 'a');
// As long as k_long_name, yet search lists it under failing: an overlong query exits with 1, an
// overlong name with 2.
const std::string k_long_query(257, 'q');

// One row for every command of `help`; a new command gets its row here.
const std::map<std::string, CommandLines> k_commands = {
    {"list-installed", {{"0", "50"}, {}, {{"0", "0"}, {"0", "1001"}}}},
    {"package-info", {{"bash"}, {{}, {""}, {"two words"}, {"../bash"}}}},
    {"search", {{"vim"}, {{}}, {{"vim", "0", "0"}, {k_long_query}, {"a\x01"}, {"\xFF"}}}},
    {"sync-info", {{"git"}, {{}, {"two words"}, {"extra/git"}}}},
    {"check-updates", {{}}},
    {"check-updates-fresh", {{}}},
    {"list-orphans", {{}}},
    {"sync-database", {{"true"}}},
    {"upgrade", {{"linux,glibc"}, {{"two words"}, {"linux, a/b"}, {"linux", "zz"}}}},
    {"preflight-upgrade", {{"linux"}, {{"two words"}, {k_long_name}}}},
    {"prefetch-upgrade", {{}}},
    {"remove-orphans", {{}, {{"zz"}, {"all", "zz"}, {"All"}}}},
    {"preflight-remove-orphans", {{"all"}, {{"every"}, {"All"}}}},
    {"list-mirrors", {{}}},
    {"mirror-status", {{}}},
    {"rank-mirrors", {{"3", "DE", "5"}, {{"0"}, {"3", "", "0"}}}},
    {"preflight-write-mirrorlist",
     {{"https://a.example/$repo/os/$arch"}, {{}, {""}, {"ftp://a.example/$repo/os/$arch"}}}},
    {"write-mirrorlist",
     {{"https://a.example/$repo/os/$arch"},
      {{}, {"https://a.example/$repo/os"}, {"https://a.example/$repo/os/$arch", "zz"}}}},
    {"aur-search", {{"yay"}, {{}, {"y"}, {"yay", "votes"}}}},
    {"aur-info", {{"yay,paru"}, {{}, {""}, {"two words"}}}},
    {"aur-updates", {{}}},
    {"aur-fetch", {{"yay", "/tmp/larkspur-no-such-dir"}, {{}, {"yay"}, {"yay", "relative"}}}},
    {"news", {{"5"}, {}, {{"0"}, {"1001"}}}},
    {"settings", {{}}},
    {"add-ignored", {{"linux-*"}, {{}, {""}, {"two words"}, {k_long_name}}}},
    // Any entry of the list, also one written by hand that add-ignored would refuse.
    {"remove-ignored", {{"two words"}, {{}}}},
    {"list-cache", {{}}},
    {"cached-versions", {{"linux"}, {{"two words"}}}},
    {"archive-versions", {{"linux"}, {{}, {""}, {"../linux"}}}},
    {"dependency-graph", {{"bash", "2"}, {{}, {"two words"}}}},
    {"keyring-status", {{}}},
    {"keyring-init", {{}}},
    {"keyring-refresh", {{}}},
    {"preflight-trust-key",
     {{"0123456789ABCDEF0123456789ABCDEF01234567"},
      {{}, {"0123456789ABCDEF"}, {"01234567"}, {"--gpgdir"}}}},
    {"trust-key",
     {{"0123456789ABCDEF0123456789ABCDEF01234567"},
      {{}, {"89ABCDEF"}, {"0123456789ABCDEF0123456789ABCDEF01234567", "zz"}}}},
    {"install", {{"tmux,extra/htop"}, {{}, {" , "}, {"tmux>=3"}, {"/tmux"}, {"tmux", "zz"}}}},
    {"preflight-install", {{"tmux"}, {{}, {"tmux>=3"}}}},
    {"remove", {{"htop"}, {{}, {","}, {"core/htop"}, {"htop", std::string(63, 'a')}}}},
    {"preflight-remove", {{"htop"}, {{}, {"core/htop"}}}},
    {"downgrade",
     {{"htop", "1-1"}, {{}, {"htop"}, {"htop", ""}, {"../htop", "1-1"}, {"htop", "1-1", "zz"}}}},
    {"preflight-downgrade", {{"htop", "1-1"}, {{}, {"htop"}, {"../htop", "1-1"}}}},
    {"install-file",
     {{"/bin/sh,https://127.0.0.1:1/a.pkg.tar.zst"},
      {{}, {" , "}, {"sh"}, {"/"}, {"/no/such/file"}, {"ftp://a/b"}, {"/bin/sh", "zz"}}}},
    {"preflight-install-file", {{"/bin/sh"}, {{}, {"file:///bin/sh"}, {"/dev/null"}}}},
    {"history", {{"0", "10"}, {}, {{"0", "0"}}}},
    {"history-groups", {{"0", "10"}, {}, {{"0", "1001"}}}},
    {"scheduled-runs", {{"0", "10"}, {}, {{"5", "0"}}}},
    {"scheduled-upgrade", {{"check"}, {{}, {"sometimes"}, {"Check"}}}},
    {"preflight-clean-cache", {{"3", "0"}}},
    {"clean-cache", {{"3", "0"}, {{"3", "0", "zz"}}}},
    {"preflight-undo", {{"1"}, {{}}}},
    {"undo", {{"1"}, {{}, {"1", "zz"}}}},
    {"advisories", {{}}},
    {"upgrade-briefing", {{}}},
    {"list-pacnew", {{}}},
    {"pacnew-diff", {{"/etc/a.conf.pacnew"}, {{}, {"etc/a.conf.pacnew"}, {"/etc/a.conf"}}}},
    {"preflight-resolve-pacnew",
     {{"/etc/a.conf.pacsave", "delete"},
      {{"/etc/a.conf.pacnew"}, {"/etc/a.conf.pacnew", "delete"}, {"/etc/a.conf.pacnew", "Keep"}}}},
    {"resolve-pacnew",
     {{"/etc/a.conf.pacnew", "replace"},
      {{}, {"/etc/a.conf.pacnew", "merge"}, {"/etc/a.conf.pacnew", "keep", "zz"}}}},
    {"reboot-needed", {{}}},
    {"doctor", {{}}},
    {"unlock-stale", {{}}},
    {"package-files", {{"bash"}, {{}, {""}, {"two words"}}}},
    {"file-owner", {{"/usr/bin/bash"}, {{}, {"usr/bin/bash"}, {"/usr/bin/\xFF"}}}},
    {"required-by", {{"bash", "2"}, {{}, {"../bash"}}}},
    {"set-reason",
     {{"bash", "dependency"}, {{}, {"bash"}, {"bash", "maybe"}, {"a/b", "explicit"}}}},
    {"preflight-set-reason", {{"bash", "explicit"}, {{"bash"}, {"bash", "Explicit"}}}},
    {"check-files", {{"bash"}, {{"two words"}}}},
    {"version", {{}, {}, {}, false}},
};

// Rows hold operands only, so each command line is put together here: "search" with {"vim", "0",
// "0"} gives {"search", "vim", "0", "0"}.
Operands with_word(const std::string& word, const Operands& operands)
{
    Operands argv{word};
    argv.insert(argv.end(), operands.begin(), operands.end());
    return argv;
}

// The command words `help` lists: its lines "  WORD [OPERANDS]".
std::vector<std::string> help_words(const std::string& help)
{
    std::vector<std::string> words;
    // In "  search QUERY" the next space after the indent is at 8, so substr(2, 6) gives "search".
    // For a word without operands find returns npos, and substr cuts the huge length at the end of
    // the line. Lines indented by three or more spaces are passed over because line[2] is then a
    // space.
    for (const auto& line : fixture::lines_of(help))
        if (line.starts_with("  ") && line[2] != ' ')
            words.push_back(line.substr(2, line.find(' ', 2) - 2));
    return words;
}

// Text for failure messages only. The quotes make an empty operand visible as '' and keep "two
// words" apart from two operands; nothing is escaped, so it is not meant to be run.
std::string described(const Operands& argv)
{
    std::string text = "larkspur-backend";
    for (const auto& operand : argv)
        text += " '" + operand + "'";
    return text;
}

// Compares help and table in both directions. The next test walks only k_commands, so a command
// without a row would go untested there, and a row for a word that help does not list is reported
// too.
TEST(ExitStatus, EveryCommandOfTheTableHasItsCommandLines)
{
    const auto system = fixture::SystemBuilder().build();
    const auto help = fixture::run_backend(system, {"help"});
    ASSERT_EQ(help.exit_code, 0);
    const auto words = help_words(help.out);
    // Had help_words found nothing, the loop below would pass without checking a single word.
    ASSERT_FALSE(words.empty());
    for (const auto& word : words) {
        // help has no row: its success is checked just above and its failure in the last test of
        // this file.
        if (word == "help")
            continue;
        EXPECT_TRUE(k_commands.contains(word)) << "add a row for '" << word << "' to k_commands";
    }
    for (const auto& [word, lines] : k_commands)
        EXPECT_NE(std::find(words.begin(), words.end(), word), words.end())
            << word << " is not in help";
}

// With a settings file that cannot be read, every request fails (1) and every command line that
// cannot be a request is still answered as one (2): the operands are checked first.
TEST(ExitStatus, UsageIsTwoAndEveryOtherFailureOne)
{
    const auto system = fixture::SystemBuilder().build();
    // Text that is not JSON stops a request at its settings, so even rows such as remove or
    // install-file are expected to end there, before their real work. It also tells apart what is
    // checked before the settings are read and what comes after.
    fixture::write_file(system.settings_file(), "{not json");
    for (const auto& [word, lines] : k_commands) {
        const auto request = with_word(word, lines.request);
        const auto run = fixture::run_backend(system, request);
        // version is the one row with reads_settings false and has to succeed despite the broken
        // file; the other rows have to give 1.
        EXPECT_EQ(run.exit_code, lines.reads_settings ? 1 : 0) << described(request) << "\n"
                                                               << run.out;
        // The exit status alone does not say why a request failed. Finding this text shows that
        // the operands were accepted and the settings were reached; for version it must be absent.
        EXPECT_EQ(run.out.find("reading settings file") != std::string::npos, lines.reads_settings)
            << described(request) << "\n"
            << run.out;
        // Success or failure, the answer is a single line on standard output.
        EXPECT_EQ(fixture::lines_of(run.out).size(), 1u) << described(request);

        for (const auto& operands : lines.not_requests) {
            const auto argv = with_word(word, operands);
            const auto usage = fixture::run_backend(system, argv);
            EXPECT_EQ(usage.exit_code, 2) << described(argv) << "\n" << usage.out;
            // A usage error still answers on standard output with a JSON object that starts with
            // its error member, not with plain text.
            EXPECT_TRUE(usage.out.starts_with("{\"error\":\"")) << described(argv) << usage.out;
            EXPECT_EQ(fixture::lines_of(usage.out).size(), 1u) << described(argv);
            // A 2 that came with the settings error would mean that the file was read before the
            // operands were checked.
            EXPECT_EQ(usage.out.find("reading settings file"), std::string::npos)
                << described(argv) << "\n"
                << usage.out;
        }
        // These fail on the operands as well, but with 1: "list-installed 0 1001" is well formed
        // and still refused. The missing settings text proves that the 1 is not the one the broken
        // file would give.
        for (const auto& operands : lines.failing) {
            const auto argv = with_word(word, operands);
            const auto failed = fixture::run_backend(system, argv);
            EXPECT_EQ(failed.exit_code, 1) << described(argv) << "\n" << failed.out;
            EXPECT_EQ(failed.out.find("reading settings file"), std::string::npos)
                << described(argv) << "\n"
                << failed.out;
        }
    }
}

TEST(ExitStatus, NoOrAnUnknownWordIsTwo)
{
    const auto system = fixture::SystemBuilder().build();
    // Operands{} is an empty command line, while Operands{""} has one word that is empty. "Help"
    // shows that command words are matched with their case.
    for (const Operands& argv :
         {Operands{}, Operands{""}, Operands{"frobnicate"}, Operands{"Help"}}) {
        const auto run = fixture::run_backend(system, argv);
        EXPECT_EQ(run.exit_code, 2) << described(argv);
    }
}

// The syntax checks give the messages the front end shows.
TEST(ExitStatus, UsageMessagesNameTheOperand)
{
    const auto system = fixture::SystemBuilder().build();
    // Each message is compared whole, so a change of wording in the backend has to be made here
    // too. In the upgrade case the operand is a comma-separated list, and the message names only
    // the bad entry, 'two words', not the whole list.
    const struct {
        Operands argv;
        std::string message;
    } cases[] = {
        {{"package-info", "two words"},
         "invalid package name 'two words': a name is made of letters, digits and @ . _ + -"},
        {{"cached-versions", "a/b"},
         "invalid package name 'a/b': a name is made of letters, digits and @ . _ + -"},
        {{"add-ignored", ""}, "package name must not be empty"},
        {{"add-ignored", k_long_name}, "package name is too long (at most 256 bytes)"},
        {{"upgrade", "linux,two words"},
         "invalid package name 'two words': only letters, digits, @ . _ + - and the glob "
         "characters * ? [ ] ! are allowed"},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(system, c.argv);
        EXPECT_EQ(run.exit_code, 2) << described(c.argv);
        // The same message goes out twice: as JSON on standard output and, behind the program
        // name, on standard error. It is put between the JSON quotes unescaped, so a case whose
        // message contains a double quote or a backslash would need escaping first.
        EXPECT_EQ(run.out, "{\"error\":\"" + c.message + "\"}\n") << described(c.argv);
        EXPECT_EQ(run.err, "larkspur-backend: " + c.message + "\n") << described(c.argv);
    }
}

// help's text that cannot be written is a failed write like any other.
TEST(ExitStatus, HelpThatCannotBeWrittenIsOne)
{
    // Two ways to lose standard output: /dev/full accepts the open but fails the write for lack of
    // space, and >&- starts the program with the descriptor closed.
    for (const std::string redirect : {">/dev/full", ">&-"}) {
        // The path after the script becomes $0, so it needs no quoting inside the script text.
        // exec replaces the shell, which makes the exit status and standard error those of the
        // backend. print_suppressions=0 keeps the leak checker from adding its list of matched
        // suppressions to standard error, which is compared exactly below.
        const auto run = fixture::run_process(
            {"sh", "-c", "exec \"$0\" help " + redirect, LARKSPUR_BACKEND_PATH},
            {{"LSAN_OPTIONS", "suppressions=" LARKSPUR_LSAN_SUPPRESSIONS ":print_suppressions=0"}});
        EXPECT_EQ(run.exit_code, 1) << redirect;
        EXPECT_EQ(run.err, "larkspur-backend: writing the response to standard output failed\n")
            << redirect;
    }
}

} // namespace
} // namespace larkspur
