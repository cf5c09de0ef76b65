// libalpm's hooks as the briefing reads them: the parser's verdict on hook texts, the order of
// the hook directories, and the pattern lists.

#include "domain/hooks.hpp"

#include "alpm/compat.hpp"
#include "files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// A hook that uses most of the grammar: repeated Operation and Target lines, a negated target, a
// blank line, double quotes inside single ones, and a flag without a value. Verdicts expects it to
// pass and then checks the fields it fills.
constexpr const char* k_package_hook = "[Trigger]\n"
                                       "Operation = Install\n"
                                       "Operation = Upgrade\n"
                                       "Type = Package\n"
                                       "Target = linux*\n"
                                       "Target = !linux-docs\n"
                                       "\n"
                                       "[Action]\n"
                                       "Description = Updating the boot image\n"
                                       "When = PostTransaction\n"
                                       "Exec = /usr/bin/sh -c 'echo \"done\"'\n"
                                       "NeedsTargets\n";

// Runs the table for the verdicts alone, then parses the full hook once more to check what was
// stored.
TEST(ParseHook, Verdicts)
{
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> problem; // the start of the complaint
    };
    // "F" stands for the file name in the expected texts. Complaints with a line number come from
    // parsing and end it at that line; those without one come from validation, which needs every
    // line to be accepted first. That is why the cases of missing options are otherwise complete
    // hooks. The last case has a type but no target, operation, Exec or When, so it collects four
    // complaints. The [Action] without triggers passes although it lacks Exec, because validation
    // ends early when there are no triggers.
    const std::vector<Case> cases = {
        {"a Package hook", k_package_hook, std::nullopt},
        {"a Path hook",
         "# comment\n[Trigger]\nType = Path\nOperation = Remove\nTarget = usr/lib/*.so\n"
         "[Action]\nWhen = PreTransaction\nExec = /bin/true\nAbortOnFail\n",
         std::nullopt},
        {"When in lower case", "[Action]\nWhen = PreInstall\n",
         "hook F line 2: invalid value PreInstall"},
        {"an option in lower case", "[Action]\ndepends = coreutils\n",
         "hook F line 2: invalid option depends"},
        {"an empty file masks", "", std::nullopt},
        {"an Action without triggers masks", "[Action]\nWhen = PostTransaction\n", std::nullopt},
        {"a section of no hook", "[Trigger]\n[Other]\n", "hook F line 2: invalid section Other"},
        {"an option before any section", "Type = Package\n", "hook F line 1: invalid option Type"},
        {"an unknown operation", "[Trigger]\nOperation = Update\n",
         "hook F line 2: invalid value Update"},
        {"an unknown type", "[Trigger]\nType = Packages\n",
         "hook F line 2: invalid value Packages"},
        {"an unknown Trigger option", "[Trigger]\nTargets = x\n",
         "hook F line 2: invalid option Targets"},
        {"an unknown Action option", "[Action]\nRun = x\n", "hook F line 2: invalid option Run"},
        {"a When that is neither", "[Action]\nWhen = Later\n",
         "hook F line 2: invalid value Later"},
        {"Exec with an open quote", "[Action]\nExec = /bin/sh -c 'echo\n",
         "hook F line 2: invalid value /bin/sh -c 'echo"},
        {"Target without a value", "[Trigger]\nTarget\n",
         "hook F line 2: missing value for Target"},
        {"a trigger without targets",
         "[Trigger]\nType = Package\nOperation = Install\n[Action]\nWhen = PostTransaction\n"
         "Exec = /bin/true\n",
         "Missing trigger targets in hook: F"},
        {"a trigger without a type",
         "[Trigger]\nTarget = a\nOperation = Install\n[Action]\nWhen = PostTransaction\n"
         "Exec = /bin/true\n",
         "Missing trigger type in hook: F"},
        {"a trigger without an operation",
         "[Trigger]\nTarget = a\nType = Path\n[Action]\nWhen = PostTransaction\nExec = /bin/true\n",
         "Missing trigger operation in hook: F"},
        {"no Exec",
         "[Trigger]\nTarget = a\nType = Path\nOperation = Install\n[Action]\nWhen = "
         "PostTransaction\n",
         "Missing Exec option in hook: F"},
        {"no When",
         "[Trigger]\nTarget = a\nType = Path\nOperation = Install\n[Action]\nExec = /bin/true\n",
         "Missing When option in hook: F"},
        {"every complaint of the validation, as libalpm logs each",
         "[Trigger]\nType = Path\n[Action]\nDescription = x\n",
         "Missing trigger targets in hook: F; Missing trigger operation in hook: F; Missing Exec "
         "option in hook: F; Missing When option in hook: F"},
    };
    for (const auto& test : cases) {
        // A new Hook for each case, as parsing adds triggers to those already there.
        Hook hook;
        const auto problem = parse_hook(test.text, "F", hook);
        EXPECT_EQ(problem.has_value(), test.problem.has_value()) << test.name;
        // Both must be present before they are compared; if only one is, the check above has
        // already failed the case.
        if (problem && test.problem) {
            EXPECT_TRUE(problem->starts_with(*test.problem)) << test.name << ": " << *problem;
        }
    }
    Hook hook;
    ASSERT_FALSE(parse_hook(k_package_hook, "F", hook));
    ASSERT_EQ(hook.triggers.size(), 1u);
    // Two Operation lines are combined, so both bits must be set, not just the later one.
    EXPECT_EQ(hook.triggers[0].operations, k_hook_install | k_hook_upgrade);
    EXPECT_EQ(hook.triggers[0].type, HookTargetType::package);
    // The order of the file must be kept, with the '!' prefix, because the last matching pattern
    // decides.
    EXPECT_EQ(hook.triggers[0].targets, (std::vector<std::string>{"linux*", "!linux-docs"}));
    EXPECT_EQ(hook.when, HookWhen::post_transaction);
    EXPECT_EQ(hook.description, "Updating the boot image");
    // `Type = Package` must leave no line noted, or the hook would be listed as one the next
    // pacman refuses.
    EXPECT_FALSE(hook.type_file_line);
}

