// preflight-trust-key and trust-key with the real pacman-key and gpg on a keyring that
// pacman-key initialised, against an HKP key server on 127.0.0.1; pacman-key --recv-keys and
// --lsign-key on a copy of the same keyring are the oracle.

#include "keyring.hpp"

#include "core/digest.hpp"
#include "core/json_write.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

// Runs gpg on the given home and hands back its exit code and output unchecked, so each caller
// decides whether a failure matters. The fixed locale keeps gpg's text the same on every machine.
fixture::RunResult gpg(const fs::path& home, std::vector<std::string> args)
{
    // The options go in front of the caller's command. With --batch and --no-tty gpg fails instead
    // of waiting for an answer that no one will give.
    args.insert(args.begin(), {"gpg", "--homedir", home.string(), "--batch", "--no-tty"});
    return fixture::run_process(args, {{"LC_ALL", "C.UTF-8"}});
}

// Ends the daemons, such as gpg-agent, that gpg started for this home and that would otherwise
// outlive the command. The result is dropped because this is only cleaning up.
void end_daemons(const fs::path& home)
{
    (void)fixture::run_process({"gpgconf", "--homedir", home.string(), "--kill", "all"});
}

// A third party's signing key, made in a GnuPG home of its own.
struct ThirdPartyKey {
    // Must stay in place as long as the key is used: armored() and exported() run gpg on it at
    // each call, so they give the key as it is then, not as it was when made.
    fs::path home;
    std::string fingerprint;
    std::string armored() const { return gpg(home, {"--armor", "--export", fingerprint}).out; }
    std::string exported() const { return gpg(home, {"--export", fingerprint}).out; }
};

