// libalpm's hooks across the commands that meet them: the briefing's hooks in the order pacman
// runs them, and the hook files libalpm cannot read (every transaction fails while they stay)
// named by doctor, the briefing and the failed commit alike, with pacman on the same root as
// the oracle.

#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include "alpm/compat.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using fixture::complete_of;
using fixture::db_snapshot;
using fixture::lock_exists;
using fixture::stream_of;
using fixture::text_of;

// Gives the text as a JSON string literal, with its surrounding quotes and any escapes: a"b
// becomes "a\"b". The tests use it both for the value of a setting and for pieces of expected
// JSON, so a path compared with serialized output is escaped by the same library that wrote the
// parsed result back out.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::string(text));
}

// A well-formed feed whose channel holds no items. Each test that asks for a briefing serves it at
// the address given by the news_url setting.
constexpr const char* k_empty_feed = "<rss version=\"2.0\"><channel></channel></rss>\n";

// Hooks as Arch's packages ship them: mkinitcpio's two (a Path and a Package trigger each) and
// one of systemd's.
constexpr const char* k_mkinitcpio_install =
    "[Trigger]\n"
    "Type = Path\n"
    "Operation = Install\n"
    "Operation = Upgrade\n"
    "Target = usr/lib/modules/*/vmlinuz\n"
    "Target = usr/lib/initcpio/*\n"
    "Target = usr/lib/firmware/*\n"
    "Target = usr/src/*/dkms.conf\n"
    "\n"
    "[Trigger]\n"
    "Type = Package\n"
    "Operation = Install\n"
    "Operation = Upgrade\n"
    "Target = mkinitcpio\n"
    "Target = mkinitcpio-git\n"
    "\n"
    "[Action]\n"
    "Description = Updating linux initcpios...\n"
    "When = PostTransaction\n"
    "Exec = /usr/share/libalpm/scripts/mkinitcpio install\n"
    "NeedsTargets\n";

// Both triggers name only Remove, so a transaction that only upgrades packages must not list or
// run this hook, although its Path target matches the kernel file that the first test upgrades.
constexpr const char* k_mkinitcpio_remove = "[Trigger]\n"
                                            "Type = Path\n"
                                            "Operation = Remove\n"
                                            "Target = usr/lib/modules/*/vmlinuz\n"
                                            "\n"
                                            "[Trigger]\n"
                                            "Type = Package\n"
                                            "Operation = Remove\n"
                                            "Target = mkinitcpio\n"
                                            "Target = mkinitcpio-git\n"
                                            "\n"
                                            "[Action]\n"
                                            "Description = Removing linux initcpios...\n"
                                            "When = PreTransaction\n"
                                            "Exec = /usr/share/libalpm/scripts/mkinitcpio remove\n"
                                            "NeedsTargets\n";

// Only a Path trigger for sysusers.d files. No package in the first test carries such a file, so
// this hook has to be absent from the briefing and from pacman's log.
constexpr const char* k_systemd_sysusers =
    "[Trigger]\n"
    "Type = Path\n"
    "Operation = Install\n"
    "Operation = Upgrade\n"
    "Target = usr/lib/sysusers.d/*.conf\n"
    "\n"
    "[Action]\n"
    "Description = Creating system user accounts...\n"
    "When = PostTransaction\n"
    "Exec = /usr/share/libalpm/scripts/systemd-hook sysusers\n"
    "NeedsTargets\n";

// Builds a hook with a single Upgrade trigger and an Exec that needs no targets. An empty
// description leaves the Description line out altogether instead of writing an empty one, which is
// how the tests get a hook whose description is null in the briefing.
std::string hook(const std::string& when, const std::string& type, const std::string& target,
                 const std::string& description)
{
    return "[Trigger]\nOperation = Upgrade\nType = " + type + "\nTarget = " + target +
           "\n\n[Action]\n" + (description.empty() ? "" : "Description = " + description + "\n") +
           "When = " + when + "\nExec = /usr/bin/true\n";
}

