/*
 * Fetches one OpenPGP key with gpg into a temporary home and returns it with its details, its
 * exported bytes and their digest; the keyring's own directory is only read. receive_key makes the
 * home, copies the key server settings into it, awaits fetch_into and then shuts down the home's
 * daemons whether or not that succeeded. fetch_into runs gpg three times in a fixed order,
 * receive, list and export, and checks the parsed listing before it exports anything. Each child
 * process goes through run_tool, which turns a failed run into an error with a readable message.
 */
#include "domain/keyring/received_key.hpp"

#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>

// POSIX leaves the declaration of this variable to the program; gpg_environment walks it.
extern char** environ;

namespace larkspur {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Result<std::string> full_fingerprint(std::string_view text)
{
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X"))
        digits.remove_prefix(2);
    if (digits.size() != 40 || !is_hex(digits))
        return fail_usage("invalid fingerprint '" + std::string(text) +
                          "': a key's full fingerprint is 40 hexadecimal digits");
    // The uppercase form matters later: fetch_into compares the fingerprint byte for byte with
    // gpg's listing, which prints uppercase digits. The lambda takes unsigned char because
    // std::toupper is undefined for a negative char.
    std::string out(digits);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

namespace {

// GnuPG, where Arch Linux installs it (pacman-key's own gpg): never looked up on PATH.
const fs::path k_gpg = "/usr/bin/gpg";
const fs::path k_gpgconf = "/usr/bin/gpgconf";

constexpr std::size_t k_stderr_keep = std::size_t{64} * 1024;
constexpr std::size_t k_max_config_bytes = std::size_t{1024} * 1024;

// Builds the child's environment from this process's own. LC_ALL and LANGUAGE are dropped so that
// the single LC_ALL added at the end decides the language of gpg's messages, and GNUPGHOME is
// dropped so that only --homedir names the home. Everything else, such as proxy variables, is
// passed on.
std::vector<std::string> gpg_environment()
{
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("LC_ALL=") || text.starts_with("LANGUAGE=") ||
            text.starts_with("GNUPGHOME="))
            continue;
        out.emplace_back(text);
    }
    out.emplace_back("LC_ALL=C.UTF-8");
    return out;
}

// gpg's colon listing escapes bytes of a user id as \xNN.
std::string unescaped(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        // An escape counts only when two hexadecimal digits follow the "\x": from_chars must stop
        // exactly four characters after the backslash. "\x3a" becomes ':' and the index skips the
        // other three characters; an incomplete escape is copied as it stands.
        if (text[i] == '\\' && i + 3 < text.size() + 0 && text[i + 1] == 'x' &&
            std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16).ptr ==
                text.data() + i + 4) {
            out.push_back(static_cast<char>(value));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Turns a field of seconds since 1970 into a UTC date, so 86400 gives 1970-01-02. An empty field,
// as gpg writes for a key without expiry, or one with trailing characters gives no date.
std::optional<CalendarDate> date_of(std::string_view epoch)
{
    std::int64_t seconds = 0;
    if (epoch.empty() || std::from_chars(epoch.data(), epoch.data() + epoch.size(), seconds).ptr !=
                             epoch.data() + epoch.size())
        return std::nullopt;
    const auto time = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    if (::gmtime_r(&time, &calendar) == nullptr)
        return std::nullopt;
    return CalendarDate{calendar.tm_year + 1900, static_cast<unsigned>(calendar.tm_mon + 1),
                        static_cast<unsigned>(calendar.tm_mday)};
}

// Splits at each colon and keeps empty fields, since a field's position is its meaning. The views
// point into the line, so they last only as long as its text.
std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const auto end = line.find(':', start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    // A short line is padded with empty fields to 12, so callers can index up to field 11 without
    // checking the length.
    fields.resize(std::max<std::size_t>(fields.size(), 12));
    return fields;
}

std::string last_line(std::string_view text)
{
    text = trim(text);
    if (const auto line = text.rfind('\n'); line != std::string_view::npos)
        text.remove_prefix(line + 1);
    return std::string(text);
}

// One invocation of a tool. run_tool takes it by reference across a suspension, so callers keep it
// as a named local in their coroutine frame until the await ends.
struct GpgRun {
    std::vector<std::string> args;
    std::optional<std::chrono::seconds> limit;
    std::optional<CancellationToken> token;
    LineCallback progress;
};

asio::awaitable<Result<std::string>> run_tool(const asio::any_io_executor& executor,
                                              const fs::path& program, const GpgRun& run)
{
    const ChildCommand command{
        .program = program, .args = run.args, .environment = gpg_environment()};
    // Standard output is kept whole because it is the result itself, a listing or the key's
    // packets, and a cut would corrupt it. Standard error only supplies the last line of a failure
    // message, so a bounded part is enough.
    const ChildOptions options{.on_line = run.progress,
                               .limit = run.limit,
                               .token = run.token,
                               .keep_out = std::string::npos,
                               .keep_err = k_stderr_keep};
    ChildResult ran = co_await run_child(executor, command, options);
    if (!ran) {
        const auto& failure = ran.error();
        if (std::holds_alternative<child_failure::TimedOut>(failure))
            co_return fail(program.filename().string() + " did not finish within " +
                           std::to_string(run.limit.value_or(std::chrono::seconds(0)).count()) +
                           " seconds");
        if (std::holds_alternative<child_failure::Cancelled>(failure))
            co_return fail("the keyring operation was cancelled");
        if (const auto* start = std::get_if<child_failure::StartFailed>(&failure))
            co_return fail("cannot run '" + program.string() + "': " + start->error.message());
        co_return fail("cannot capture the standard error of " + program.string());
    }
    // A non-zero status is a failure even when there was output. The tool's last line of standard
    // error is added because it usually says why the run ended.
    if (ran->status != 0) {
        std::string message =
            program.filename().string() + " exited with status " + std::to_string(ran->status);
        if (const auto said = last_line(ran->err); !said.empty())
            message += ": " + said;
        co_return fail(std::move(message));
    }
    co_return std::move(ran->out);
}

// The keyring's configuration files that say how gpg reaches a key server, into the home.
Result<> copy_key_server_config(const fs::path& keyring_dir, const fs::path& home)
{
    // Either file may be absent, and the home then simply goes without it; any other read error
    // stops the operation. O_EXCL makes the open fail if the name already exists in the new home,
    // and mode 0600 keeps the copy private to the user.
    for (const char* name : {"gpg.conf", "dirmngr.conf"}) {
        const fs::path from = keyring_dir / name;
        auto text = read_file(from, k_max_config_bytes);
        if (!text && text.error() == ENOENT)
            continue;
        if (!text)
            return std::unexpected(errno_error("reading '" + from.string() + "'", text.error()));
        const fs::path to = home / name;
        FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.is_open())
            return std::unexpected(errno_error("writing '" + to.string() + "'", errno));
        if (auto written = write_all(out.get(), *text, "writing '" + to.string() + "'"); !written)
            return written;
    }
    return {};
}

// The fingerprint must already have the form full_fingerprint returns, or the comparison with the
// listing fails. The limit applies to each of the three runs, so a limit of 60 seconds allows up
// to 180 here.
asio::awaitable<Result<ReceivedKey>> fetch_into(asio::any_io_executor executor, fs::path home,
                                                std::string fingerprint, std::chrono::seconds limit,
                                                CancellationToken token, LineCallback progress)
{
    const std::vector<std::string> base = {"--homedir", home.string(), "--batch", "--no-tty",
                                           "--no-permission-warning"};
    const auto with = [&](std::initializer_list<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more);
        return args;
    };
    // "--" ends the options, so the fingerprint can only be read as an operand. This is the one
    // run that reports progress, as the later two are local.
    const GpgRun receive{.args = with({"--recv-keys", "--", fingerprint}),
                         .limit = limit,
                         .token = token,
                         .progress = std::move(progress)};
    auto received = co_await run_tool(executor, k_gpg, receive);
    if (!received)
        co_return std::unexpected(std::move(received.error()));
    // No key is named here on purpose: the home started without keys, so the listing shows
    // whatever the server delivered, including a key nobody asked for.
    const GpgRun list{.args = with({"--with-colons", "--fixed-list-mode", "--list-keys"}),
                      .limit = limit,
                      .token = token};
    auto listing = co_await run_tool(executor, k_gpg, list);
    if (!listing)
        co_return std::unexpected(std::move(listing.error()));
    auto keys = parse_colon_listing(*listing);
    if (keys.empty())
        co_return fail("the key server gave no key " + fingerprint);
    // Exactly one primary key with the requested fingerprint is accepted. A pub record without an
    // fpr record has an empty fingerprint and is refused here too.
    if (keys.size() != 1 || keys.front().fingerprint != fingerprint)
        co_return fail("the key server gave another key than " + fingerprint + " (" +
                       keys.front().fingerprint + ")");
    const GpgRun export_run{
        .args = with({"--export", "--", fingerprint}), .limit = limit, .token = token};
    auto exported = co_await run_tool(executor, k_gpg, export_run);
    if (!exported)
        co_return std::unexpected(std::move(exported.error()));
    if (exported->empty())
        co_return fail("gpg exported nothing of " + fingerprint);
    auto digest = sha256_text(*exported);
    if (!digest)
        co_return std::unexpected(std::move(digest.error()));
    // The details come from the listing, the bytes from the export. The digest is taken before the
    // bytes are moved into the result.
    ReceivedKey key = std::move(keys.front());
    key.digest = std::move(*digest);
    key.exported = std::move(*exported);
    co_return key;
}

} // namespace