// Generates a signing key in a new home and reads its fingerprint back from gpg's listing. A
// failed generation is reported but does not stop the test, and the fingerprint then stays empty.
ThirdPartyKey make_key(const fs::path& home, const std::string& uid)
{
    fs::create_directories(home);
    // GnuPG warns about a home that other users can access.
    fs::permissions(home, fs::perms::owner_all);
    // The empty passphrase lets gpg generate the key without asking for one. The closing "0" means
    // that the key never expires, which is why the preflight test expects no expiry.
    const auto made =
        gpg(home, {"--passphrase", "", "--quick-gen-key", uid, "ed25519", "sign", "0"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    const auto listed = gpg(home, {"--with-colons", "--list-keys", uid});
    std::string fingerprint;
    // In the colon listing a fingerprint record has its value in the tenth field with the fields
    // between empty: "fpr" and nine colons make 12 characters, and the 40 digits follow. Only the
    // first such record is taken, which is the primary key's.
    for (const auto& line : fixture::lines_of(listed.out))
        if (line.starts_with("fpr:") && fingerprint.empty())
            fingerprint = line.substr(12, 40);
    end_daemons(home);
    return {home, fingerprint};
}

// The HKP request for one key by its full fingerprint. The tests register their replies under this
// text, so it has to match what gpg asks for, "0x" included.
std::string lookup_path(const std::string& fingerprint)
{
    return "/pks/lookup?op=get&options=mr&search=0x" + fingerprint;
}

fixture::HttpReply key_reply(const std::string& armored)
{
    return {.status = 200, .body = armored, .content_type = "application/pgp-keys"};
}

// A system whose keyring pacman-key initialised, with its key server at `server`, and a twin
// with a copy of the same keyring for the oracle.
struct KeyringPair {
    fixture::System system;
    fixture::System twin;
    KeyringPair(fixture::System a, fixture::System b) : system(std::move(a)), twin(std::move(b)) {}
    // A pair is not copied, because each destructor ends the daemons of the homes it names. It is
    // held through a unique_ptr instead.
    KeyringPair(const KeyringPair&) = delete;
    KeyringPair& operator=(const KeyringPair&) = delete;
    // The body runs before the members are destroyed, so the daemons are ended while both systems
    // still exist.
    ~KeyringPair()
    {
        end_daemons(system.gpg_dir());
        end_daemons(twin.gpg_dir());
    }
};

// Initialises one keyring and copies it, rather than initialising two: each --init would make a
// master key of its own, and the two states could then never be compared as equal text.
std::unique_ptr<KeyringPair> keyring_pair(const fixture::HttpServer& server)
{
    const auto build = [] {
        return fixture::SystemBuilder()
            .setting("pacman_key", "\"/usr/bin/pacman-key\"")
            .setting("keyring_refresh_timeout_seconds", "60")
            .build();
    };
    auto pair = std::make_unique<KeyringPair>(build(), build());
    const auto init =
        fixture::run_process({"pacman-key", "--config", pair->system.pacman_conf().string(),
                              "--gpgdir", pair->system.gpg_dir().string(), "--init"});
    EXPECT_EQ(init.exit_code, 0) << init.err;
    // Ended before the copy below, since a running agent can keep sockets in its home, and
    // fs::copy reports an error for a file that is neither regular, a directory nor a link.
    end_daemons(pair->system.gpg_dir());
    std::string address = server.url("");
    address.replace(0, 4, "hkp");
    if (address.ends_with('/'))
        address.pop_back();
    // The stream is a temporary that closes at the end of this statement, so the line is on disk
    // before the copy and both keyrings ask the same server. Appending keeps what --init wrote.
    std::ofstream(pair->system.gpg_dir() / "gpg.conf", std::ios::app)
        << "keyserver " << address << "\n";
    // The twin's own directory goes first, so that nothing in it mixes with the copy.
    fs::remove_all(pair->twin.gpg_dir());
    fs::copy(pair->system.gpg_dir(), pair->twin.gpg_dir(), fs::copy_options::recursive);
    return pair;
}

// Runs one operation of the real pacman-key on the system's keyring, as the oracle. A failure is
// reported without ending the test.
void pacman_key(const fixture::System& system, const std::vector<std::string>& operation)
{
    std::vector<std::string> args = {"pacman-key", "--config", system.pacman_conf().string(),
                                     "--gpgdir", system.gpg_dir().string()};
    args.insert(args.end(), operation.begin(), operation.end());
    const auto run = fixture::run_process(args, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

// The key as pacman-key lists it (without the keyring's header), and the trust database.
std::string keyring_state(const fixture::System& system, const std::string& fingerprint)
{
    // A key that is not in the keyring makes pacman-key fail, which becomes the fixed text
    // "absent" so that callers can test for it.
    const auto listed =
        fixture::run_process({"pacman-key", "--config", system.pacman_conf().string(), "--gpgdir",
                              system.gpg_dir().string(), "--list-keys", fingerprint},
                             {{"LC_ALL", "C.UTF-8"}});
    std::string key = listed.exit_code == 0 ? listed.out : "absent\n";
    // The header names the keyring's path, which differs between a system and its twin and would
    // make equal keys compare as different.
    if (const auto start = key.find("pub "); start != std::string::npos)
        key.erase(0, start);
    // The export's comment lines carry the time of the export, not of the trust.
    std::string trust;
    for (const auto& line : fixture::lines_of(gpg(system.gpg_dir(), {"--export-ownertrust"}).out))
        if (!line.starts_with("#"))
            trust += line + "\n";
    return key + "trust:\n" + trust;
}

// The raw key and trust files, for tests that expect no change at all: even a write that leaves
// the listing the same shows up here.
std::string keyring_bytes(const fixture::System& system)
{
    return fixture::read_file(system.gpg_dir() / "pubring.gpg") + "|" +
           fixture::read_file(system.gpg_dir() / "trustdb.gpg");
}

// The back end with a TMPDIR of its own, to see that it leaves nothing there.
fixture::RunResult run_in(const fixture::System& system, const fs::path& tmpdir,
                          const std::vector<std::string>& operands)
{
    std::vector<std::string> args = {LARKSPUR_BACKEND_PATH};
    args.insert(args.end(), operands.begin(), operands.end());
    return fixture::run_process(
        args, {{"LARKSPUR_CONFIG", system.settings_file().string()}, {"TMPDIR", tmpdir.string()}});
}

// Whether a process still runs with `text` on its command line (a daemon on a private home).
bool process_mentions(const std::string& text)
{
    // Entries of /proc that are not processes have no cmdline to open, and are skipped like
    // processes that have already ended.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // A process that ends while it is read fails the read (ESRCH): it runs no more.
        const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        std::string cmdline;
        char buffer[4096];
        // The arguments are separated by NUL bytes, so the text is appended by length, not as a C
        // string. The loop ends at the end of the file and on a read error alike.
        for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
            cmdline.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        if (cmdline.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Preflight, then trust with the plan it returned, then the same key through pacman-key on the
// twin. The two keyrings must end up reading the same.
TEST(TrustKey, TrustsWhatThePreflightShowedAsPacmanKeyRecvAndLsignDo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "pacman-key changes a keyring only for root";
    fixture::HttpServer server;
    const auto pair = keyring_pair(server);
    const auto key =
        make_key(pair->system.root() / "third-party", "Third Party <repo@example.org>");
    ASSERT_EQ(key.fingerprint.size(), 40u);
    server.serve(lookup_path(key.fingerprint), key_reply(key.armored()));
    const fs::path tmpdir = pair->system.root() / "tmp";
    fs::create_directory(tmpdir);

    const auto preflight = run_in(pair->system, tmpdir, {"preflight-trust-key", key.fingerprint});
    ASSERT_EQ(preflight.exit_code, 0) << preflight.out << preflight.err;
    const auto document = fixture::parse_object(preflight.out);
    // The creation time is taken from the reply, as the test does not know it beforehand. The plan
    // is the SHA-256 of the key's binary export, although the server sends the armored form.
    EXPECT_EQ(preflight.out, json::to_json(TrustKeyPreflightResponse{
                                 .fingerprint = key.fingerprint,
                                 .uid = "Third Party <repo@example.org>",
                                 .created = std::string(document.at("created").as_string()),
                                 .expires = std::nullopt,
                                 .revoked = false,
                                 .plan = sha256_text(key.exported()).value()}) +
                                 "\n");
    // The preflight must show the key without adding it to the system's keyring.
    EXPECT_EQ(keyring_state(pair->system, key.fingerprint).substr(0, 7), "absent\n");
    EXPECT_TRUE(fs::is_empty(tmpdir));
    EXPECT_FALSE(process_mentions(tmpdir.string()));

    // The fingerprint's letters in either case, with "0x" or without.
    std::string lower = key.fingerprint;
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string plan(document.at("plan").as_string());
    const auto trusted = run_in(pair->system, tmpdir, {"trust-key", "0x" + lower, plan});
    ASSERT_EQ(trusted.exit_code, 0) << trusted.out << trusted.err;
    const auto lines = fixture::stream_of(trusted.out);
    EXPECT_EQ(fixture::text_of(fixture::complete_of(lines).at("message")),
              "key " + key.fingerprint +
                  " (Third Party <repo@example.org>) received and signed locally");
    EXPECT_TRUE(fs::is_empty(tmpdir));
    EXPECT_FALSE(process_mentions(tmpdir.string()));

    // The key has to be received before it can be signed.
    pacman_key(pair->twin, {"--recv-keys", key.fingerprint});
    pacman_key(pair->twin, {"--lsign-key", key.fingerprint});
    const auto ours = keyring_state(pair->system, key.fingerprint);
    // Checked apart from the comparison below, which would also hold if the key were absent from
    // both keyrings.
    EXPECT_NE(ours.find("[  full  ] Third Party <repo@example.org>"), std::string::npos) << ours;
    EXPECT_EQ(ours, keyring_state(pair->twin, key.fingerprint));
}

// Each refused request must leave the keyring files byte for byte as they were and the temporary
// directory empty.
TEST(TrustKey, BadInputAndAChangedKeyTrustNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "pacman-key changes a keyring only for root";
    fixture::HttpServer server;
    const auto pair = keyring_pair(server);
    const auto key =
        make_key(pair->system.root() / "third-party", "Third Party <repo@example.org>");
    const auto other = make_key(pair->system.root() / "other-party", "Other <other@example.org>");
    const std::string missing(40, 'A');
    const std::string wrong(40, 'B');
    server.serve(lookup_path(key.fingerprint), key_reply(key.armored()));
    // A server that answers a fingerprint with another key.
    server.serve(lookup_path(wrong), key_reply(other.armored()));
    // Computed before the user id is added further down, so it matches the key as first served and
    // is out of date later.
    const auto plan = sha256_text(key.exported()).value();
    const fs::path tmpdir = pair->system.root() / "tmp";
    fs::create_directory(tmpdir);
    const auto before = keyring_bytes(pair->system);

    struct Case {
        std::vector<std::string> operands;
        int exit_code;
        std::string message; // empty: only its beginning is known
    };
    const auto invalid = [](const std::string& text) {
        return "invalid fingerprint '" + text +
               "': a key's full fingerprint is 40 hexadecimal digits";
    };
    // The last 16 and the last 8 of the 40 digits are the key's long and short ids. Both name the
    // key to gpg but are refused here, as ids can collide.
    const std::string long_id = key.fingerprint.substr(24);
    const std::string short_id = key.fingerprint.substr(32);
    // 13 characters and 27 more make 40, so the length is right and only the check for hexadecimal
    // digits can refuse it before it reaches gpg as an option.
    const std::string option = "--keyserver=x" + std::string(27, 'A');
    const std::string no_data =
        ": gpg exited with status 2: gpg: keyserver receive failed: No data";
    // Exit code 2 marks operands refused for their form, 1 a request that was tried and failed.
    // The plan of 64 zeros has a valid form, so it gets as far as the comparison with the received
    // key.
    const Case cases[] = {
        {{"trust-key"}, 2, "missing operand: fingerprint"},
        {{"preflight-trust-key", long_id}, 2, invalid(long_id)},
        {{"trust-key", short_id}, 2, invalid(short_id)},
        {{"trust-key", option}, 2, invalid(option)},
        {{"trust-key", key.fingerprint, "xyz"}, 2, "invalid plan: not 64 hexadecimal digits"},
        {{"preflight-trust-key", missing}, 1, "receiving key " + missing + no_data},
        {{"trust-key", missing}, 1, "trusting the key: receiving key " + missing + no_data},
        {{"trust-key", wrong}, 1, ""},
        {{"trust-key", key.fingerprint, std::string(64, '0')},
         1,
         "trusting the key: the key changed since its preflight"},
    };
    for (const auto& test : cases) {
        const auto run = run_in(pair->system, tmpdir, test.operands);
        EXPECT_EQ(run.exit_code, test.exit_code) << run.out << run.err;
        // Once trust-key has started its work, it reports failure in the stream's complete event.
        // Refused operands and a failed preflight give a single error document instead.
        if (test.exit_code == 1 && test.operands[0] == "trust-key") {
            const auto message =
                fixture::text_of(fixture::complete_of(fixture::stream_of(run.out)).at("message"));
            if (test.message.empty()) {
                EXPECT_TRUE(message.starts_with("trusting the key: receiving key " + wrong))
                    << message;
            } else {
                EXPECT_EQ(message, test.message);
            }
        } else {
            EXPECT_EQ(run.out, json::to_json(ErrorResponse{test.message}) + "\n");
        }
        EXPECT_EQ(keyring_bytes(pair->system), before) << test.message;
        EXPECT_TRUE(fs::is_empty(tmpdir)) << test.message;
    }

    // The key server's key changed after the preflight (a user id was added): the plan is stale.
    const auto added = gpg(key.home, {"--passphrase", "", "--quick-add-uid", key.fingerprint,
                                      "Third Party <new@example.org>"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    end_daemons(key.home);
    // The server now hands out the key with both user ids, under the same fingerprint. Only the
    // plan can tell it from the key shown before.
    server.serve(lookup_path(key.fingerprint), key_reply(key.armored()));
    const auto stale = run_in(pair->system, tmpdir, {"trust-key", key.fingerprint, plan});
    EXPECT_EQ(stale.exit_code, 1);
    EXPECT_EQ(fixture::text_of(fixture::complete_of(fixture::stream_of(stale.out)).at("message")),
              "trusting the key: the key changed since its preflight");
    EXPECT_EQ(keyring_bytes(pair->system), before);
    EXPECT_FALSE(process_mentions(tmpdir.string()));
}

} // namespace
} // namespace larkspur