// The hooks pacman ran, in its order, from the "running 'NAME'..." lines of its log.
std::vector<std::string> hooks_run(const fixture::System& system)
{
    // The whole log is read, not only its last transaction, so the result is one run order only
    // while a single transaction with hooks has been committed on that system.
    std::vector<std::string> names;
    std::istringstream log(fixture::read_file(system.log_file()));
    const std::string marker = "[ALPM] running '";
    // The name lies between the marker and the last '... on the line. With the marker at 10 and 16
    // characters long, the name in "running '20-pre.hook'..." starts at 26 and the closing quote
    // is at 37, so the length is 37 - 10 - 16 = 11. Lines without the marker are passed over.
    for (std::string line; std::getline(log, line);)
        if (const auto at = line.find(marker); at != std::string::npos)
            names.push_back(
                line.substr(at + marker.size(), line.rfind("'...") - at - marker.size()));
    return names;
}

TEST(Hooks, TheBriefingListsThemInTheOrderPacmanRunsThem)
{
    // The server has to exist before the system is built, because its address goes into the
    // configuration, and it must stay alive while the briefing runs.
    fixture::HttpServer server;
    server.serve("/feeds/news/", {.body = k_empty_feed});
    // Both versions of kern own this one path, so the upgrade replaces the file. That matches Path
    // triggers for Upgrade and never counts as a removal.
    const std::string kernel = "usr/lib/modules/6.1.0-arch1/vmlinuz";
    const auto system =
        fixture::SystemBuilder()
            .installed({.name = "foo", .version = "1-1", .contents = {{"usr/lib/foo/x", "1\n"}}})
            .installed({.name = "kern", .version = "1-1", .contents = {{kernel, "k1\n"}}})
            .repo({.name = "core",
                   .packages = {{.name = "foo",
                                 .version = "2-1",
                                 .contents = {{"usr/lib/foo/x", "2\n"}}},
                                {.name = "kern", .version = "2-1", .contents = {{kernel, "k2\n"}}}},
                   .package_files = true})
            .setting("news_url", quoted(server.url("/feeds/news/")))
            .build();
    // Eight hooks are written and six are expected. The remove hook and the sysusers hook are the
    // two that nothing in this upgrade triggers.
    const fs::path dir = system.hook_dir();
    fs::create_directories(dir);
    // One matching trigger is enough to run a hook: the Path trigger matches the file of kern,
    // while the Package trigger names mkinitcpio, which is not in the transaction.
    fixture::write_file(dir / "90-mkinitcpio-install.hook", k_mkinitcpio_install);
    fixture::write_file(dir / "60-mkinitcpio-remove.hook", k_mkinitcpio_remove);
    fixture::write_file(dir / "20-systemd-sysusers.hook", k_systemd_sysusers);
    // By name the phases interleave; libalpm runs every PreTransaction hook first.
    fixture::write_file(dir / "10-post.hook",
                        hook("PostTransaction", "Package", "foo", "Ten, after"));
    fixture::write_file(dir / "20-pre.hook",
                        hook("PreTransaction", "Package", "foo", "Twenty, before"));
    // A Path target is a glob relative to the root, without a leading slash; this one matches
    // usr/lib/foo/x of package foo. The empty description also covers the null case below.
    fixture::write_file(dir / "30-post.hook", hook("PostTransaction", "Path", "usr/lib/foo/*", ""));
    fixture::write_file(dir / "40-pre.hook",
                        hook("PreTransaction", "Path", "usr/lib/modules/*/vmlinuz", ""));
    // Pairs with 40-pre.hook to pin the sort within a phase. Compared as whole file names,
    // "40-pre-b.hook" would come first, since '-' sorts before '.'. Compared without the .hook
    // suffix, "40-pre" is a prefix of "40-pre-b" and comes first, which is the order expected
    // here.
    fixture::write_file(dir / "40-pre-b.hook", hook("PreTransaction", "Package", "kern", ""));

    // The briefing must be taken before pacman runs: once -Su has committed, foo and kern are at
    // 2-1 and no upgrade is left to describe.
    const auto briefing = fixture::run_backend(system, {"upgrade-briefing"});
    ASSERT_EQ(briefing.exit_code, 0) << briefing.err;
    const auto document = fixture::parse_object(briefing.out);
    EXPECT_EQ(boost::json::serialize(document.at("blockers")), "[]");
    const auto names = fixture::field_of_each(document, "hooks", "name");
    // PreTransaction hooks come first even though 10-post.hook has the lowest number; names decide
    // the order only inside each phase.
    EXPECT_EQ(names, (std::vector<std::string>{"20-pre.hook", "40-pre.hook", "40-pre-b.hook",
                                               "10-post.hook", "30-post.hook",
                                               "90-mkinitcpio-install.hook"}));
    std::vector<std::string> phases;
    // Folds phase and description into one string per hook, with "-" for a null description, so
    // that one comparison checks both values and their order.
    for (const auto& entry : document.at("hooks").as_array())
        phases.push_back(
            text_of(entry.at("when")) + " " +
            (entry.at("description").is_null() ? "-" : text_of(entry.at("description"))));
    EXPECT_EQ(phases, (std::vector<std::string>{"PreTransaction Twenty, before", "PreTransaction -",
                                                "PreTransaction -", "PostTransaction Ten, after",
                                                "PostTransaction -",
                                                "PostTransaction Updating linux initcpios..."}));

    // pacman runs them on the same root (their programs are not there, which fails none of
    // them: only an AbortOnFail PreTransaction hook stops a transaction).
    const auto pacman = fixture::run_pacman(system, {"-Su", "--noconfirm"});
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err << pacman.out;
    // The expected list was written by hand above; this ties it to what pacman logged on the same
    // root, so a change in libalpm's ordering fails here.
    EXPECT_EQ(hooks_run(system), names);
}

