// The keyring commands end to end: keyring-init with the real pacman-key on the fixture's GnuPG
// home, keyring-status against gpg's own colon listing of the same home, and the failures of
// the maintenance commands (watchdog, time limit, exit status, refusal as a non-root user,
// signals) with small scripts standing in for a tool that misbehaves.

#include "keyring.hpp"

#include "alpm/compat.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a JSON string literal with its quotes and escapes, as needed wherever settings are passed
// or written as raw JSON.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::value(text));
}

// Kills what pacman-key's gpg leaves running on the system's GnuPG home.
class KeyringSystem {
public:
    explicit KeyringSystem(fixture::System system) : m_system(std::move(system)) {}
    // Ownership of the clean-up moves along with the system. Without the exchange the moved-from
    // object would also run gpgconf when destroyed, on a system it no longer holds.
    KeyringSystem(KeyringSystem&& other) noexcept
        : m_system(std::move(other.m_system)), m_owner(std::exchange(other.m_owner, false))
    {
    }
    KeyringSystem& operator=(KeyringSystem&&) = delete;
    // The exit status is ignored: a clean-up that fails must not turn into a test result.
    ~KeyringSystem()
    {
        if (m_owner)
            (void)fixture::run_process(
                {"gpgconf", "--homedir", m_system.gpg_dir().string(), "--kill", "all"});
    }
    const fixture::System& operator*() const { return m_system; }
    const fixture::System* operator->() const { return &m_system; }

private:
    fixture::System m_system;
    bool m_owner = true;
};

// A system whose settings run `pacman_key` with the given extra settings (raw JSON values).
KeyringSystem keyring_system(const std::string& pacman_key = "/usr/bin/pacman-key",
                             const std::vector<std::pair<std::string, std::string>>& settings = {})
{
    // The extra settings are applied after `pacman_key`, and each value must already be JSON: a
    // number as 3, a text through quoted().
    fixture::SystemBuilder builder;
    builder.setting("pacman_key", quoted(pacman_key));
    for (const auto& [key, value] : settings)
        builder.setting(key, value);
    return KeyringSystem(builder.build());
}

// An executable script under the system's root.
std::string script(const fixture::System& system, const std::string& name, const std::string& body)
{
    const fs::path path = system.root() / name;
    fixture::write_file(path, "#!/bin/bash\n" + body);
    // The mode comes to 0755, so the script can be run by its owner and by other users.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return path.string();
}

// The settings point at a script that only exists once the system does.
KeyringSystem system_with_script(const std::string& body,
                                 std::vector<std::pair<std::string, std::string>> settings = {})
{
    // The script has to lie under the system's root, which exists only after the build. So the
    // system is first built with a tool path that does not exist, and its settings file is then
    // written again with the real one.
    auto placeholder = keyring_system("/nonexistent", settings);
    const std::string tool = script(*placeholder, "tool", body);
    settings.emplace_back("pacman_key", quoted(tool));
    // The settings file is replaced as a whole, so it holds just pacman_conf, the given settings
    // and pacman_key. With {"keyring_watchdog_seconds", "3"} the middle part reads
    // "keyring_watchdog_seconds":3, a number without quotes.
    std::string text = "{\"pacman_conf\":" + quoted(placeholder->pacman_conf().string());
    for (const auto& [key, value] : settings)
        text += "," + quoted(key) + ":" + value;
    fixture::write_file(placeholder->settings_file(), text + "}");
    return placeholder;
}

// The scripts append the process ids of their background children to this file; an empty result
// means that none of them outlived the command.
std::vector<pid_t> surviving(const fs::path& file)
{
    return fixture::surviving_pids(file);
}

// The lines of a stream, checked to be what every stream is: JSON objects, `log` lines and
// exactly one `complete` line at the end. Returns the `complete` line.
boost::json::object check_stream(const std::string& out)
{
    const auto lines = fixture::lines_of(out);
    EXPECT_FALSE(lines.empty());
    // EXPECT_FALSE records the failure but goes on, and lines.back() on an empty vector would be
    // undefined behaviour.
    if (lines.empty())
        return {};
    // Stops before the last line, which is checked separately. Writing i + 1 < size() avoids
    // subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto line = fixture::parse_object(lines[i]);
        EXPECT_EQ(line.at("type"), "log") << lines[i];
        // The three members are type, level and message; a further one would show up here.
        EXPECT_EQ(line.size(), 3u) << lines[i];
    }
    const auto complete = fixture::parse_object(lines.back());
    EXPECT_EQ(complete.at("type"), "complete") << lines.back();
    return complete;
}