// Reads the listing as a sequence of records in which each "pub" opens a key and the following
// lines describe it. Field 1 is the validity, 5 and 6 are the creation and expiry times, and 9
// holds the fingerprint or user id. Lines before the first "pub" are skipped.
std::vector<ReceivedKey> parse_colon_listing(std::string_view listing)
{
    std::vector<ReceivedKey> keys;
    bool in_primary = false;
    bool uid_taken = false;
    for (std::size_t start = 0; start < listing.size();) {
        auto end = listing.find('\n', start);
        if (end == std::string_view::npos)
            end = listing.size();
        const auto fields = fields_of(listing.substr(start, end - start));
        start = end + 1;
        if (fields[0] == "pub") {
            keys.push_back({.created = date_of(fields[5]),
                            .expires = date_of(fields[6]),
                            .revoked = fields[1] == "r"});
            in_primary = true;
            uid_taken = false;
        } else if (keys.empty()) {
            continue;
        } else if (fields[0] == "sub") {
            // A subkey has an fpr record of its own; clearing the flag keeps it from being taken
            // for the primary key's fingerprint.
            in_primary = false;
        } else if (fields[0] == "fpr" && in_primary && keys.back().fingerprint.empty()) {
            keys.back().fingerprint = std::string(fields[9]);
        } else if (fields[0] == "uid" && !uid_taken) {
            keys.back().uid = unescaped(fields[9]);
            // A revoked user id does not settle the choice: with a revoked one followed by a valid
            // one, the second overwrites the first and is then kept.
            uid_taken = fields[1] != "r";
        }
    }
    return keys;
}