// An AbortOnFail PreTransaction hook that fails stops the transaction before anything changes;
// libalpm's log line does not name it, the closing line does.
TEST(Hooks, AFailingAbortOnFailHookIsNamed)
{
    const auto system = fixture::SystemBuilder()
                            .repo({.name = "core",
                                   .packages = {{.name = "newpkg", .version = "1-1"}},
                                   .package_files = true})
                            .build();
    fs::create_directories(system.hook_dir());
    // The Exec program does not exist, so the hook cannot succeed, and AbortOnFail turns that into
    // a failed transaction. Without that option the install would go through.
    fixture::write_file(system.hook_dir() / "20-guard.hook",
                        "[Trigger]\nOperation = Install\nType = Package\nTarget = newpkg\n"
                        "[Action]\nWhen = PreTransaction\nExec = /nonexistent/guard\n"
                        "AbortOnFail\n");
    const auto snapshot = db_snapshot(system);
    const auto run = fixture::run_backend(system, {"install", "newpkg"});
    EXPECT_EQ(run.exit_code, 1);
    const std::string failed = text_of(complete_of(stream_of(run.out)).at("message"));
    // Only the start of the message is compared, up to the colon after the hook's name; the reason
    // that follows is left open.
    EXPECT_TRUE(failed.starts_with(
        "committing the transaction: failed to run transaction hooks (20-guard.hook: "))
        << failed;
    EXPECT_EQ(db_snapshot(system), snapshot);
    EXPECT_FALSE(lock_exists(system));
    // Pacman can repeat the install on the same root because the backend's attempt left the
    // database as it was and no lock behind.
    const auto pacman = fixture::run_pacman(system, {"-S", "--noconfirm", "newpkg"});
    EXPECT_EQ(pacman.exit_code, 1) << pacman.out;
    EXPECT_EQ(db_snapshot(system), snapshot);
}

constexpr const char* k_owned_hook = "[Trigger]\nOperation = Upgrade\nType = Package\n"
                                     "Target = owner\n\n[Action]\nExec = /usr/bin/true\n";