// The `log` lines of a stream, as "level: message".
std::vector<std::string> log_lines(const std::string& out)
{
    // Keeps the order of the stream and leaves out the `complete` line, so tests can compare the
    // tool's output alone.
    std::vector<std::string> logs;
    for (const auto& text : fixture::lines_of(out)) {
        const auto line = fixture::parse_object(text);
        if (line.at("type") == "log")
            logs.push_back(std::string(line.at("level").as_string()) + ": " +
                           std::string(line.at("message").as_string()));
    }
    return logs;
}

// A failed streaming command reports the same message twice, in the `complete` line and on
// standard error after the program's name. Both are compared in full, so the context in front of
// the message is tested too.
void expect_stream_failure(const fixture::RunResult& run, const std::string& message)
{
    EXPECT_EQ(run.exit_code, 1);
    const auto complete = check_stream(run.out);
    EXPECT_EQ(complete.at("success"), false);
    EXPECT_EQ(complete.at("message"), message.c_str()) << run.out;
    EXPECT_EQ(run.err, "larkspur-backend: " + message + "\n");
}

// Turns gpg's seconds since the epoch into a UTC date: "86400" gives "1970-01-02". An empty field
// becomes the word "null", the same word listed_keys uses for a JSON null, so the two can be
// compared.
std::string utc_date(const std::string& epoch)
{
    if (epoch.empty())
        return "null";
    const std::time_t seconds = std::stoll(epoch);
    std::tm calendar{};
    ::gmtime_r(&seconds, &calendar);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &calendar);
    return text;
}

// Maps the validity letters of gpg's colon listing to the words expected from trust_word. It is
// written out separately so that the expectation does not rest on the code under test. Other
// letters, and the '-' used for an empty field, give "unknown".
std::string trust_of(char validity)
{
    switch (validity) {
    case 'q': return "undefined";
    case 'n': return "never";
    case 'm': return "marginal";
    case 'f': return "full";
    case 'u': return "ultimate";
    case 'e': return "expired";
    case 'r': return "revoked";
    }
    return "unknown";
}

std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    std::istringstream stream(line);
    while (std::getline(stream, field, ':'))
        fields.push_back(field);
    // getline gives no last field after a trailing colon, and records differ in length. Padding to
    // 12 keeps indexes up to 11 valid: "fpr:::::::::ABCD:" splits into ten fields with the
    // fingerprint at index 9, and two empty ones are added.
    fields.resize(std::max<std::size_t>(fields.size(), 12));
    return fields;
}