// Type = File, the older name of Path: read by libalpm up to 16.0 (the line noted, as the next
// pacman refuses it), refused by the development line as any unknown type.
TEST(ParseHook, TypeFileIsReadOrRefusedAsTheLibalpmInUseDoes)
{
    // `Type = File` stands on the third line, the number expected both in the noted line and in
    // the complaint.
    const std::string text = "[Trigger]\nOperation = Install\nType = File\nTarget = etc/x\n"
                             "[Action]\nWhen = PostTransaction\nExec = /bin/true\n";
    Hook read;
    // The mode is passed explicitly, so both outcomes are tested whatever libalpm the build uses.
    EXPECT_EQ(parse_hook(text, "F", read, TypeFile::read), std::nullopt);
    EXPECT_EQ(read.type_file_line, 3u);
    EXPECT_EQ(read.triggers.at(0).type, HookTargetType::path);
    Hook refused;
    EXPECT_EQ(parse_hook(text, "F", refused, TypeFile::refused),
              "hook F line 3: invalid value File");
}

TEST(MatchingPattern, TheLastMatchDecides)
{
    // "linux-docs" matches the first two patterns, and the later, negated one wins. The last entry
    // is a backslash followed by "!odd" and matches the literal name "!odd"; the result keeps the
    // backslash.
    const std::vector<std::string> patterns = {"linux*", "!linux-docs", "\\!odd"};
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"linux", "linux*"}, {"linux-lts", "linux*"}, {"linux-docs", std::nullopt},
        {"!odd", "\\!odd"},  {"glibc", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(matching_pattern(patterns, text), expected) << text;
    // The same two patterns the other way round: now "linux*" comes last and includes the name
    // again.
    EXPECT_EQ(matching_pattern({"!linux-docs", "linux*"}, "linux-docs"), "linux*");
    EXPECT_EQ(matching_pattern({"usr/lib/modules/*/vmlinuz"}, "usr/lib/modules/6.1-arch1/vmlinuz"),
              "usr/lib/modules/*/vmlinuz");
}