// A package's hook file edited wrong, a stray one with an option in lower case, and one of the
// older `Type = File`.
class UnreadableHooks : public testing::Test {
protected:
    // The order matters: the server's address is needed to build the system, and the hook files
    // are written after the build, so the first one overwrites the file that the installed package
    // brought.
    void SetUp() override
    {
        m_server.serve("/feeds/news/", {.body = k_empty_feed});
        m_system.emplace(
            fixture::SystemBuilder()
                .installed({.name = "owner",
                            .version = "1-1",
                            .contents = {{"etc/pacman.d/hooks/50-owned.hook", k_owned_hook}}})
                .repo({.name = "core",
                       .packages = {{.name = "newpkg", .version = "1-1"}},
                       .package_files = true})
                .setting("news_url", quoted(m_server.url("/feeds/news/")))
                .build());
        // The file on disk changes but still belongs to owner in the package database, which is
        // why the reports can name a package for this hook and none for the other two.
        fixture::write_file(owned(), std::string(k_owned_hook) + "When = PreInstall\n");
        fixture::write_file(stray(), "[Trigger]\nOperation = Install\nType = Package\nTarget = x\n"
                                     "[Action]\nWhen = PostTransaction\ndepends = coreutils\n"
                                     "Exec = /usr/bin/true\n");
        fixture::write_file(old(), "[Trigger]\nOperation = Install\nType = File\nTarget = etc/x\n"
                                   "[Action]\nWhen = PostTransaction\nExec = /usr/bin/true\n");
    }

    // Dereferences the optional without a check, as do the path helpers below, so none of them may
    // be used before SetUp has filled it.
    const fixture::System& system() const { return *m_system; }
    std::string owned() const { return (m_system->hook_dir() / "50-owned.hook").string(); }
    std::string stray() const { return (m_system->hook_dir() / "60-stray.hook").string(); }
    std::string old() const { return (m_system->hook_dir() / "70-old.hook").string(); }

    std::string owned_reason() const
    {
        return "hook " + owned() + " line 8: invalid value PreInstall";
    }
    std::string stray_reason() const
    {
        return "hook " + stray() + " line 7: invalid option depends";
    }
    // What the libalpm in use makes of the Type = File hook.
    std::string old_reason() const
    {
        // The briefing lists this hook as a blocker in both cases and only the wording differs: a
        // warning about the next pacman where the type is still read, the plain parse error where
        // it is refused.
        if (alpm_compat::k_reads_hook_type_file)
            return "hook " + old() +
                   " line 3: Type = File, which the next pacman refuses (invalid value File); "
                   "Type = Path is its name";
        return "hook " + old() + " line 3: invalid value File";
    }

private:
    fixture::HttpServer m_server;
    // Optional because a system comes only from the builder, which needs the server's address
    // first. Being declared after the server, it is also destroyed before it.
    std::optional<fixture::System> m_system;
};

