/*
 * Runs pacman-key in a process group of its own and turns its output and exit status into key
 * records or failure values. The public operations check their operands, build an argument list
 * and hand it to run, which launches the tool and then reads both pipes, waits for the exit and
 * watches for a limit or a cancellation, all at once. Whatever ends the tool, its group is killed
 * and reaped before run picks the result; list_keys then parses the captured text. A cancelling
 * thread only posts to the executor, because the stop state shared by these coroutines has no lock
 * and relies on their handlers not overlapping.
 */
#include "domain/keyring/tool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace larkspur {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

// Shared by the token, its copies and its subscriptions, so it lives as long as the last of them.
// The mutex guards the listeners and the id counter; the flag is atomic so that it can be read
// without the lock.
struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    // Starts at 1 because id 0 marks a subscription that has nothing to remove.
    std::uint64_t next_id = 1;
    // Ordered by id, so cancel() calls the listeners in the order they were registered.
    std::map<std::uint64_t, std::function<void()>> listeners;
};

CancellationToken::CancellationToken() : m_state(std::make_shared<State>()) {}

// Since the mutex is held and is not recursive, a listener must not call cancel() or on_cancel()
// on the same token or destroy one of its subscriptions: that would deadlock. Listeners should be
// short, like the one in run, which just posts.
void CancellationToken::cancel() const
{
    // Listeners run under the lock, so that a subscription that goes away waits for its
    // listener to return instead of leaving it running on freed state.
    const std::lock_guard lock(m_state->mutex);
    // The first call wins; later ones find the flag set and run nothing.
    if (m_state->cancelled.exchange(true))
        return;
    for (auto& [id, listener] : m_state->listeners)
        listener();
    // Frees what the listeners captured. A subscription destroyed later finds its id gone, and its
    // erase does nothing.
    m_state->listeners.clear();
}

bool CancellationToken::cancelled() const
{
    return m_state->cancelled.load();
}

// The lock makes the check and the registration one step, so a cancel() on another thread either
// sees the new listener or is seen here; the listener cannot be missed.
CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> listener) const
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->cancelled.load()) {
        // On a token already cancelled the listener runs at once on the calling thread, outside
        // the lock, and the returned id 0 makes the subscription's destructor a no-op.
        lock.unlock();
        listener();
        return Subscription(m_state, 0);
    }
    const std::uint64_t id = m_state->next_id++;
    m_state->listeners.emplace(id, std::move(listener));
    return Subscription(m_state, id);
}

CancellationToken::Subscription::Subscription(std::shared_ptr<State> state, std::uint64_t id)
    : m_state(std::move(state)), m_id(id)
{
}

