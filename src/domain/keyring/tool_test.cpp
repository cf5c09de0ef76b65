// KeyringTool on its own: the listing parser on gpg's output and on damaged input, the checks of
// key ids and keyring names, the cancellation token, and every failure kind, with the real
// pacman-key on a temporary GnuPG home where it can show the fault and small scripts where it
// cannot (a tool that hangs, one that leaves children behind).

#include "domain/keyring/tool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using namespace std::chrono_literals;

// An absolute path, since the config refuses a relative one. config_in() uses it when a test names
// no program, which here is only RealToolRefusals; the other tests put a script or a bad path in
// its place.
constexpr const char* k_pacman_key = "/usr/bin/pacman-key";

// A directory of its own for each test, removed with its contents when the test ends. Tests
// declare it as their first local, so it is destroyed last, after the tool and the runtime that
// may still use files in it.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp() overwrites the six X characters in place with a unique suffix, so it needs a
        // writable buffer, and `pattern` holds the real directory name once the call succeeds.
        std::string pattern = (fs::temp_directory_path() / "keyring-tool-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    // A copy would remove the same directory a second time, and the first destructor to run would
    // take it away from the other owner. Declaring the copy operations also suppresses the
    // implicit moves, so helpers take a TempDir by reference.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        // pacman-key's gpg leaves an agent behind on the GnuPG home it used.
        if (fs::exists(m_path / "gnupg"))
            (void)std::system(("gpgconf --homedir '" + (m_path / "gnupg").string() +
                               "' --kill all >/dev/null 2>&1")
                                  .c_str());
        // The overload with an error code reports failure instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Writes `text` as the whole content, replacing what was there. `perms::none` stands for "leave
// the default mode" and not for a file without permissions; any other value replaces the mode
// exactly.
void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::none)
{
    // The stream is a temporary that is flushed and closed at the semicolon. A script must not be
    // open for writing when it is started, or the system refuses to execute it.
    std::ofstream(path) << text;
    if (perms != fs::perms::none)
        fs::permissions(path, perms);
}