// Returns a copy of the named check, since the parsed document ends with this function. Doctor is
// expected to exit with 0 even when a check is not ok, so callers have to look at the "ok" field.
boost::json::object check_named(const fixture::System& system, const std::string& name)
{
    const auto run = fixture::run_backend(system, {"doctor"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto document = fixture::parse_object(run.out);
    for (const auto& check : document.at("checks").as_array())
        if (text_of(check.at("name")) == name)
            return check.as_object();
    // The failure is recorded and an empty object returned; a caller that then asks for a key with
    // at() gets an exception, which also fails the test.
    ADD_FAILURE() << "no check " << name << " in " << run.out;
    return {};
}

boost::json::value blockers_of(const fixture::System& system)
{
    const auto run = fixture::run_backend(system, {"upgrade-briefing"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return fixture::parse_object(run.out).at("blockers");
}

TEST_F(UnreadableHooks, DoctorTheBriefingAndTheFailedCommitNameThem)
{
    // Comparing serialized text pins the order of the keys as well as that of the entries, which
    // follow the file names: 50, 60, 70. An ownerless file has a null package, not an empty
    // string.
    EXPECT_EQ(boost::json::serialize(blockers_of(system())),
              R"([{"path":)" + quoted(owned()) + R"(,"package":"owner","reason":)" +
                  quoted(owned_reason()) + R"(},{"path":)" + quoted(stray()) +
                  R"(,"package":null,"reason":)" + quoted(stray_reason()) + R"(},{"path":)" +
                  quoted(old()) + R"(,"package":null,"reason":)" + quoted(old_reason()) + "}]");

    const auto hooks = check_named(system(), "hooks");
    EXPECT_EQ(hooks.at("ok"), false);
    const std::string message = text_of(hooks.at("message"));
    EXPECT_TRUE(message.starts_with("every transaction fails while libalpm cannot read"))
        << message;
    for (const std::string& part : {owned() + " (of owner): " + owned_reason(),
                                    stray() + " (owned by no package): " + stray_reason()})
        EXPECT_NE(message.find(part), std::string::npos) << message;
    // Two truths are compared: doctor must mention the Type = File hook exactly when the libalpm
    // in use cannot read it, and must leave it out of the message otherwise.
    EXPECT_EQ(message.find(old()) != std::string::npos, !alpm_compat::k_reads_hook_type_file)
        << message;

    // The install fails before it changes anything, naming what libalpm logged; pacman fails
    // the same way and logs the same.
    const auto snapshot = db_snapshot(system());
    // No trigger in the three files matches an install of newpkg, so the failure comes from
    // reading the hooks and not from running one.
    const auto run = fixture::run_backend(system(), {"install", "newpkg"});
    EXPECT_EQ(run.exit_code, 1);
    const std::string failed = text_of(complete_of(stream_of(run.out)).at("message"));
    EXPECT_TRUE(failed.starts_with("committing the transaction: failed to run transaction hooks ("))
        << failed;
    EXPECT_EQ(db_snapshot(system()), snapshot);
    EXPECT_FALSE(lock_exists(system()));
    const auto pacman = fixture::run_pacman(system(), {"-S", "--noconfirm", "newpkg"});
    EXPECT_EQ(pacman.exit_code, 1);
    EXPECT_EQ(db_snapshot(system()), snapshot);
    // The Type = File hook counts as a reason for the failed commit only where libalpm refuses it;
    // elsewhere it is read without an error.
    std::vector<std::string> reasons = {owned_reason(), stray_reason()};
    if (!alpm_compat::k_reads_hook_type_file)
        reasons.push_back(old_reason());
    for (const auto& reason : reasons) {
        EXPECT_NE(failed.find(reason), std::string::npos) << failed;
        // For pacman the whole end of the line is matched, "error: " before and a newline after,
        // so the reason has to be libalpm's exact wording. In the backend's message it may stand
        // among others.
        EXPECT_NE(pacman.err.find("error: " + reason + "\n"), std::string::npos) << pacman.err;
    }
}

TEST_F(UnreadableHooks, TypeFileAloneFailsOnlyWhereLibalpmRefusesIt)
{
    // With the two files that no libalpm here can read gone, the Type = File hook alone decides
    // the outcome of everything below.
    fs::remove(owned());
    fs::remove(stray());
    EXPECT_EQ(boost::json::serialize(blockers_of(system())), R"([{"path":)" + quoted(old()) +
                                                                 R"(,"package":null,"reason":)" +
                                                                 quoted(old_reason()) + "}]");
    // The blocker is reported either way, while the doctor check and both transactions follow this
    // one constant.
    const bool read = alpm_compat::k_reads_hook_type_file;
    EXPECT_EQ(check_named(system(), "hooks").at("ok"), read);
    const auto run = fixture::run_backend(system(), {"install", "newpkg"});
    EXPECT_EQ(run.exit_code, read ? 0 : 1) << run.out;
    // A removal instead of a second install: where the hook is read, newpkg is already installed
    // by now, while owner is still there in both cases. It also shows that a removal is stopped by
    // an unreadable hook just as an install is.
    const auto pacman = fixture::run_pacman(system(), {"-Rdd", "--noconfirm", "owner"});
    EXPECT_EQ(pacman.exit_code, read ? 0 : 1) << pacman.err;
}

} // namespace
} // namespace larkspur