// Leaves the source with a null state and id 0, so only the new owner removes the listener.
CancellationToken::Subscription::Subscription(Subscription&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(std::exchange(other.m_id, 0))
{
}

// Taking the mutex waits for a cancel() in progress, so once this returns the listener is neither
// running nor able to start.
CancellationToken::Subscription::~Subscription()
{
    if (m_state == nullptr || m_id == 0)
        return;
    const std::lock_guard lock(m_state->mutex);
    m_state->listeners.erase(m_id);
}

namespace {

// Returns a view into the caller's text, which must outlive it; text of nothing but blanks gives
// an empty view.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// all_of is true for an empty range, hence the separate test for emptiness. The lambda takes
// unsigned char because isxdigit is undefined for negative values.
bool is_hex(std::string_view text)
{
    return !text.empty() &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool is_digits(std::string_view text)
{
    return !text.empty() &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// v3 keys have 32 hex digits, v4 keys 40, v5 keys 64.
bool is_fingerprint(std::string_view text)
{
    return (text.size() == 32 || text.size() == 40 || text.size() == 64) && is_hex(text);
}

// Accepts exactly YYYY-MM-DD. The length is tested first, so the indexing that follows stays in
// range, and the digit tests mean that stoi cannot throw. A date missing from the calendar, such
// as 2023-02-30, fails date.ok() and gives nullopt.
std::optional<CalendarDate> parse_date(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !is_digits(text.substr(0, 4)) ||
        !is_digits(text.substr(5, 2)) || !is_digits(text.substr(8, 2)))
        return std::nullopt;
    const int year = std::stoi(std::string(text.substr(0, 4)));
    const auto month = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    const auto day = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    // OpenPGP dates count seconds from 1970.
    if (!date.ok() || year < 1970)
        return std::nullopt;
    return CalendarDate{year, month, day};
}

KeyType key_type_of(std::string_view token)
{
    // gpg writes "rsa4096", "dsa1024", "elg2048" for the sized algorithms and the curve name
    // ("ed25519", "nistp256") for the elliptic ones.
    const auto digits = token.find_first_of("0123456789");
    // For "rsa4096" the first digit is at 3, so the name is "rsa" and the size 4096. For "ed25519"
    // the name is "ed", which is not a sized algorithm, so the curve table decides. Capping the
    // size at five digits keeps it within 32 bits.
    const auto name = token.substr(0, digits);
    if (digits != std::string_view::npos && (name == "rsa" || name == "dsa" || name == "elg") &&
        is_digits(token.substr(digits)) && token.size() - digits <= 5)
        return {std::string(name),
                static_cast<std::uint32_t>(std::stoul(std::string(token.substr(digits))))};
    static constexpr std::pair<std::string_view, std::uint32_t> k_curves[] = {
        {"ed25519", 255},         {"cv25519", 255},         {"ed448", 448},
        {"cv448", 448},           {"nistp256", 256},        {"nistp384", 384},
        {"nistp521", 521},        {"brainpoolP256r1", 256}, {"brainpoolP384r1", 384},
        {"brainpoolP512r1", 512}, {"secp256k1", 256},
    };
    for (const auto& [curve, bits] : k_curves)
        if (token == curve)
            return {std::string(curve), bits};
    // An unknown algorithm keeps its whole token as the name, with 0 for a size that could not be
    // told.
    return {std::string(token), 0};
}

// What the `pub` line tells beside the validity: "rsa4096 2011-09-23 [SC] [expires: 2030-01-01]".
// The bracket is "[expires: D]" or "[expired: D]" for an expiry, "[revoked: D]" for a revoked key.
struct PubLine {
    KeyType key_type;
    std::optional<CalendarDate> created;
    std::optional<CalendarDate> expires;
    std::optional<ValidityLevel> status; // expired or revoked, as the bracket says
};

// Takes the line without its leading "pub". For "rsa4096 2011-09-23 [SC] [expires: 2030-01-01]"
// the first word gives rsa with 4096 bits, the second the creation date, and the bracket the
// expiry.
PubLine parse_pub(std::string_view rest)
{
    PubLine pub;
    rest = trim(rest);
    const auto first_end = rest.find(' ');
    const auto first = rest.substr(0, first_end);
    std::string_view after =
        first_end == std::string_view::npos ? "" : trim(rest.substr(first_end));
    // A first word that opens a bracket is neither a key type nor a date, so both stay unset.
    if (!first.empty() && first.front() != '[') {
        // Some lines have no key type and begin with the date, so a date is tried before the word
        // is taken for an algorithm.
        if (auto date = parse_date(first))
            pub.created = date;
        else {
            pub.key_type = key_type_of(first);
            const auto date_end = after.find(' ');
            pub.created = parse_date(after.substr(0, date_end));
        }
    }
    // `unknown` stands for "no status" here: a date still to come says when the key expires but
    // nothing about its validity now.
    static constexpr std::pair<std::string_view, ValidityLevel> k_markers[] = {
        {"[expires: ", ValidityLevel::unknown},
        {"[expired: ", ValidityLevel::expired},
        {"[revoked: ", ValidityLevel::revoked},
    };
    for (const auto& [marker, level] : k_markers) {
        const auto at = rest.find(marker);
        if (at == std::string_view::npos)
            continue;
        // On a truncated line date_text is shorter than ten characters. The next substr then
        // starts at the end of the text and yields "", so the missing bracket is noticed without
        // an exception.
        const auto date_text = rest.substr(at + marker.size(), 10);
        if (rest.substr(at + marker.size() + date_text.size(), 1) != "]")
            continue;
        if (level != ValidityLevel::unknown)
            pub.status = level;
        // The date of a revocation is not an expiry date, so it is left out and only the status is
        // kept.
        if (level != ValidityLevel::revoked)
            pub.expires = parse_date(date_text);
    }
    return pub;
}

// Needs the bare word, so parse_uid trims the padding first. A word that is not in the table
// counts as unknown.
ValidityLevel validity_of(std::string_view word)
{
    static constexpr std::pair<std::string_view, ValidityLevel> k_words[] = {
        {"unknown", ValidityLevel::unknown}, {"undef", ValidityLevel::undefined},
        {"never", ValidityLevel::never},     {"marginal", ValidityLevel::marginal},
        {"full", ValidityLevel::full},       {"ultimate", ValidityLevel::ultimate},
        {"expired", ValidityLevel::expired}, {"revoked", ValidityLevel::revoked},
    };
    for (const auto& [text, level] : k_words)
        if (word == text)
            return level;
    return ValidityLevel::unknown;
}

struct UidLine {
    std::string uid;
    ValidityLevel validity = ValidityLevel::unknown;
};

// "uid           [  full  ] Name <mail>"; without validity (list-options no-show-uid-validity)
// the user id follows the spaces directly. A bracket that never closes is a truncated line.
std::optional<UidLine> parse_uid(std::string_view rest)
{
    // For a line of blanks find_first_not_of returns npos, and substr(npos) would throw; min turns
    // it into the size, which gives an empty view.
    const auto text = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    if (text.empty())
        return std::nullopt;
    if (text.front() != '[')
        return UidLine{std::string(text), ValidityLevel::unknown};
    const auto close = text.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    // One space separates the bracket from the user id; further spaces are kept as part of the id.
    auto uid = text.substr(close + 1);
    if (!uid.empty() && uid.front() == ' ')
        uid.remove_prefix(1);
    if (uid.empty())
        return std::nullopt;
    // In "[  full  ] Name <mail>" the bracket closes at 9, so eight characters from 1 on are "
    // full  ", trimmed to "full".
    return UidLine{std::string(uid), validity_of(trim(text.substr(1, close - 1)))};
}

} // namespace

// Walks the listing line by line with one key in progress. A `pub` line opens a key, the line
// below it must give the fingerprint, the first readable `uid` fills in name and validity, and the
// next `pub` or the end of the text closes it. Keys come out in the order of the listing.
std::vector<ListedKey> parse_key_listing(std::string_view listing)
{
    std::vector<ListedKey> keys;
    std::optional<ListedKey> pending;
    std::optional<ValidityLevel> pending_status;
    bool awaiting_fingerprint = false;
    bool have_uid = false;

    // Stores the key in progress, if it has a fingerprint. Without a user id the only word on
    // validity is the bracket of the `pub` line, so that is used, or unknown if there was none.
    const auto finish = [&] {
        if (pending && !pending->fingerprint.empty()) {
            if (!have_uid)
                pending->validity = pending_status.value_or(ValidityLevel::unknown);
            keys.push_back(std::move(*pending));
        }
        pending.reset();
    };

    while (!listing.empty()) {
        const auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        // A last line without a newline is taken whole, and the view is then emptied, which ends
        // the loop.
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (awaiting_fingerprint) {
            awaiting_fingerprint = false;
            // The fingerprint is the indented line right below `pub`; a key without one is
            // dropped rather than reported under a made-up identity.
            if (!line.empty() && line.front() == ' ' && is_fingerprint(trim(line))) {
                // `pending` is surely set here: awaiting_fingerprint becomes true only right after
                // a key has been opened.
                pending->fingerprint = std::string(trim(line));
                continue;
            }
            // The key is dropped, but the line is not: it goes on to the tests below, so a `pub`
            // directly after another `pub` still opens its own key.
            pending.reset();
        }
        const auto kind_end = line.find_first_of(" \t");
        const auto kind = line.substr(0, kind_end);
        const auto rest = kind_end == std::string_view::npos ? "" : line.substr(kind_end);
        if (kind == "pub") {
            finish();
            const PubLine pub = parse_pub(rest);
            pending =
                ListedKey{.created = pub.created, .expires = pub.expires, .key_type = pub.key_type};
            pending_status = pub.status;
            awaiting_fingerprint = true;
            have_uid = false;
        } else if (kind == "uid" && pending && !have_uid) {
            // have_uid is set only when parsing succeeds, so after a truncated `uid` line the next
            // one gets its chance; after a good one the rest are ignored.
            if (auto uid = parse_uid(rest)) {
                pending->uid = std::move(uid->uid);
                pending->validity = uid->validity;
                have_uid = true;
            }
        }
        // sub, ssb, uat, the keyring's name and its underline, and anything gpg adds later
        // are no keys of their own.
    }
    if (awaiting_fingerprint)
        pending.reset();
    // No further `pub` line comes to close the last key, so it is stored here.
    finish();
    return keys;
}

namespace {

// Joins the lambdas into one visitor. As none of them is generic, a new alternative in
// KeyringFailure does not compile until failure_message handles it.
template <class... Visitors> struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors> Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The tool's complaint, for a message: the last lines of what it wrote to standard error.
std::string stderr_summary(std::string_view text)
{
    text = trim(text);
    constexpr std::size_t k_limit = 1000;
    // Cutting at a byte count may land inside a line, so the broken first line is dropped as well.
    // When the tail is one long line without a newline, it is kept from the cut on.
    if (text.size() > k_limit) {
        text = text.substr(text.size() - k_limit);
        if (const auto line = text.find('\n'); line != std::string_view::npos)
            text.remove_prefix(line + 1);
    }
    std::string out(text);
    std::ranges::replace(out, '\n', ' ');
    return out;
}

} // namespace

// std::visit needs the same return type from every lambda, which is why those with fixed texts
// build a std::string explicitly.
std::string failure_message(const KeyringFailure& failure)
{
    using namespace keyring_failure;
    return std::visit(
        Overloaded{
            [](const StartFailed& f) {
                std::string message = "cannot run '" + f.program + "': " + f.error.message();
                // Matches the refusal in run, where a relative path gives invalid_argument; that
                // error's own text would not tell the user what to change.
                if (!std::filesystem::path(f.program).is_absolute())
                    message += " (the pacman_key setting must be an absolute path)";
                return message;
            },
            [](const ExitStatus& f) {
                std::string message = "pacman-key exited with status " + std::to_string(f.status);
                // A tool that failed without writing to standard error gets a message that ends
                // after the status, with no dangling colon.
                if (const auto summary = stderr_summary(f.stderr_text); !summary.empty())
                    message += ": " + summary;
                return message;
            },
            [](const InvalidKeyId& f) { return "invalid key id '" + f.key_id + "': " + f.reason; },
            [](const InvalidKeyringName& f) {
                return "invalid keyring name '" + f.name + "': " + f.reason;
            },
            [](const KeyNotFound& f) { return "key " + f.key_id + " is not in the keyring"; },
            [](const NotInitialised&) {
                return std::string("the keyring is not initialised (run keyring-init)");
            },
            [](const PermissionDenied&) {
                return std::string("permission denied: pacman-key needs root for this operation");
            },
            [](const TimedOut& f) {
                return "pacman-key did not finish within " + std::to_string(f.limit_seconds) +
                       " seconds";
            },
            [](const Cancelled&) { return std::string("the keyring operation was cancelled"); },
            [](const StderrUnavailable&) {
                return std::string("cannot capture the standard error of pacman-key");
            },
        },
        failure);
}

Error to_error(const KeyringFailure& failure)
{
    return Error::failure(failure_message(failure));
}

Result<> check_key_id(std::string_view key_id)
{
    auto digits = key_id;
    // The prefix is removed from this local view only, so the operand later reaches the tool as
    // the caller wrote it.
    if (digits.starts_with("0x") || digits.starts_with("0X"))
        digits.remove_prefix(2);
    // Also catches "" and a bare "0x", because is_hex refuses empty text. "DEADBEE" passes here
    // and fails on its length of 7.
    if (!is_hex(digits))
        return fail("a key id is made of hexadecimal digits");
    if (digits.size() != 8 && digits.size() != 16 && digits.size() != 40)
        return fail("a key id has 8, 16 or 40 hexadecimal digits");
    return {};
}

Result<> check_keyring_name(std::string_view name)
{
    if (name.empty())
        return fail("the name is empty");
    if (name.front() == '-' || name.front() == '.')
        return fail("a keyring name does not start with '-' or '.'");
    // Leaving out '/' keeps a name from pointing outside the keyring directory.
    if (!std::ranges::all_of(name, [](unsigned char c) {
            return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
        }))
        return fail("a keyring name is made of letters, digits, '-', '_' and '.'");
    return {};
}

namespace {

// At most this much of the tool's standard error is kept for the failure (the end of it, where
// the reason is).
constexpr std::size_t k_stderr_keep = std::size_t{64} * 1024;
// How long the tool's process group gets to end after SIGTERM before it gets SIGKILL.
constexpr auto k_term_grace = std::chrono::seconds(2);

// Puts the tool into a process group of its own in the child, before exec, so that ending the
// group reaches whatever the tool started (gpg, a hung dirmngr request) and nothing else.
struct OwnProcessGroup {
    template <class Launcher>
    bp::error_code on_exec_setup(Launcher&, const bp::filesystem::path&, const char* const*&)
    {
        // Runs between fork and exec, where little more than plain system calls is allowed. With
        // 0, 0 the child leads a group whose id is its own pid, which is why run can use
        // child.id() as the group. An error returned here makes the launch fail.
        if (::setpgid(0, 0) != 0)
            return {errno, bp::system_category()};
        return {};
    }
};

// The parent's environment with the locale fixed: the tool's messages are matched in English
// and gpg writes user ids as UTF-8.
std::vector<std::string> tool_environment()
{
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Both are dropped, not just overridden: a second LC_ALL entry would be ambiguous, and
        // gettext may prefer LANGUAGE to the locale.
        if (text.starts_with("LC_ALL=") || text.starts_with("LANGUAGE="))
            continue;
        out.emplace_back(text);
    }
    out.emplace_back("LC_ALL=C.UTF-8");
    return out;
}

// What the tool's standard error says, when it is one of the failures pacman-key reports
// with a message of its own.
std::optional<KeyringFailure> recognised_failure(std::string_view err)
{
    if (err.find("needs to be run as root") != std::string_view::npos ||
        err.find("sufficient permissions to run this command") != std::string_view::npos)
        return keyring_failure::PermissionDenied{};
    if (err.find("sufficient permissions to read the pacman keyring") != std::string_view::npos)
        return keyring_failure::NotInitialised{};
    constexpr std::string_view k_key = "The key identified by ";
    if (const auto at = err.find(k_key); at != std::string_view::npos) {
        const auto id = err.substr(at + k_key.size());
        // The id is the word after the fragment. If no space follows, find gives npos and the rest
        // of the text is taken.
        return keyring_failure::KeyNotFound{std::string(id.substr(0, id.find(' ')))};
    }
    constexpr std::string_view k_keyring = "The keyring file ";
    if (const auto at = err.find(k_keyring); at != std::string_view::npos) {
        auto file = err.substr(at + k_keyring.size());
        // "/usr/share/keyrings/no-such-keyring.gpg does not exist" is cut down to the path, then
        // to its file name, then to "no-such-keyring", the name the caller passed.
        file = file.substr(0, file.find(" does not exist"));
        auto name = std::filesystem::path(file).filename().string();
        if (name.ends_with(".gpg"))
            name.resize(name.size() - 4);
        return keyring_failure::InvalidKeyringName{name, "no such keyring is installed"};
    }
    return std::nullopt;
}

// Reads one of the tool's pipes to its end, handing over each complete line as it arrives.
asio::awaitable<void> read_lines(asio::readable_pipe& pipe, OutputStream stream,
                                 const ProgressCallback& progress, std::string& keep,
                                 std::size_t keep_limit, bp::error_code& error)
{
    // Takes its arguments by reference, so they must live until the coroutine ends; run awaits it
    // with them as locals. A read error goes into `error` instead of being thrown, so the other
    // coroutines run to their end.
    std::vector<char> buffer(8192);
    std::string partial;
    for (;;) {
        auto [ec, count] = co_await pipe.async_read_some(asio::buffer(buffer),
                                                         asio::as_tuple(asio::use_awaitable));
        const std::string_view chunk(buffer.data(), count);
        keep.append(chunk);
        // Keeps the end of the stream. With a limit of 65536, a full buffer plus a chunk of 8192
        // loses its first 8192 bytes. A limit of 0 keeps nothing, and npos keeps everything.
        if (keep.size() > keep_limit)
            keep.erase(0, keep.size() - keep_limit);
        partial.append(chunk);
        std::size_t start = 0;
        // A chunk may end inside a line: "one\ntw" hands over "one" and leaves "tw" for the next
        // read to complete. The views passed on are valid only during the callback, as `partial`
        // changes afterwards.
        for (auto end = partial.find('\n'); end != std::string::npos;
             end = partial.find('\n', start)) {
            if (progress)
                progress(stream, std::string_view(partial).substr(start, end - start));
            start = end + 1;
        }
        partial.erase(0, start);
        // Looked at after the chunk has been handled, so bytes that came with the error are not
        // lost. End of file is the normal end and leaves `error` unset.
        if (ec) {
            if (ec != asio::error::eof)
                error = ec;
            break;
        }
    }
    // The last line may come without a newline; it is handed over here.
    if (!partial.empty() && progress)
        progress(stream, partial);
}

// Waits until no process of group `group` is left, reaping those that became ours. The backend
// is a child subreaper while the tool runs, so that a gpg orphaned by the tool's end is
// reparented to it and reaped here instead of lingering as a zombie.
asio::awaitable<void> reap_group(pid_t group)
{
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Signal 0 delivers nothing and only tells whether the group still has a member, zombies
    // included. The deadline of five seconds keeps a process that cannot be reaped from holding
    // the operation for good.
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        // A negative pid limits the wait to this group, so other children of the process keep
        // their exit status for whoever waits for them.
        while (::waitpid(-group, &status, WNOHANG) > 0) {
        }
        if (::kill(-group, 0) != 0)
            break;
        // The coroutine sleeps on a timer between rounds, so the executor stays free for other
        // work.
        pause.expires_after(std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// An exit with 3 gives 3, and death by SIGKILL gives 137. The -1 for anything else is not 0, so
// run treats it as a failure.
std::int32_t exit_status_of(int native)
{
    if (WIFEXITED(native))
        return WEXITSTATUS(native);
    if (WIFSIGNALED(native))
        return 128 + WTERMSIG(native);
    return -1;
}

enum class StopReason { none, timed_out, cancelled };

// What the operation and its watcher share. Held by shared pointer: a cancellation posted from
// the token's listener may still be queued when the operation has ended.
struct StopState {
    explicit StopState(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // Set once: whichever of limit and cancellation comes first stays the reason.
    StopReason reason = StopReason::none;
    bool finished = false;
};

} // namespace

// What differs between operations. An unset limit or token means that this way of stopping does
// not exist, and an empty callback is skipped.
struct KeyringTool::RunOptions {
    ProgressCallback progress;
    std::optional<std::chrono::seconds> limit;
    std::optional<CancellationToken> token;
    bool keep_output = false;
};

struct KeyringTool::Captured {
    // Stays empty unless keep_output was set.
    std::string out;
};

KeyringTool::KeyringTool(asio::any_io_executor executor, KeyringToolConfig config)
    : m_executor(std::move(executor)), m_config(std::move(config))
{
}

// Both parameters are references, so the caller must keep them alive until the coroutine is done;
// the operations below hold them as locals and await at once.
asio::awaitable<KeyringResult<KeyringTool::Captured>>
KeyringTool::run(const std::vector<std::string>& operation, const RunOptions& options)
{
    using namespace asio::experimental::awaitable_operators;
    using Failed = std::unexpected<KeyringFailure>;

    // Nothing has been started yet. For init_keyring this also stops the second step when the
    // cancellation came between the two.
    if (options.token && options.token->cancelled())
        co_return Failed(keyring_failure::Cancelled{});
    const std::string program = m_config.program.string();
    if (!m_config.program.is_absolute())
        co_return Failed(keyring_failure::StartFailed{
            program, std::make_error_code(std::errc::invalid_argument)});

    std::vector<std::string> args;
    args.reserve(4 + operation.size());
    args.emplace_back("--config");
    args.push_back(m_config.pacman_conf);
    args.emplace_back("--gpgdir");
    args.push_back(m_config.gpg_dir);
    args.insert(args.end(), operation.begin(), operation.end());

    asio::readable_pipe out_read(m_executor);
    asio::writable_pipe out_write(m_executor);
    asio::readable_pipe err_read(m_executor);
    asio::writable_pipe err_write(m_executor);
    bp::error_code ec;
    asio::connect_pipe(out_read, out_write, ec);
    if (ec)
        co_return Failed(keyring_failure::StartFailed{program, ec});
    // Connected before the launch: without standard error the reason for a failure could not be
    // told, so the tool is not started at all.
    asio::connect_pipe(err_read, err_write, ec);
    if (ec)
        co_return Failed(keyring_failure::StderrUnavailable{});

    // Orphans of the tool's group come back to us to be reaped (see reap_group).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::vector<std::string> environment = tool_environment();
    bp::posix::default_launcher launcher;
    // Standard input is nullptr, which gives the tool the null device, so it cannot sit waiting
    // for someone to type.
    auto child = launcher(m_executor, ec, bp::filesystem::path(program), args,
                          bp::process_stdio{nullptr, out_write, err_write},
                          bp::process_environment(environment), OwnProcessGroup{});
    // Our copies of the write ends must go. While they are open the pipes have a writer, and
    // read_lines would never see the end of file, even after the tool is gone.
    out_write.close();
    err_write.close();
    if (ec)
        co_return Failed(keyring_failure::StartFailed{program, ec});
    const pid_t group = child.id();
    // Also from this side, so that a kill right after the start cannot miss the group.
    ::setpgid(group, group);

    auto stop = std::make_shared<StopState>(m_executor);
    // Without a limit the timer is set to the end of time, so the watcher has one code path and
    // wakes only when the timer is cancelled.
    stop->timer.expires_at(options.limit ? std::chrono::steady_clock::now() + *options.limit
                                         : asio::steady_timer::time_point::max());
    std::optional<CancellationToken::Subscription> subscription;
    // The listener runs on the cancelling thread under the token's lock. It touches nothing but
    // copies and posts, so the stop state changes only on the executor.
    if (options.token)
        subscription.emplace(options.token->on_cancel([stop, executor = m_executor] {
            asio::post(executor, [stop] {
                // Does nothing once the tool has ended or a timeout has been recorded. Otherwise a
                // late cancellation would replace the reason and cut the grace after SIGTERM
                // short.
                if (stop->finished || stop->reason != StopReason::none)
                    return;
                stop->reason = StopReason::cancelled;
                stop->timer.cancel();
            });
        }));

    std::string out_text;
    std::string err_text;
    int native_status = 0;
    bp::error_code wait_error;

    auto wait_for_exit = [&]() -> asio::awaitable<void> {
        auto [error, code] = co_await child.async_wait(asio::as_tuple(asio::use_awaitable));
        wait_error = error;
        native_status = child.native_exit_code();
        (void)code;
        // What the tool left running in its group would keep the pipes open: end it.
        ::kill(-group, SIGKILL);
        // Set before the timer is cancelled, so that the watcher, once woken, sees that the tool
        // has ended and sends no signal.
        stop->finished = true;
        stop->timer.cancel();
    };
    auto watch = [&]() -> asio::awaitable<void> {
        // The tool may have ended before this coroutine started to wait; the cancel() in
        // wait_for_exit would then have had nothing to wake.
        if (stop->finished)
            co_return;
        auto [error] = co_await stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (stop->finished)
            co_return;
        // A wait without an error means that the limit ran out. An aborted one is a cancellation,
        // whose reason the posted handler has already set.
        if (!error)
            stop->reason = StopReason::timed_out;
        ::kill(-group, SIGTERM);
        stop->timer.expires_after(k_term_grace);
        // Ends early when wait_for_exit cancels the timer, so a tool that obeys SIGTERM does not
        // cost the full two seconds.
        co_await stop->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!stop->finished)
            ::kill(-group, SIGKILL);
    };
    bp::error_code out_error;
    bp::error_code err_error;
    // The four run side by side, and && resumes once all are done. Reading along with waiting is
    // needed: a tool that filled a pipe nobody reads would block and never exit.
    co_await (read_lines(out_read, OutputStream::out, options.progress, out_text,
                         options.keep_output ? std::string::npos : 0, out_error) &&
              read_lines(err_read, OutputStream::err, options.progress, err_text, k_stderr_keep,
                         err_error) &&
              wait_for_exit() && watch());
    co_await reap_group(group);
    subscription.reset();

    // The reason for stopping comes before the status. A tool ended by our SIGTERM would otherwise
    // be reported as an exit with 128 + 15 = 143.
    if (stop->reason == StopReason::cancelled)
        co_return Failed(keyring_failure::Cancelled{});
    if (stop->reason == StopReason::timed_out)
        co_return Failed(keyring_failure::TimedOut{
            static_cast<std::uint64_t>(options.limit.value_or(std::chrono::seconds(0)).count())});
    if (wait_error)
        co_return Failed(keyring_failure::StartFailed{program, wait_error});
    if (err_error)
        co_return Failed(keyring_failure::StderrUnavailable{});
    if (out_error)
        co_return Failed(keyring_failure::StartFailed{program, out_error});
    const std::int32_t status = exit_status_of(native_status);
    if (status != 0) {
        // Reached only for a status other than 0, so a warning with similar words from a run that
        // succeeded does no harm.
        if (auto recognised = recognised_failure(err_text))
            co_return Failed(std::move(*recognised));
        co_return Failed(keyring_failure::ExitStatus{status, std::move(err_text)});
    }
    co_return Captured{std::move(out_text)};
}

namespace {

// `option`, then the operands after "--", so that none of them can be read as an option.
std::vector<std::string> operation_of(std::string option, const std::vector<std::string>& operands)
{
    std::vector<std::string> operation;
    operation.push_back(std::move(option));
    // Without operands the "--" is left out too: {"--populate"} alone, but {"--refresh-keys",
    // "--", "0xDEADBEEF"} with one key id.
    if (!operands.empty()) {
        operation.emplace_back("--");
        operation.insert(operation.end(), operands.begin(), operands.end());
    }
    return operation;
}

// The failure for the first operand that `check` refuses.
template <class Failure>
std::optional<KeyringFailure> first_invalid(const std::vector<std::string>& operands,
                                            Result<> (*check)(std::string_view))
{
    // Stops at the first refusal and uses the check's message as the reason; nullopt means that
    // all operands passed, or that there were none.
    for (const auto& operand : operands)
        if (auto valid = check(operand); !valid)
            return Failure{operand, std::move(valid.error().message)};
    return std::nullopt;
}

} // namespace

asio::awaitable<KeyringResult<std::vector<ListedKey>>> KeyringTool::list_keys()
{
    // A named local, because run keeps a reference to it while it is suspended.
    const auto operation = operation_of("--list-keys", {});
    // The parser needs the whole output. With no limit and no token set, the call lasts until the
    // tool exits by itself.
    const RunOptions options{.keep_output = true};
    auto run_result = co_await run(operation, options);
    if (!run_result)
        co_return std::unexpected(std::move(run_result.error()));
    co_return parse_key_listing(run_result->out);
}

asio::awaitable<KeyringResult<>> KeyringTool::init_keyring(CancellationToken token,
                                                           ProgressCallback progress,
                                                           std::vector<std::string> keyrings)
{
    // Checked before --init, so a mistyped name changes nothing in the keyring.
    if (auto invalid =
            first_invalid<keyring_failure::InvalidKeyringName>(keyrings, check_keyring_name))
        co_return std::unexpected(std::move(*invalid));
    // Both steps use the same options, so one token can stop either of them and one callback gets
    // the output of both.
    const RunOptions options{.progress = std::move(progress), .token = std::move(token)};
    const auto init = operation_of("--init", {});
    auto initialised = co_await run(init, options);
    if (!initialised)
        co_return std::unexpected(std::move(initialised.error()));
    // Reached only when --init succeeded; a failure of this second step does not undo the first.
    const auto populate = operation_of("--populate", keyrings);
    auto populated = co_await run(populate, options);
    if (!populated)
        co_return std::unexpected(std::move(populated.error()));
    co_return KeyringResult<>{};
}

asio::awaitable<KeyringResult<>>
KeyringTool::refresh_keys(ProgressCallback progress, std::optional<std::chrono::seconds> limit,
                          CancellationToken token, std::vector<std::string> key_ids)
{
    // One bad id refuses the whole call, so the tool is not run for the good ones either.
    if (auto invalid = first_invalid<keyring_failure::InvalidKeyId>(key_ids, check_key_id))
        co_return std::unexpected(std::move(*invalid));
    // The limit covers the single run of the tool, counted from just after its launch.
    const RunOptions options{
        .progress = std::move(progress), .limit = limit, .token = std::move(token)};
    const auto operation = operation_of("--refresh-keys", key_ids);
    auto refreshed = co_await run(operation, options);
    if (!refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
    co_return KeyringResult<>{};
}

} // namespace larkspur