// gpg escapes bytes of the user id as \xNN in the colon listing.
std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound makes sure that both hex digits are there; a shorter tail is copied as it
        // stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            // Together with the loop's own increment this passes all four characters, so "\x3a"
            // becomes a single ':'. Unescaping must follow the split into fields, or such a colon
            // would cut the user id in two.
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One key as "fingerprint|uid|created|expires|trust". The human listing hides revoked and
// expired user ids of a key that is itself neither revoked nor expired, and shows a
// revocation date in place of the expiry.
std::vector<std::string> gpg_keys(const fs::path& gpg_dir)
{
    // The fixed UTF-8 locale keeps the output independent of the environment the tests run in.
    const auto run =
        fixture::run_process({"gpg", "--homedir", gpg_dir.string(), "--with-colons", "--list-keys"},
                             {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Collects what belongs to one primary key while the records go by. Of the `pub` fields, index
    // 1 is the validity, 5 the creation time and 6 the expiry.
    struct Key {
        std::vector<std::string> pub;
        std::string fingerprint;
        std::optional<std::pair<char, std::string>> uid;
    };
    std::vector<Key> keys;
    // Subkeys have `fpr` records too. The flag is set by `pub` and cleared by `sub`, so a subkey's
    // fingerprint is not taken for that of a primary key.
    bool in_primary = false;
    for (const auto& line : fixture::lines_of(run.out)) {
        const auto fields = fields_of(line);
        if (fields[0] == "pub") {
            keys.push_back({fields, "", std::nullopt});
            in_primary = true;
        } else if (fields[0] == "sub") {
            in_primary = false;
        } else if (fields[0] == "fpr" && in_primary && keys.back().fingerprint.empty()) {
            keys.back().fingerprint = fields[9];
        } else if (fields[0] == "uid" && !keys.empty() && !keys.back().uid) {
            // An empty validity field is read as '-', since indexing into an empty string would
            // give no usable letter.
            const char key_validity = keys.back().pub[1].empty() ? '-' : keys.back().pub[1][0];
            const char validity = fields[1].empty() ? '-' : fields[1][0];
            const bool unusable_key = key_validity == 'r' || key_validity == 'e';
            // The first user id that passes is kept and later ones are skipped. With the
            // validities r and f, a usable key takes the second id, while a revoked key takes the
            // first.
            if (unusable_key || (validity != 'r' && validity != 'e'))
                keys.back().uid = std::pair(validity, unescape(fields[9]));
        }
    }
    std::vector<std::string> out;
    for (const auto& key : keys) {
        const bool revoked = key.pub[1] == "r";
        // The trust shown is that of the chosen user id; the key's own validity serves only when
        // no user id was kept.
        const std::string trust =
            key.uid ? trust_of(key.uid->first) : trust_of(key.pub[1].empty() ? '-' : key.pub[1][0]);
        out.push_back(key.fingerprint + "|" + (key.uid ? key.uid->second : "") + "|" +
                      utc_date(key.pub[5]) + "|" + (revoked ? "null" : utc_date(key.pub[6])) + "|" +
                      trust);
    }
    return out;
}

// Writes the command's document in the form gpg_keys uses, so that one comparison of two vectors
// covers every field and the order of the keys.
std::vector<std::string> listed_keys(const boost::json::object& document)
{
    std::vector<std::string> out;
    for (const auto& item : document.at("keys").as_array()) {
        const auto& key = item.as_object();
        const auto text = [&](const char* field) {
            const auto& value = key.at(field);
            return value.is_null() ? std::string("null") : std::string(value.as_string());
        };
        out.push_back(text("fingerprint") + "|" + text("uid") + "|" + text("created") + "|" +
                      text("expires") + "|" + text("trust"));
    }
    return out;
}

TEST(KeyringCommands, InitLoadsTheKeysAndStatusListsThemAsGpgDoes)
{
    // Without root pacman-key would refuse the work, so the test is skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "pacman-key initialises and refreshes a keyring only for root";
    const auto system = keyring_system();
    const auto init = fixture::run_backend(*system, {"keyring-init"});
    EXPECT_EQ(init.exit_code, 0) << init.out << init.err;
    EXPECT_EQ(init.err, "");
    const auto complete = check_stream(init.out);
    EXPECT_EQ(complete.at("success"), true);
    EXPECT_EQ(complete.at("message"), "keyring initialised and the distribution's keys loaded");
    const auto logs = log_lines(init.out);
    // Only two messages are looked for, one from making the master key and one from loading the
    // distribution's keys; the other lines are left open.
    EXPECT_NE(
        std::ranges::find(logs, "info: Generating pacman master key. This may take some time."),
        logs.end());
    EXPECT_NE(std::ranges::find(logs, "info: Appending keys from archlinux.gpg..."), logs.end());

    const auto status = fixture::run_backend(*system, {"keyring-status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.err, "");
    const auto document = fixture::parse_object(status.out);
    const auto listed = listed_keys(document);
    // Compares the keys in order as well, so the command must keep the sequence in which gpg lists
    // them.
    EXPECT_EQ(listed, gpg_keys(system->gpg_dir()));
    // The distribution's keyring and the master key: the real thing, not a handful.
    EXPECT_GT(listed.size(), 100u);

    // Exactly the five fields: no algorithm, no key length.
    for (const auto& key : document.at("keys").as_array()) {
        std::vector<std::string> names;
        for (const auto& member : key.as_object())
            names.emplace_back(member.key());
        // Boost.JSON objects keep the order of insertion, so this checks the order of the members
        // along with their names.
        EXPECT_EQ(names,
                  (std::vector<std::string>{"fingerprint", "uid", "created", "expires", "trust"}));
    }
    // The master key pacman-key made never expires.
    bool master_seen = false;
    for (const auto& key : document.at("keys").as_array())
        if (key.at("uid") == "Pacman Keyring Master Key <pacman@localhost>") {
            master_seen = true;
            EXPECT_TRUE(key.at("expires").is_null());
            EXPECT_EQ(key.at("trust"), "ultimate");
        }
    // Without this the test would pass even if no key matched and the checks in the loop never
    // ran.
    EXPECT_TRUE(master_seen);
}

TEST(KeyringCommands, EmptyAndUninitialisedKeyrings)
{
    // The home is fresh at this point: no keyring-init has run, and the command has to say so
    // instead of answering with an empty list.
    const auto system = keyring_system();
    const auto uninitialised = fixture::run_backend(*system, {"keyring-status"});
    EXPECT_EQ(uninitialised.exit_code, 1);
    EXPECT_EQ(uninitialised.out,
              "{\"error\":\"listing the keyring: the keyring is not initialised (run "
              "keyring-init)\"}\n");

    // An empty public keyring and a trust database are made by hand, which is enough for the
    // listing to succeed with no keys in it.
    std::ofstream(system->gpg_dir() / "pubring.gpg").close();
    // An ASSERT, since the expectations below mean nothing when the trust database could not be
    // made.
    ASSERT_EQ(fixture::run_process(
                  {"gpg", "--homedir", system->gpg_dir().string(), "--batch", "--update-trustdb"})
                  .exit_code,
              0);
    const auto empty = fixture::run_backend(*system, {"keyring-status"});
    EXPECT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "{\"keys\":[]}\n");
}

// pacman-key refuses to change the keyring for anyone but root.
TEST(KeyringCommands, PermissionDeniedAsANonRootUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the command as another user";
    const auto system = keyring_system();
    // The other user has to be able to enter the root directory, or the command would fail on
    // reading its files before pacman-key could refuse.
    fs::permissions(system->root(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    // Supplementary groups are cleared too, so none of root's groups stay with the process. The
    // environment names the settings file for the command.
    const auto run =
        fixture::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              fixture::backend_for_other_users().string(), "keyring-init"},
                             {{"LARKSPUR_CONFIG", system->settings_file().string()}});
    expect_stream_failure(
        run, "initialising the keyring: permission denied: pacman-key needs root for this "
             "operation");
}

// Starts two background children, one of which ignores TERM. The ignored signal is inherited by
// its sleep, so that child ends only by a stronger signal such as KILL. Both ids go to a file
// named after the script, "tool.pids" for a script called "tool", before the first line is written
// and the endless loop begins.
const char* const k_hangs = "sleep 1000 & echo $! >> \"$0.pids\"\n"
                            "(trap '' TERM; sleep 1000) & echo $! >> \"$0.pids\"\n"
                            "echo '==> started'\n"
                            "while :; do sleep 1; done\n";

TEST(KeyringCommands, WatchdogCancelsAToolThatNeverEnds)
{
    // The tool must get to its first line before the watchdog fires, also on a slow machine
    // starting a sanitizer build: three seconds, not one.
    const auto system = system_with_script(k_hangs, {{"keyring_watchdog_seconds", "3"}});
    const auto started = std::chrono::steady_clock::now();
    const auto run = fixture::run_backend(*system, {"keyring-init"});
    expect_stream_failure(run, "initialising the keyring: the keyring operation was cancelled");
    // The "==> " marker is gone, and the line shows that the tool was really running when the
    // watchdog ended it.
    EXPECT_EQ(log_lines(run.out), std::vector<std::string>{"info: started"});
    // Covers the child that ignores TERM as well: ending the group must not stop at a polite
    // request.
    EXPECT_EQ(surviving(system->root() / "tool.pids"), std::vector<pid_t>{});
    // A generous bound, yet far below the 1000 seconds the children would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(KeyringCommands, StatusOfAToolThatNeverEndsFailsWithinTheWatchdogsTime)
{
    // The same setting as for the watchdog, but here it acts as the limit of the listing, so the
    // message speaks of time and not of cancellation.
    const auto system = system_with_script(k_hangs, {{"keyring_watchdog_seconds", "1"}});
    const auto run = fixture::run_backend(*system, {"keyring-status"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "{\"error\":\"listing the keyring: pacman-key did not finish within 1 "
                       "seconds\"}\n");
    EXPECT_EQ(surviving(system->root() / "tool.pids"), std::vector<pid_t>{});
}

TEST(KeyringCommands, AQuickToolEndsTheCommandAtOnce)
{
    // The script prints its own arguments, which lets the test see how pacman-key was called. The
    // other lines cover each level on standard error, including a gpg line that must stay "info".
    const auto system = system_with_script(
        "echo \"==> ran $*\"\necho '  -> Locally signed 6 keys.'\n"
        "echo '==> WARNING: something odd' >&2\necho 'gpg: WARNING: unsafe permissions' >&2\n"
        "echo '==> ERROR: not really' >&2\necho 'gpg: key 1234: not changed' >&2\n");
    const auto started = std::chrono::steady_clock::now();
    const auto run = fixture::run_backend(*system, {"keyring-init"});
    // The watchdog's 600 seconds are not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(check_stream(run.out).at("success"), true);
    // GPGDir as pacman reads it: pacman 7.1 resolves it, which drops the trailing '/'.
    const std::string options = "--config " + system->pacman_conf().string() + " --gpgdir " +
                                system->gpg_dir().string() +
                                (alpm_compat::conf::k_resolves_paths ? " " : "/ ");
    std::vector<std::string> logs = log_lines(run.out);
    std::vector<std::string> from_stdout;
    // Standard output and standard error come through separate pipes, so their lines may mix in
    // different ways. Only the lines from standard output are picked out and compared in order.
    std::ranges::copy_if(logs, std::back_inserter(from_stdout), [](const std::string& line) {
        return line.starts_with("info: ran") || line.starts_with("info: Locally");
    });
    // keyring-init calls the tool twice with the same options, first with --init and then with
    // --populate, so the script's output appears twice.
    EXPECT_EQ(from_stdout, (std::vector<std::string>{"info: ran " + options + "--init",
                                                     "info: Locally signed 6 keys.",
                                                     "info: ran " + options + "--populate",
                                                     "info: Locally signed 6 keys."}));
    // These lines come from standard error, so they are counted instead of being placed: two runs
    // give each line twice.
    for (const char* line : {"warning: something odd", "warning: gpg: WARNING: unsafe permissions",
                             "error: not really", "info: gpg: key 1234: not changed"})
        EXPECT_EQ(std::ranges::count(logs, line), 2) << line;
}

TEST(KeyringCommands, ExitStatusThreeCarriesTheToolsStandardError)
{
    // The failing script writes to both streams. Its standard error text must appear twice, as a
    // `log` line and in the message that gives the exit status.
    const auto system =
        system_with_script("echo 'refreshing'\necho 'keyserver unreachable' >&2\nexit 3\n");
    const auto run = fixture::run_backend(*system, {"keyring-refresh"});
    expect_stream_failure(
        run, "refreshing the keys: pacman-key exited with status 3: keyserver unreachable");
    // The tool's two streams arrive on two pipes, so their lines may come in either order.
    std::vector<std::string> logs = log_lines(run.out);
    // Sorting removes the dependence on arrival order; "keyserver" then comes before "refreshing".
    std::ranges::sort(logs);
    EXPECT_EQ(logs, (std::vector<std::string>{"info: keyserver unreachable", "info: refreshing"}));
}

TEST(KeyringCommands, RefreshOutlastingItsLimitTimesOut)
{
    // Only the refresh limit is lowered, so that limit and not the watchdog has to end the tool.
    const auto system = system_with_script(k_hangs, {{"keyring_refresh_timeout_seconds", "1"}});
    const auto run = fixture::run_backend(*system, {"keyring-refresh"});
    // The wording tells the two bounds apart: the watchdog would have reported a cancelled
    // operation.
    expect_stream_failure(run, "refreshing the keys: pacman-key did not finish within 1 seconds");
    EXPECT_EQ(surviving(system->root() / "tool.pids"), std::vector<pid_t>{});
}

// A termination signal to the back end ends the tool's group before the back end goes.
TEST(KeyringCommands, SignalEndsTheToolFirst)
{
    // The script signals its parent, the back end, so the signal arrives while the tool is surely
    // running. The child's id is written down first, so that its end can be checked afterwards.
    const auto system = system_with_script("sleep 1000 & echo $! >> \"$0.pids\"\n"
                                           "kill -TERM $PPID\n"
                                           "while :; do sleep 1; done\n");
    const auto run = fixture::run_backend(*system, {"keyring-refresh"});
    // The same message as for the watchdog, because both cancel the same token.
    expect_stream_failure(run, "refreshing the keys: the keyring operation was cancelled");
    EXPECT_EQ(surviving(system->root() / "tool.pids"), std::vector<pid_t>{});
}

TEST(KeyringCommands, BadSettingsStartNothing)
{
    struct Case {
        std::string command;
        std::string pacman_key;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string message;
    };
    // The first three cases fail while the settings are checked, so their messages carry no
    // context. In the last two the settings pass and starting the tool fails, which puts the
    // command's context in front. The upper bound equals 365 days of 86400 seconds, and the
    // largest signed 64-bit value must be refused like any other number above it.
    const Case cases[] = {
        {"keyring-init",
         "/usr/bin/pacman-key",
         {{"keyring_watchdog_seconds", "0"}},
         "setting 'keyring_watchdog_seconds' must be between 1 and 31536000 seconds, not 0"},
        {"keyring-refresh",
         "/usr/bin/pacman-key",
         {{"keyring_refresh_timeout_seconds", "-5"}},
         "setting 'keyring_refresh_timeout_seconds' must be between 1 and 31536000 seconds, not "
         "-5"},
        {"keyring-refresh",
         "/usr/bin/pacman-key",
         {{"keyring_watchdog_seconds", "9223372036854775807"}},
         "setting 'keyring_watchdog_seconds' must be between 1 and 31536000 seconds, not "
         "9223372036854775807"},
        {"keyring-init",
         "pacman-key",
         {},
         "initialising the keyring: cannot run 'pacman-key': Invalid argument (the pacman_key "
         "setting must be an absolute path)"},
        {"keyring-refresh",
         "/nonexistent/pacman-key",
         {},
         "refreshing the keys: cannot run '/nonexistent/pacman-key': No such file or directory"},
    };
    for (const auto& test : cases) {
        // Each case gets a system of its own, so no settings carry over to the next one.
        const auto system = keyring_system(test.pacman_key, test.settings);
        expect_stream_failure(fixture::run_backend(*system, {test.command}), test.message);
    }

    // keyring-status meets the same bad path but answers with an error document on standard output
    // instead of a stream.
    const auto relative = keyring_system("pacman-key");
    const auto status = fixture::run_backend(*relative, {"keyring-status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.out, "{\"error\":\"listing the keyring: cannot run 'pacman-key': Invalid "
                          "argument (the pacman_key setting must be an absolute path)\"}\n");
}

TEST(KeyringRecords, DatesAndTrustWords)
{
    // Month and day are padded with zeros to two digits.
    EXPECT_EQ(format_key_date({2011, 9, 3}), "2011-09-03");
    const std::pair<ValidityLevel, const char*> words[] = {
        {ValidityLevel::unknown, "unknown"}, {ValidityLevel::undefined, "undefined"},
        {ValidityLevel::never, "never"},     {ValidityLevel::marginal, "marginal"},
        {ValidityLevel::full, "full"},       {ValidityLevel::ultimate, "ultimate"},
        {ValidityLevel::expired, "expired"}, {ValidityLevel::revoked, "revoked"},
    };
    for (const auto& [level, word] : words)
        EXPECT_EQ(trust_word(level), word);

    // `expires` is left out on purpose and has to come out as null. The key type is given, yet
    // must not appear in the result.
    const KeyringKey key = to_keyring_key({.fingerprint = "AB",
                                           .uid = "U",
                                           .created = CalendarDate{2020, 2, 29},
                                           .validity = ValidityLevel::full,
                                           .key_type = {"rsa", 4096}});
    // Comparing the serialized text fixes the order of the members as well as their values.
    EXPECT_EQ(json::to_json(key), "{\"fingerprint\":\"AB\",\"uid\":\"U\",\"created\":\"2020-02-"
                                  "29\",\"expires\":null,\"trust\":\"full\"}");
}

} // namespace
} // namespace larkspur