asio::awaitable<Result<ReceivedKey>> receive_key(asio::any_io_executor executor,
                                                 fs::path keyring_dir, std::string fingerprint,
                                                 std::chrono::seconds limit,
                                                 CancellationToken token, LineCallback progress)
{
    auto dir = PrivateDirectory::create("key");
    if (!dir)
        co_return std::unexpected(std::move(dir.error()));
    if (auto copied = copy_key_server_config(keyring_dir, dir->path()); !copied)
        co_return std::unexpected(std::move(copied.error()));
    auto key =
        co_await fetch_into(executor, dir->path(), fingerprint, limit, token, std::move(progress));
    // gpg leaves dirmngr (and maybe an agent) running on the home: ended on every path, also
    // after a cancellation, before the home goes.
    const std::string home = dir->path().string();
    // The daemons are stopped before their socket directory is removed. These runs carry no token,
    // so a cancelled operation still cleans up, and each has its own limit of 30 seconds. Their
    // results are ignored so that they cannot hide the outcome in key.
    for (const char* step : {"--kill", "--remove-socketdir"}) {
        GpgRun end{.args = {"--homedir", home}, .limit = std::chrono::seconds(30)};
        end.args.emplace_back(step);
        if (std::string_view(step) == "--kill")
            end.args.emplace_back("all");
        (void)co_await run_tool(executor, k_gpgconf, end);
    }
    if (!key)
        co_return std::unexpected(
            std::move(key.error()).with_context("receiving key " + fingerprint));
    co_return key;
}

} // namespace larkspur