// A file that is missing or cannot be opened reads as an empty string, with no error. Callers that
// draw a conclusion from emptiness have to check for content themselves.
std::string read_file(const fs::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A pacman.conf and an (empty) GnuPG home in `dir`.
KeyringToolConfig config_in(const TempDir& dir, std::string program = k_pacman_key)
{
    // The same GnuPG directory goes into the file's GPGDir and into `gpg_dir`, so the two settings
    // cannot disagree. Its name must stay "gnupg", because the destructor of TempDir looks for
    // that name to stop the agent.
    const fs::path conf = dir.path() / "pacman.conf";
    const fs::path gnupg = dir.path() / "gnupg";
    write_file(conf, "[options]\nGPGDir = " + gnupg.string() + "\n");
    fs::create_directories(gnupg);
    return {.program = std::move(program), .pacman_conf = conf.string(), .gpg_dir = gnupg.string()};
}

// A script in `dir`, executable.
std::string script_in(const TempDir& dir, const std::string& name, const std::string& body)
{
    // The script keeps its own path in `$0`, so bodies can write next to themselves: `$0.pids` in
    // the script is `tool + ".pids"` in the test.
    const fs::path path = dir.path() / name;
    write_file(path, "#!/bin/bash\n" + body, fs::perms::owner_all);
    return path.string();
}

// Runs one operation of the tool on a runtime of its own until it is done.
template <class Operation> auto run_tool(const KeyringToolConfig& config, Operation operation)
{
    // `operation` receives the tool and returns the awaitable to run. The runtime and the tool are
    // locals that outlive the coroutine, because run() comes back before they are destroyed; the
    // outcome is moved out and must not refer to either.
    asio::io_context runtime;
    KeyringTool tool(runtime.get_executor(), config);
    using Outcome = typename decltype(operation(tool))::value_type;
    // Empty until the completion handler stores a value, so the outcome type is not
    // default-constructed here and mistaken for a result.
    std::optional<Outcome> outcome;
    asio::co_spawn(runtime, operation(tool), [&](std::exception_ptr error, Outcome value) {
        // When the coroutine throws, Asio passes a default-constructed value beside the exception.
        // For a KeyringResult that value would look like a success, so the exception is checked
        // first; rethrown here, it leaves runtime.run() and fails the test.
        if (error)
            std::rethrow_exception(error);
        outcome = std::move(value);
    });
    // Nothing has executed before this call. It works on the calling thread until no work is left,
    // so the handler has run by the time it returns.
    runtime.run();
    return std::move(*outcome);
}

// Checks that `outcome` failed with exactly the kind `Kind` and gives access to that failure's
// fields. The reference points into `outcome`, so callers keep the outcome in a named variable;
// calling it without using the result is a plain check of the kind.
template <class Kind, class Outcome> const Kind& failure_of(const Outcome& outcome)
{
    // Returned on a mismatch, so that the caller's field checks compare with default values
    // instead of dereferencing a null pointer. It is static because a reference to it leaves the
    // function.
    static const Kind none{};
    // EXPECT and not ASSERT: the fatal macros return without a value, which a function with a
    // return type does not allow. The explicit test below then keeps error() from being called on
    // a success.
    EXPECT_FALSE(outcome.has_value());
    if (outcome.has_value())
        return none;
    EXPECT_TRUE(std::holds_alternative<Kind>(outcome.error())) << failure_message(outcome.error());
    const Kind* kind = std::get_if<Kind>(&outcome.error());
    return kind != nullptr ? *kind : none;
}

// Whether any of the pids in `file` (one a line) still exists, zombies included.
std::vector<pid_t> surviving(const fs::path& file)
{
    std::vector<pid_t> alive;
    std::istringstream pids(read_file(file));
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH is the one answer
    // that means it is gone; EPERM, for instance, means it exists but belongs to someone else, so
    // it counts as alive.
    for (pid_t pid = 0; pids >> pid;)
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            alive.push_back(pid);
    return alive;
}

CalendarDate date(int year, unsigned month, unsigned day)
{
    return {year, month, day};
}

// The path and the ruler gpg prints before the first key of a keyring. Neither line is a record,
// so a listing made of just these two must give no keys.
const char* const k_header = "/etc/pacman.d/gnupg/pubring.gpg\n------------------------------\n";

// One listing and the keys expected from it, in order. `name` becomes part of the test's name, so
// it has to be unique and made of letters and digits without spaces.
struct ListingCase {
    const char* name;
    std::string listing;
    std::vector<ListedKey> keys;
};

class ParseKeyListing : public testing::TestWithParam<ListingCase> {};

TEST_P(ParseKeyListing, GivesTheListedKeys)
{
    // Compares whole vectors through the defaulted equality of ListedKey, so a surplus key, a
    // changed order or one wrong field fails the case.
    EXPECT_EQ(parse_key_listing(GetParam().listing), GetParam().keys);
}

// The expected record for `k_master_text`. `expires` is not set, so a parser that invents an
// expiry date fails every case that expects this key.
const ListedKey k_master{.fingerprint = "3416FFAE1824117381E48A03BA60450AC674DDBC",
                         .uid = "Pacman Keyring Master Key <pacman@localhost>",
                         .created = date(2026, 12, 23),
                         .validity = ValidityLevel::ultimate,
                         .key_type = {"rsa", 4096}};
// Ends in two line feeds: one closes the uid line, the other is the blank line between keys.
// NoFinalLineFeed cuts off both characters, so its last line ends right after the closing '>' and
// must still be read.
const std::string k_master_text = "pub   rsa4096 2026-12-23 [SC]\n"
                                  "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                                  "uid           [ultimate] Pacman Keyring Master Key "
                                  "<pacman@localhost>\n\n";

// For listings whose `pub` and fingerprint lines are those of the master key and where just the
// uid line differs.
ListedKey master_with(std::string uid, ValidityLevel validity)
{
    ListedKey key = k_master;
    key.uid = std::move(uid);
    key.validity = validity;
    return key;
}

// TypicalKeys packs several rules into one listing. The second key has two uids, and the first,
// with `full`, wins over the later `marginal`. Its subkey expires in 2030, yet the key itself has
// no expiry. Both `[expires: ...]` and `[expired: ...]` fill `expires`. A size is split from the
// name in "rsa2048", while "nistp256" keeps its name and also gives 256 bits, and "ed25519" counts
// as 255. The last three keys follow each other without a blank line, so a new `pub` line alone
// has to end the previous key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseKeyListing,
    testing::Values(
        ListingCase{"Empty", "", {}}, ListingCase{"HeaderOnly", k_header, {}},
        ListingCase{
            "TypicalKeys",
            std::string(k_header) + k_master_text +
                "pub   rsa2048 2011-08-12 [SC]\n"
                "      02FD1C7A934E614545849F19A6234074498E9CEE\n"
                "uid           [  full  ] Christian Hesse <eworm@archlinux.org>\n"
                "uid           [marginal] Christian Hesse (Signing) <arch@eworm.de>\n"
                "sub   rsa2048 2011-08-12 [E]\n"
                "sub   ed25519 2019-08-29 [S] [expires: 2030-01-01]\n\n"
                "pub   ed25519 2022-12-07 [SC] [expired: 2025-12-31]\n"
                "      04CF0CD6F6EE93AE1896F58407D06351CA5B31BE\n"
                "uid           [ expired] Torsten Keßler <tpkessler@archlinux.org>\n\n"
                "pub   rsa3072 2011-11-18 [SC] [revoked: 2018-10-07]\n"
                "      0E8B644079F599DFC1DDC3973348882F6AC6A4C2\n"
                "uid           [ revoked] Pierre Schmitz <pierre@master-key.archlinux.org>\n\n"
                "pub   dsa1024 2005-06-23 [SC] [expires: 2031-02-28]\n"
                "      0A9DDABB64B993D82AD45E4F32EAB0A976938292\n"
                "uid           [ unknown] One\n"
                "pub   nistp256 2020-01-01 [SC]\n"
                "      1A60DC44245D06FEF90623D6EEEEE2EEEE2EEEEE\n"
                "uid           [  undef ] Two\n"
                "pub   elg2048 2020-01-01 [E]\n"
                "      2612B04099DBD9B9A3DD92A0456C7A9B91B842AE\n"
                "uid           [  never ] Three\n",
            {k_master,
             {.fingerprint = "02FD1C7A934E614545849F19A6234074498E9CEE",
              .uid = "Christian Hesse <eworm@archlinux.org>",
              .created = date(2011, 8, 12),
              .validity = ValidityLevel::full,
              .key_type = {"rsa", 2048}},
             {.fingerprint = "04CF0CD6F6EE93AE1896F58407D06351CA5B31BE",
              .uid = "Torsten Keßler <tpkessler@archlinux.org>",
              .created = date(2022, 12, 7),
              .expires = date(2025, 12, 31),
              .validity = ValidityLevel::expired,
              .key_type = {"ed25519", 255}},
             // A revocation date is no expiry date.
             {.fingerprint = "0E8B644079F599DFC1DDC3973348882F6AC6A4C2",
              .uid = "Pierre Schmitz <pierre@master-key.archlinux.org>",
              .created = date(2011, 11, 18),
              .validity = ValidityLevel::revoked,
              .key_type = {"rsa", 3072}},
             {.fingerprint = "0A9DDABB64B993D82AD45E4F32EAB0A976938292",
              .uid = "One",
              .created = date(2005, 6, 23),
              .expires = date(2031, 2, 28),
              .validity = ValidityLevel::unknown,
              .key_type = {"dsa", 1024}},
             {.fingerprint = "1A60DC44245D06FEF90623D6EEEEE2EEEE2EEEEE",
              .uid = "Two",
              .created = date(2020, 1, 1),
              .validity = ValidityLevel::undefined,
              .key_type = {"nistp256", 256}},
             {.fingerprint = "2612B04099DBD9B9A3DD92A0456C7A9B91B842AE",
              .uid = "Three",
              .created = date(2020, 1, 1),
              .validity = ValidityLevel::never,
              .key_type = {"elg", 2048}}}},
        ListingCase{"CarriageReturns",
                    "pub   rsa4096 2026-12-23 [SC]\r\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\r\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\r\n",
                    {k_master}},
        ListingCase{
            "NoFinalLineFeed", k_master_text.substr(0, k_master_text.size() - 2), {k_master}},
        // The damaged and the unexpected: skipped, never turned into a key.
        ListingCase{"PubWithoutFingerprint",
                    "pub   rsa4096 2026-12-23 [SC]\n"
                    "uid           [ultimate] Nobody <nobody@localhost>\n\n" +
                        k_master_text,
                    {k_master}},
        ListingCase{"PubAtTheEnd", k_master_text + "pub   rsa4096 2026-12-23 [SC]\n", {k_master}},
        ListingCase{"FingerprintNotHex",
                    "pub   rsa4096 2026-12-23 [SC]\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBZ\n"
                    "uid           [ultimate] Nobody\n",
                    {}},
        ListingCase{"FingerprintTooShort",
                    "pub   rsa4096 2026-12-23 [SC]\n      3416FFAE18\nuid           [ultimate] X\n",
                    {}},
        ListingCase{"UnknownRecordKinds",
                    "gpg: WARNING: unsafe permissions on homedir '/x'\n"
                    "xyz   something else entirely\n" +
                        k_master_text +
                        "uat   [ultimate] [jpeg image of size 1234]\n"
                        "zzz\n",
                    {k_master}},
        ListingCase{"UidBeforeAnyPub",
                    "uid           [ultimate] Stray\nsub   rsa2048 2011-08-12 [E]\n" +
                        k_master_text,
                    {k_master}},
        ListingCase{"TruncatedPub",
                    "pub   rsa4096\n      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {[] {
                        // The `pub` line stops after "rsa4096". The algorithm and size are still
                        // expected, and just the creation date is absent; the missing rest of the
                        // line does not cost the key.
                        ListedKey key = k_master;
                        key.created.reset();
                        return key;
                    }()}},
        ListingCase{"BarePub",
                    "pub\n      3416FFAE1824117381E48A03BA60450AC674DDBC\n",
                    {{.fingerprint = "3416FFAE1824117381E48A03BA60450AC674DDBC"}}},
        ListingCase{"InvalidDates",
                    "pub   rsa4096 2026-02-30 [SC] [expires: 2027-13-01]\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {[] {
                        // February has no 30th and there is no month 13, so both dates are dropped
                        // while the key stays. Only `created` needs a reset, because the master
                        // key has no expiry date to begin with.
                        ListedKey key = k_master;
                        key.created.reset();
                        return key;
                    }()}},
        ListingCase{"ExpiryBracketCutShort",
                    "pub   rsa4096 2026-12-23 [SC] [expires: 2027-\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {k_master}},
        ListingCase{"TruncatedUidThenAGoodOne",
                    "pub   rsa4096 2026-12-23 [SC]\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultim\n"
                    "uid           \n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {k_master}},
        ListingCase{
            "UidWithoutValidity",
            "pub   rsa4096 2026-12-23 [SC]\n"
            "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
            "uid                 Pacman Keyring Master Key <pacman@localhost>\n",
            {master_with("Pacman Keyring Master Key <pacman@localhost>", ValidityLevel::unknown)}},
        ListingCase{
            "UnknownValidityWord",
            "pub   rsa4096 2026-12-23 [SC]\n"
            "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
            "uid           [ invalid] Pacman Keyring Master Key <pacman@localhost>\n",
            {master_with("Pacman Keyring Master Key <pacman@localhost>", ValidityLevel::unknown)}},
        ListingCase{
            "UidWithControlAndNonAsciiBytes",
            "pub   rsa4096 2026-12-23 [SC]\n"
            "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
            "uid           [ultimate] J\xc3\xbcrgen \x1b[31m\t\"q\"\\ \xff\xfe\n",
            {master_with("J\xc3\xbcrgen \x1b[31m\t\"q\"\\ \xff\xfe", ValidityLevel::ultimate)}},
        // A key whose user ids gpg does not show still is a key; its validity then comes
        // from the pub line.
        ListingCase{"NoUid",
                    "pub   rsa4096 2011-11-01 [SC] [revoked: 2018-09-03]\n"
                    "      34C5D94FE7E7913E86DC427E7FB1A3800C84C0A5\n"
                    "sub   rsa4096 2011-11-01 [E]\n",
                    {{.fingerprint = "34C5D94FE7E7913E86DC427E7FB1A3800C84C0A5",
                      .created = date(2011, 11, 1),
                      .validity = ValidityLevel::revoked,
                      .key_type = {"rsa", 4096}}}}),
    [](const testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

TEST(KeyringToolChecks, KeyIdsAndKeyringNames)
{
    // Covers the accepted lengths 8, 16 and 40, both letter cases, and the "0x" prefix, which does
    // not count as digits: "0xdeadbeef" has ten characters but eight digits.
    for (const char* good :
         {"DEADBEEF", "0xdeadbeef", "F99FFE0FEAE999BD", "6645B0A8C7005E78DB1D7864F99FFE0FEAE999BD"})
        EXPECT_TRUE(check_key_id(good)) << good;
    // The lengths sit right beside the accepted ones: 7, 17 and 39 digits. "0x" has a prefix and
    // nothing after it, "DEADBEEF " has eight good digits spoiled by a trailing space, and
    // "GGGGGGGG" has a good length but no hex digit.
    for (const char* bad : {"", "0x", "DEADBEE", "DEADBEEFDEADBEEFD", "--keyserver", "../x",
                            "DEADBEEF ", "GGGGGGGG", "6645B0A8C7005E78DB1D7864F99FFE0FEAE999B"})
        EXPECT_FALSE(check_key_id(bad)) << bad;
    // The punctuation is accepted inside a name; the bad names below show that '-' and '.' are
    // refused at its start.
    for (const char* good : {"archlinux", "archlinuxarm", "manjaro-arm", "my_ring.v2"})
        EXPECT_TRUE(check_keyring_name(good)) << good;
    // A leading '-' would make the name look like an option, and a '/' would let it point outside
    // the keyring directory. The space and the line feed show that whitespace is refused within a
    // name too.
    for (const char* bad :
         {"", "-x", "--populate", ".hidden", "../etc/passwd", "a/b", "arch linux", "arch\nlinux"})
        EXPECT_FALSE(check_keyring_name(bad)) << bad;
}

TEST(CancellationTokenTest, OneWaySharedAndHeardOnce)
{
    CancellationToken token;
    // A copy made before the cancel, and const: cancel() changes the shared state and not the
    // token object, so it can be called through a const copy.
    const CancellationToken other = token;
    int heard = 0;
    int dropped = 0;
    // The subscription has to be kept in a variable. Dropping the returned object would destroy it
    // at once and with it the listener.
    auto subscription = token.on_cancel([&] { ++heard; });
    {
        // Destroyed at the closing brace, before anything is cancelled, so its listener must stay
        // silent and `dropped` must remain 0.
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    EXPECT_FALSE(other.cancelled());
    // Cancelled three times in all, twice through this copy and once through the original. The
    // single count in `heard` shows that the repeats do not call the listener again.
    other.cancel();
    other.cancel();
    token.cancel();
    EXPECT_TRUE(token.cancelled());
    EXPECT_TRUE(other.cancelled());
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(dropped, 0);
    // Subscribing to a cancelled token hears it at once.
    auto late = token.on_cancel([&] { ++heard; });
    // The count rises from 1 to 2 through the late listener alone, and it has done so by the time
    // on_cancel() returns; no further cancel() is needed.
    EXPECT_EQ(heard, 2);
}

TEST(KeyringToolFailures, StartFailed)
{
    TempDir dir;
    // Only the last part of the path is missing, the directory itself exists, so the error is
    // about the program and not about its location.
    const auto missing = run_tool(config_in(dir, (dir.path() / "no-such-tool").string()),
                                  [](KeyringTool& tool) { return tool.list_keys(); });
    const auto& start = failure_of<keyring_failure::StartFailed>(missing);
    // Comparing with std::errc goes through an error condition, so a system-category code with the
    // value ENOENT matches as well as a generic one.
    EXPECT_EQ(start.error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(failure_message(missing.error()), "cannot run '" +
                                                    (dir.path() / "no-such-tool").string() +
                                                    "': No such file or directory");

    // The tool is never looked up on PATH.
    const auto relative =
        run_tool(config_in(dir, "pacman-key"), [](KeyringTool& tool) { return tool.list_keys(); });
    // The call is made for the checks inside failure_of(); the returned record is not needed here.
    failure_of<keyring_failure::StartFailed>(relative);
    EXPECT_EQ(failure_message(relative.error()),
              "cannot run 'pacman-key': Invalid argument (the pacman_key setting must be an "
              "absolute path)");

    // Readable and writable but without an execute bit. Linux refuses to execute such a file even
    // for root, so the expected error is the same whichever user runs the tests.
    const std::string not_executable = (dir.path() / "plain-file").string();
    write_file(not_executable, "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
    const auto refused = run_tool(config_in(dir, not_executable),
                                  [](KeyringTool& tool) { return tool.list_keys(); });
    EXPECT_EQ(failure_of<keyring_failure::StartFailed>(refused).error,
              std::errc::permission_denied);
}

TEST(KeyringToolFailures, ExitStatusCarriesStatusAndStandardError)
{
    TempDir dir;
    const std::string tool = script_in(dir, "fails",
                                       "echo 'listing...'\necho 'something broke' >&2\n"
                                       "echo 'for good' >&2\nexit 3\n");
    const auto outcome =
        run_tool(config_in(dir, tool), [](KeyringTool& tool) { return tool.list_keys(); });
    const auto& exit = failure_of<keyring_failure::ExitStatus>(outcome);
    // Standard output also got a line, "listing...", which must not show up in `stderr_text`. The
    // text keeps its line feeds, while the one-line message below joins the two lines with a
    // space.
    EXPECT_EQ(exit.status, 3);
    EXPECT_EQ(exit.stderr_text, "something broke\nfor good\n");
    EXPECT_EQ(failure_message(outcome.error()),
              "pacman-key exited with status 3: something broke for good");

    // `$$` is the script's own shell, so the tool ends by a signal and has no exit status of its
    // own. SIGKILL is 9 on Linux, which makes the reported status 128 + 9 = 137.
    const std::string killed = script_in(dir, "killed", "kill -KILL $$\n");
    const auto signalled =
        run_tool(config_in(dir, killed), [](KeyringTool& tool) { return tool.list_keys(); });
    EXPECT_EQ(failure_of<keyring_failure::ExitStatus>(signalled).status, 128 + SIGKILL);
}

TEST(KeyringToolFailures, ArgumentsAreFixedAndTheLocaleIsC)
{
    TempDir dir;
    // printf repeats its format for each argument, so every argument lands on a line of its own
    // and a wrongly joined or split one would show. The output goes to standard error and the
    // script exits with 1, because the ExitStatus failure is what carries that text back to the
    // test.
    const std::string tool =
        script_in(dir, "args", "printf '%s\\n' \"$@\" \"LC_ALL=$LC_ALL\" >&2\nexit 1\n");
    const auto config = config_in(dir, tool);
    const auto outcome = run_tool(config, [](KeyringTool& tool) {
        // An empty progress callback, no time limit and a fresh token that nobody cancels: the
        // plainest way to call the operation.
        return tool.refresh_keys({}, std::nullopt, CancellationToken(),
                                 {"0xDEADBEEF", "F99FFE0FEAE999BD"});
    });
    // The order matters: the two settings come first, then the operation, then "--", which ends
    // the options, and last the key ids. The ids arrive as the caller wrote them, "0x" included.
    EXPECT_EQ(failure_of<keyring_failure::ExitStatus>(outcome).stderr_text,
              "--config\n" + config.pacman_conf + "\n--gpgdir\n" + config.gpg_dir +
                  "\n--refresh-keys\n--\n0xDEADBEEF\nF99FFE0FEAE999BD\nLC_ALL=C.UTF-8\n");
}

TEST(KeyringToolFailures, InvalidOperandsNeverReachTheTool)
{
    TempDir dir;
    // Leaves a marker file beside itself when it runs, so the test can tell a refusal made before
    // the start from one made by the tool.
    const std::string tool = script_in(dir, "ran", "touch \"$0.ran\"\n");
    const auto config = config_in(dir, tool);
    const auto bad_id = run_tool(config, [](KeyringTool& tool) {
        return tool.refresh_keys({}, std::nullopt, CancellationToken(), {"--keyserver"});
    });
    EXPECT_EQ(failure_of<keyring_failure::InvalidKeyId>(bad_id).key_id, "--keyserver");
    EXPECT_EQ(failure_message(bad_id.error()),
              "invalid key id '--keyserver': a key id is made of hexadecimal digits");

    const auto bad_name = run_tool(config, [](KeyringTool& tool) {
        return tool.init_keyring(CancellationToken(), {}, {"../../tmp/evil"});
    });
    // The failure holds the rejected name unchanged, so a caller can show exactly what was typed.
    EXPECT_EQ(failure_of<keyring_failure::InvalidKeyringName>(bad_name).name, "../../tmp/evil");
    // Both operations above use the same script, so one missing marker covers both. For
    // init_keyring() it also means that `--init` was not started before the names were checked.
    EXPECT_FALSE(fs::exists(tool + ".ran"));
}

// What pacman-key itself refuses, on a real GnuPG home.
TEST(KeyringToolFailures, RealToolRefusals)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "pacman-key initialises and refreshes a keyring only for root";
    TempDir dir;
    const auto config = config_in(dir);
    // config_in() has made the GnuPG directory but put nothing in it, which is the state
    // pacman-key reports as not initialised.
    const auto uninitialised = run_tool(config, [](KeyringTool& tool) { return tool.list_keys(); });
    failure_of<keyring_failure::NotInitialised>(uninitialised);
    EXPECT_EQ(failure_message(uninitialised.error()),
              "the keyring is not initialised (run keyring-init)");

    // An empty keyring: a key ring without keys and a trust database.
    write_file(fs::path(config.gpg_dir) / "pubring.gpg", "");
    // ASSERT, because the checks below mean nothing without a usable keyring: they would fail for
    // the reason already tested above.
    ASSERT_EQ(std::system(("gpg --homedir '" + config.gpg_dir +
                           "' --batch --update-trustdb >/dev/null 2>&1")
                              .c_str()),
              0);
    // A keyring without keys is a success with an empty vector. The same call on the same
    // directory failed a moment ago, so the files made in between are what turns it into a
    // success.
    const auto empty = run_tool(config, [](KeyringTool& tool) { return tool.list_keys(); });
    ASSERT_TRUE(empty.has_value()) << failure_message(empty.error());
    EXPECT_TRUE(empty->empty());

    // Sixteen hex digits pass check_key_id(), so this refusal has to come from pacman-key and be
    // recognised in its answer, unlike the malformed id of the test before.
    const auto unknown = run_tool(config, [](KeyringTool& tool) {
        return tool.refresh_keys({}, std::nullopt, CancellationToken(), {"DEADBEEFDEADBEEF"});
    });
    EXPECT_EQ(failure_of<keyring_failure::KeyNotFound>(unknown).key_id, "DEADBEEFDEADBEEF");
    EXPECT_EQ(failure_message(unknown.error()), "key DEADBEEFDEADBEEF is not in the keyring");

    // A keyring name that is well formed but not installed: the tool initialises, then refuses.
    std::vector<std::string> lines;
    const auto no_keyring = run_tool(config, [&](KeyringTool& tool) {
        return tool.init_keyring(
            CancellationToken(),
            [&](OutputStream, std::string_view line) { lines.emplace_back(line); },
            {"no-such-keyring"});
    });
    const auto& name = failure_of<keyring_failure::InvalidKeyringName>(no_keyring);
    EXPECT_EQ(name.name, "no-such-keyring");
    EXPECT_EQ(failure_message(no_keyring.error()),
              "invalid keyring name 'no-such-keyring': no such keyring is installed");
    // The failure is turned into an InvalidKeyringName, yet pacman-key's own error line must also
    // have reached the callback: recognising a line does not hide it from progress.
    EXPECT_NE(std::ranges::find(lines, "==> ERROR: The keyring file "
                                       "/usr/share/keyrings/no-such-keyring.gpg does not exist."),
              lines.end());
}

TEST(KeyringToolFailures, PermissionDeniedFromTheToolsRefusal)
{
    TempDir dir;
    // pacman-key's own words when it is not run as root.
    const std::string tool = script_in(
        dir, "refuses",
        "echo '==> ERROR: pacman-key needs to be run as root for this operation.' >&2\nexit 1\n");
    // The script exits with 1, as the one in ArgumentsAreFixedAndTheLocaleIsC does, and that one
    // gives a plain ExitStatus. The words on standard error are what make the difference.
    const auto outcome = run_tool(config_in(dir, tool), [](KeyringTool& tool) {
        return tool.init_keyring(CancellationToken(), {});
    });
    failure_of<keyring_failure::PermissionDenied>(outcome);
    EXPECT_EQ(failure_message(outcome.error()),
              "permission denied: pacman-key needs root for this operation");
}

// A tool that never ends and started children of its own: the pids go to `pids`.
std::string never_ending_tool(const TempDir& dir)
{
    // The first child dies from SIGTERM. The second ignores it, and its sleep inherits the ignored
    // signal, so SIGKILL is needed to end it. Both pids are written before "started" is printed,
    // which lets a reader of that line rely on the file being complete.
    return script_in(dir, "hangs",
                     "sleep 1000 & echo $! >> \"$0.pids\"\n"
                     "(trap '' TERM; sleep 1000) & echo $! >> \"$0.pids\"\n"
                     "echo started\n"
                     "while :; do sleep 1; done\n");
}

TEST(KeyringToolFailures, CancelledEndsAndReapsTheWholeGroup)
{
    TempDir dir;
    const std::string tool = never_ending_tool(dir);
    asio::io_context runtime;
    // The running operation uses the tool's members, so the tool has to live until run() returns.
    // It is therefore a named local and not a temporary in the co_spawn() call.
    KeyringTool keyring(runtime.get_executor(), config_in(dir, tool));
    CancellationToken token;
    std::optional<KeyringResult<>> outcome;
    // The operation gets a copy of the token and the callback cancels the original; they share one
    // state, so the running operation sees it. The cancel happens inside a progress call, on the
    // thread that drives the runtime.
    asio::co_spawn(runtime,
                   keyring.init_keyring(token,
                                        [&](OutputStream, std::string_view line) {
                                            // Cancelled from the tool's own output, so that
                                            // the children surely exist by now.
                                            if (line == "started")
                                                token.cancel();
                                        }),
                   [&](std::exception_ptr, KeyringResult<> value) { outcome = std::move(value); });
    runtime.run();
    // Guards the dereference below: an operation that never completed would leave `outcome` empty.
    ASSERT_TRUE(outcome.has_value());
    failure_of<keyring_failure::Cancelled>(*outcome);
    // Without this check the next one could pass for the wrong reason, since a missing or empty
    // pid file also gives an empty list of survivors.
    EXPECT_EQ(read_file(tool + ".pids").empty(), false);
    // A killed but unreaped process still answers signal 0, so an empty list means the children
    // are gone and not merely dead. That includes the one that ignores SIGTERM.
    EXPECT_EQ(surviving(tool + ".pids"), std::vector<pid_t>{});

    // A token cancelled beforehand starts nothing.
    const auto early = run_tool(config_in(dir, tool),
                                [&](KeyringTool& tool) { return tool.init_keyring(token, {}); });
    // The token is still the one cancelled above, as it cannot be reset. The script would hang for
    // good if started, so returning at all is part of the check.
    failure_of<keyring_failure::Cancelled>(early);
}

TEST(KeyringToolFailures, TimedOutCarriesTheLimit)
{
    TempDir dir;
    const std::string tool = never_ending_tool(dir);
    // Taken before the tool starts, so the bound at the end covers the limit, the signals and the
    // reaping together.
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_tool(config_in(dir, tool), [](KeyringTool& tool) {
        return tool.refresh_keys({}, 1s, CancellationToken());
    });
    // The failure carries the configured limit of 1 second and not the time that really passed,
    // which is longer by the time the group takes to end.
    EXPECT_EQ(failure_of<keyring_failure::TimedOut>(outcome).limit_seconds, 1u);
    EXPECT_EQ(failure_message(outcome.error()), "pacman-key did not finish within 1 seconds");
    EXPECT_EQ(surviving(tool + ".pids"), std::vector<pid_t>{});
    // Well short of the children's 1000 seconds: the limit, then the grace for SIGTERM.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// A tool that exits at once but leaves a child holding its output open: the operation ends
// with the tool, and the child goes with it.
TEST(KeyringToolFailures, LeftoverChildrenDoNotHoldTheOperation)
{
    TempDir dir;
    // The sleep inherits the script's standard output and holds the pipe open, so end-of-file
    // would not come for 1000 seconds. An operation that waited for it would miss the 60-second
    // bound below.
    const std::string tool =
        script_in(dir, "leaves", "sleep 1000 & echo $! >> \"$0.pids\"\necho done\nexit 0\n");
    std::vector<std::string> lines;
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_tool(config_in(dir, tool), [&](KeyringTool& tool) {
        return tool.refresh_keys(
            [&](OutputStream, std::string_view line) { lines.emplace_back(line); }, std::nullopt,
            CancellationToken());
    });
    // The tool's own exit status 0 decides the outcome; ending the leftover child does not turn it
    // into a failure.
    EXPECT_TRUE(outcome.has_value());
    // The line was written just before the exit, so this shows that output still in the pipe is
    // delivered even though the pipe is not read to its natural end.
    EXPECT_EQ(lines, std::vector<std::string>{"done"});
    EXPECT_EQ(surviving(tool + ".pids"), std::vector<pid_t>{});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(KeyringToolFailures, ProgressGetsEveryLineOfBothStreams)
{
    TempDir dir;
    // The doubled backslashes reach bash as `\n`, so its printf makes the line feeds. The output
    // has an empty line in the middle, and the last line of each stream, "four" and "five", has no
    // line feed.
    const std::string tool = script_in(
        dir, "talks", "echo one; echo two >&2; printf 'three\\n\\nfour'; printf 'five' >&2\n");
    std::vector<std::pair<OutputStream, std::string>> lines;
    const auto outcome = run_tool(config_in(dir, tool), [&](KeyringTool& tool) {
        return tool.refresh_keys(
            [&](OutputStream stream, std::string_view line) { lines.emplace_back(stream, line); },
            std::nullopt, CancellationToken());
    });
    EXPECT_TRUE(outcome.has_value());
    std::vector<std::string> out;
    std::vector<std::string> err;
    // The two streams are separate pipes, so the order between them is not fixed. Splitting by
    // stream checks just the order that holds, the one within each.
    for (const auto& [stream, line] : lines)
        (stream == OutputStream::out ? out : err).push_back(line);
    // The empty line arrives as an empty string and is not skipped, and the unfinished "four" is
    // delivered once the stream ends.
    EXPECT_EQ(out, (std::vector<std::string>{"one", "three", "", "four"}));
    EXPECT_EQ(err, (std::vector<std::string>{"two", "five"}));
}

// No descriptor left for the standard-error pipe: the failure says so, and nothing runs.
TEST(KeyringToolFailures, StderrUnavailable)
{
    TempDir dir;
    const std::string tool = script_in(dir, "ran", "touch \"$0.ran\"\n");
    const auto config = config_in(dir, tool);
    asio::io_context runtime;
    KeyringTool keyring(runtime.get_executor(), config);
    std::optional<KeyringResult<std::vector<ListedKey>>> outcome;
    // The runtime's reactor is made on first use and needs descriptors of its own.
    {
        asio::readable_pipe warm_up(runtime);
    }
    // Kept so that the limit can be put back: it applies to the whole process, and later tests
    // would otherwise run out of descriptors too.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill the table up to exactly two free descriptors: one pipe's worth, the standard
    // output's; the standard error's pipe is the first thing that fails.
    const int lowest_free = ::dup(0);
    // dup() returns the lowest free number and closing it frees that number again, so the test
    // learns where the free range begins without using it up.
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit low = saved;
    // The limit is one more than the highest number allowed. With a lowest free descriptor of 10
    // it becomes 74, numbers up to 73 can be opened, and the loop below needs at most 64 files.
    // Only the soft limit is lowered, so it can be raised again without privileges.
    low.rlim_cur = static_cast<rlim_t>(lowest_free) + 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Runs until open() fails because no number below the limit is left; gaps among the higher
    // numbers get filled on the way.
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY))
        fillers.push_back(fd);
    ASSERT_GE(fillers.size(), 2u);
    ::close(fillers.back());
    // Taken off the list as well as closed. The number is about to be reused by a pipe, and the
    // clean-up loop must not close a descriptor that it no longer owns.
    fillers.pop_back();
    ::close(fillers.back());
    fillers.pop_back();
    asio::co_spawn(runtime, keyring.list_keys(),
                   [&](std::exception_ptr, KeyringResult<std::vector<ListedKey>> value) {
                       outcome = std::move(value);
                   });
    runtime.run();
    // The descriptors and the limit are restored before the checks, because a failing ASSERT
    // returns at once and would leave the process short of descriptors for the tests that follow.
    for (const int fd : fillers)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(outcome.has_value());
    failure_of<keyring_failure::StderrUnavailable>(*outcome);
    EXPECT_EQ(failure_message(outcome->error()), "cannot capture the standard error of pacman-key");
    // The script would have left its marker had it been started, so the missing file shows that
    // the failed pipe stops the operation before the tool runs.
    EXPECT_FALSE(fs::exists(tool + ".ran"));
}

} // namespace
} // namespace larkspur