// A complete hook that passes validation. Its target serves as a label, which shows later from
// which directory a hook was read.
std::string trigger_hook(const std::string& target)
{
    return "[Trigger]\nOperation = Upgrade\nType = Package\nTarget = " + target +
           "\n[Action]\nWhen = PostTransaction\nExec = /bin/true\n";
}

// Each file name covers one rule: 20 is overridden, 30 is broken in the later directory, 40 is
// masked, and 10 exists only in the system directory. The other entries must not be counted as
// hooks at all.
TEST(ReadHooks, TheLastDirectoryWinsAndBrokenFilesMaskNothing)
{
    const fixture::TempDir dir("larkspur-hooks");
    const fs::path system = dir.path() / "system";
    const fs::path own = dir.path() / "own";
    fs::create_directories(system);
    fs::create_directories(own);
    fixture::write_file(system / "20-shared.hook", trigger_hook("from-system"));
    fixture::write_file(own / "20-shared.hook", trigger_hook("from-own"));
    fixture::write_file(system / "30-broken.hook", trigger_hook("system-kept"));
    // Broken in the directory that is read first. Its name must stay free, so that the system's
    // file of the same name is still used.
    fixture::write_file(own / "30-broken.hook", "[Trigger]\nOperation = Sometimes\n");
    fixture::write_file(system / "40-masked.hook", trigger_hook("never"));
    // The link reads as an empty hook, which is valid and takes the name, so the system's hook
    // must not appear.
    fs::create_symlink("/dev/null", own / "40-masked.hook");
    fixture::write_file(system / "10-first.hook", trigger_hook("first"));
    fixture::write_file(system / "readme.txt", trigger_hook("not a hook"));
    // Nothing stands before the suffix, so this is not a hook name.
    fixture::write_file(system / ".hook", trigger_hook("no name"));
    // Has the right suffix but is a directory, which is skipped without a problem.
    fs::create_directory(own / "50-directory.hook");

    // One directory is given with a trailing slash and one without, as both forms must work. The
    // last does not exist and must not add a problem.
    const HookSet set = read_hooks({system.string() + "/", own.string(), "/nonexistent/hooks/"});
    std::vector<std::string> names;
    std::vector<std::string> targets;
    for (const auto& hook : set.hooks) {
        names.push_back(hook.name);
        // The masking hook stays in the set without triggers, so there is no first target to read.
        targets.push_back(hook.triggers.empty() ? "(none)" : hook.triggers[0].targets[0]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"10-first.hook", "20-shared.hook", "30-broken.hook",
                                               "40-masked.hook"}));
    EXPECT_EQ(targets, (std::vector<std::string>{"first", "from-own", "system-kept", "(none)"}));
    // Only the broken file is a problem; the missing directory, the link and the directory named
    // like a hook are not.
    ASSERT_EQ(set.problems.size(), 1u);
    EXPECT_EQ(set.problems[0].path, (own / "30-broken.hook").string());
    EXPECT_EQ(set.problems[0].reason,
              "hook " + (own / "30-broken.hook").string() + " line 2: invalid value Sometimes");
}

TEST(ReadHooks, SortedAsLibalpmRunsThem)
{
    const fixture::TempDir dir("larkspur-hooks");
    // Chosen so that the suffix would matter: '-' sorts before '.', so by full name "a-b.hook"
    // would come before "a.hook". Without the suffix, "a" is a prefix of "a-b" and comes first.
    for (const char* name : {"b.hook", "a-b.hook", "a.hook", "ab.hook"})
        fixture::write_file(dir.path() / name, trigger_hook("x"));
    std::vector<std::string> names;
    for (const auto& hook : read_hooks({dir.path().string()}).hooks)
        names.push_back(hook.name);
    // libalpm compares the names without ".hook": "a" comes before "a-b".
    EXPECT_EQ(names, (std::vector<std::string>{"a.hook", "a-b.hook", "ab.hook", "b.hook"}));
}

} // namespace
} // namespace larkspur
