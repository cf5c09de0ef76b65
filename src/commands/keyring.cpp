/*
 * Runs pacman-key and gpg for the keyring commands and turns what they report into one JSON
 * document or a stream of `log` lines. The command adapters at the end check their operands, load
 * the settings and call an operation. That operation builds a tool configuration and drives a
 * coroutine on an io_context of its own until it finishes. Operations that change the keyring or
 * receive a key share one cancellation token with a watchdog timer and a signal handler. Failures
 * travel back as `Result` values and gain their context on the way out.
 */
#include "keyring.hpp"

#include "config/pacman_conf.hpp"
#include "core/file_io.hpp"
#include "core/private_dir.hpp"
#include "domain/keyring/received_key.hpp"
#include "protocol/output.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <fcntl.h>

namespace larkspur {

namespace asio = boost::asio;

// std::tm counts years from 1900 and months from 0, so 2011-09-03 is stored as 111, 8 and 3. The
// ten characters and their terminator fit in `text`; were the text too long, strftime would return
// 0 and the result would be empty.
std::string format_key_date(const CalendarDate& date)
{
    std::tm calendar{};
    calendar.tm_year = date.year - 1900;
    calendar.tm_mon = static_cast<int>(date.month) - 1;
    calendar.tm_mday = static_cast<int>(date.day);
    char text[16];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d", &calendar);
    return std::string(text, length);
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// at a level added later. The return after it covers a value outside the enumerators.
std::string_view trust_word(ValidityLevel level)
{
    switch (level) {
    case ValidityLevel::unknown: return "unknown";
    case ValidityLevel::undefined: return "undefined";
    case ValidityLevel::never: return "never";
    case ValidityLevel::marginal: return "marginal";
    case ValidityLevel::full: return "full";
    case ValidityLevel::ultimate: return "ultimate";
    case ValidityLevel::expired: return "expired";
    case ValidityLevel::revoked: return "revoked";
    }
    return "unknown";
}

namespace {

// An absent date stays absent instead of becoming an empty string, which is how a key without an
// expiry ends up with `null` in the JSON.
std::optional<std::string> key_date_text(const std::optional<CalendarDate>& date)
{
    return date ? std::optional(format_key_date(*date)) : std::nullopt;
}

} // namespace

KeyringKey to_keyring_key(const ListedKey& key)
{
    return {.fingerprint = key.fingerprint,
            .uid = key.uid,
            .created = key_date_text(key.created),
            .expires = key_date_text(key.expires),
            .trust = std::string(trust_word(key.validity))};
}

namespace {

// What is cut from either end of a tool's line: blanks and the carriage return of a CRLF line.
// Narrower than the C white space on purpose: a form feed or vertical tab the tool wrote at an
// end is part of what it said, so it stays in the message, and a line of nothing else is logged.
constexpr std::string_view k_line_padding = " \t\r";

} // namespace

// Works in three steps whose order matters: trim, drop one marker, then look for a level. "==>
// WARNING: something odd" loses "==> " first, and only then does "WARNING: " stand at the start
// and give a warning with the message "something odd".
std::optional<events::Log> log_event_of(OutputStream stream, std::string_view line)
{
    const auto first = line.find_first_not_of(k_line_padding);
    if (first == std::string_view::npos)
        return std::nullopt;
    // `first` was found, so the search from the end succeeds too. For "  ab\r" first is 2 and last
    // is 3, which gives a length of 2.
    line = line.substr(first, line.find_last_not_of(k_line_padding) - first + 1);
    // pacman-key marks its own messages with "==> " and the steps below them with "-> ".
    for (const std::string_view marker : {"==> ", "-> "})
        if (line.starts_with(marker)) {
            // Only one marker is taken off; a second one behind it stays in the message.
            line.remove_prefix(marker.size());
            break;
        }
    // The matched prefix is dropped because the level now says the same thing.
    for (const auto& [prefix, level] :
         {std::pair<std::string_view, std::string_view>{"ERROR: ", "error"},
          {"WARNING: ", "warning"}})
        if (line.starts_with(prefix))
            return events::Log{std::string(level), std::string(line.substr(prefix.size()))};
    // This warning keeps its whole text, so the message still shows that it came from gpg.
    if (line.starts_with("gpg: WARNING: "))
        return events::Log{"warning", std::string(line)};
    (void)stream;
    // The level depends on the text alone. A line such as "gpg: key 1234: not changed" stays
    // "info" even when it arrives on standard error.
    return events::Log{"info", std::string(line)};
}

namespace {

// The GnuPG directory comes from the parsed pacman configuration, the two paths straight from the
// settings. A configuration that cannot be read therefore stops the command before a tool is
// started.
Result<KeyringToolConfig> tool_config(const Settings& settings)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    return KeyringToolConfig{.program = settings.pacman_key,
                             .pacman_conf = settings.pacman_conf,
                             .gpg_dir = config->gpg_dir};
}

// Runs `task` on `runtime` until it has finished, and not a moment longer: whatever else is
// still waiting there (the watchdog) is dropped with the runtime.
template <class T> T run_until_done(asio::io_context& runtime, asio::awaitable<T> task)
{
    // The completion handler fills one of these two through a reference. That works because run()
    // returns before either goes out of scope.
    std::optional<T> outcome;
    std::exception_ptr failure;
    asio::co_spawn(runtime, std::move(task), [&](const std::exception_ptr& error, T value) {
        if (error)
            failure = error;
        else
            outcome = std::move(value);
        // Without this, run() would go on waiting for the watchdog's timer, and a command done in
        // a second would last the whole watchdog delay.
        runtime.stop();
    });
    runtime.run();
    // An exception from the coroutine is carried out of the handler and thrown again here, in the
    // caller's own flow.
    if (failure)
        std::rethrow_exception(failure);
    // Reached only when no exception was stored, so the handler has set `outcome`.
    return std::move(*outcome);
}

// Cancels the token once `delay` has passed.
asio::awaitable<void> watchdog(CancellationToken token, std::chrono::seconds delay)
{
    // `token` and `delay` are taken by value and live in the coroutine frame, since the detached
    // coroutine first runs after the call that created it has returned.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // as_tuple hands the error over as a value, so an aborted wait does not throw; it ends the
    // coroutine without touching the token.
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!error)
        token.cancel();
}

// Turns each line of the tool's output into a `log` line as it arrives.
void emit_tool_line(OutputStream stream, std::string_view line)
{
    // A blank line gives no event, so nothing is written for it.
    if (auto event = log_event_of(stream, line))
        emit_event(*event);
}

// The shape both maintenance commands share: a token, a watchdog holding a second handle to
// it, and the operation observing it. SIGINT, SIGTERM and SIGHUP cancel the token as well, so
// that the tool's process group is ended and reaped before the program goes.
template <class Operation>
Result<> run_maintenance(const Settings& settings, std::string_view context, std::string_view done,
                         Operation operation)
{
    // load_settings has checked both waits.
    const std::chrono::seconds delay(settings.keyring_watchdog_seconds);
    // A configuration error leaves here, before the runtime exists and without `context` added to
    // it.
    auto config = tool_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));

    // Declared before the tool and the signal set, and so destroyed after them: both work through
    // this runtime.
    asio::io_context runtime;
    KeyringTool tool(runtime.get_executor(), std::move(*config));
    CancellationToken token;
    // Spawning only queues the watchdog. Its timer starts once run_until_done runs the context,
    // together with the operation.
    asio::co_spawn(runtime, watchdog(token, delay), asio::detached);
    // While the set is registered, these signals no longer take their default action of ending the
    // process at once, which would leave no time to end the tool.
    asio::signal_set signals(runtime, SIGINT, SIGTERM, SIGHUP);
    // An error means that the wait itself was aborted, for example when the set is destroyed, and
    // must not count as a signal.
    signals.async_wait([token](const boost::system::error_code& error, int) {
        if (!error)
            token.cancel();
    });
    // `tool` and `token` are locals of this function and outlive the task, because the call
    // returns only when the task is done.
    const KeyringResult<> outcome = run_until_done(runtime, operation(tool, token));
    if (!outcome)
        return std::unexpected(to_error(outcome.error()).with_context(context));
    // Written on success only; a failure goes back to the caller with its context and no
    // `complete` line from here.
    emit_complete(Outcome::success, std::string(done));
    return {};
}

// The tool gets the token but no time limit of its own, so the watchdog is the bound that this
// command sets on it.
Result<> init_keyring(const Settings& settings)
{
    return run_maintenance(settings, "initialising the keyring",
                           "keyring initialised and the distribution's keys loaded",
                           [](KeyringTool& tool, const CancellationToken& token) {
                               return tool.init_keyring(token, emit_tool_line);
                           });
}

// Two bounds apply here, the refresh limit and the watchdog, and they end differently: the limit
// reports that pacman-key did not finish in time, the watchdog that the operation was cancelled.
Result<> refresh_keyring(const Settings& settings)
{
    const std::chrono::seconds limit(settings.keyring_refresh_timeout_seconds);
    return run_maintenance(settings, "refreshing the keys", "keys refreshed",
                           [limit](KeyringTool& tool, const CancellationToken& token) {
                               return tool.refresh_keys(emit_tool_line, limit, token);
                           });
}

// Runs `operation(executor, tool, config, token)` to its end under the watchdog of the
// maintenance commands, with SIGINT, SIGTERM and SIGHUP cancelling the token too.
template <class Value, class Operation>
Result<Value> run_watched(const Settings& settings, Operation operation)
{
    const std::chrono::seconds delay(settings.keyring_watchdog_seconds);
    auto config = tool_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    asio::io_context runtime;
    const asio::any_io_executor executor = runtime.get_executor();
    // The configuration is copied here, not moved as in run_maintenance, because `operation` still
    // reads it below.
    KeyringTool tool(executor, *config);
    CancellationToken token;
    asio::co_spawn(runtime, watchdog(token, delay), asio::detached);
    asio::signal_set signals(runtime, SIGINT, SIGTERM, SIGHUP);
    signals.async_wait([token](const boost::system::error_code& error, int) {
        if (!error)
            token.cancel();
    });
    // Emits nothing itself: the value goes back to the caller, which decides between a document
    // and a `complete` line.
    return run_until_done(runtime, operation(executor, tool, *config, token));
}

// The digest goes out as `plan`; `trust` later compares the plan it is given with the digest of
// the key it receives then.
TrustKeyPreflightResponse preflight_of(const ReceivedKey& key)
{
    return {.fingerprint = key.fingerprint,
            .uid = key.uid,
            .created = key_date_text(key.created),
            .expires = key_date_text(key.expires),
            .revoked = key.revoked,
            .plan = key.digest};
}

// Parameters are taken by value so that they live in the coroutine frame across the suspension.
// The received key is only described here; nothing is passed to pacman-key.
asio::awaitable<Result<TrustKeyPreflightResponse>>
preflight_trust(asio::any_io_executor executor, std::string gpg_dir, std::string fingerprint,
                std::chrono::seconds limit, CancellationToken token)
{
    auto key = co_await receive_key(executor, gpg_dir, fingerprint, limit, token, {});
    if (!key)
        co_return std::unexpected(std::move(key.error()));
    co_return preflight_of(*key);
}

// The key exported from the private home, written where pacman-key can import it.
Result<> write_key_file(const std::filesystem::path& file, const std::string& exported)
{
    // O_EXCL makes the call fail when the name already exists, even as a symbolic link, so the key
    // is never written into a file someone else made. Mode 0600 keeps it to the owner.
    FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.is_open())
        return std::unexpected(errno_error("writing '" + file.string() + "'", errno));
    return write_all(out.get(), exported, "writing '" + file.string() + "'");
}

// Receives the key again, and only when it is still the confirmed one imports exactly what was
// received into the keyring and signs it locally.
asio::awaitable<Result<std::string>> trust(asio::any_io_executor executor, KeyringTool* tool,
                                           std::string gpg_dir, std::string fingerprint,
                                           std::optional<std::string> confirmed,
                                           std::chrono::seconds limit, CancellationToken token)
{
    auto key = co_await receive_key(executor, gpg_dir, fingerprint, limit, token, {});
    if (!key)
        co_return std::unexpected(std::move(key.error()));
    // Compared before anything reaches the keyring, so a changed key leaves it as it was. Without
    // a confirmed plan the comparison is skipped and the key received now is used.
    if (confirmed && *confirmed != key->digest)
        co_return fail("the key changed since its preflight");
    // A matching plan does not override this: a revoked key is refused even when its digest was
    // confirmed.
    if (key->revoked)
        co_return fail("key " + fingerprint + " is revoked; it is not trusted");
    emit_event(events::Log{.level = "info",
                           .message = "received key " + fingerprint + " (" + key->uid + ")"});
    // The directory object stays in the coroutine frame and is still held while pacman-key reads
    // the file.
    auto dir = PrivateDirectory::create("trust");
    if (!dir)
        co_return std::unexpected(std::move(dir.error()));
    const auto file = dir->path() / "key.gpg";
    if (auto written = write_key_file(file, key->exported); !written)
        co_return std::unexpected(std::move(written.error()));
    auto added = co_await tool->add_keys(file.string(), token, emit_tool_line);
    if (!added)
        co_return std::unexpected(to_error(added.error()).with_context("adding the key"));
    // Signing names the key by its fingerprint alone, so the key has to be in the keyring already;
    // the import must come first.
    auto signed_key = co_await tool->lsign_key(fingerprint, token, emit_tool_line);
    if (!signed_key)
        co_return std::unexpected(
            to_error(signed_key.error()).with_context("signing the key locally"));
    co_return "key " + fingerprint + " (" + key->uid + ") received and signed locally";
}

} // namespace

// Uses a time limit passed to the listing instead of a token and a watchdog, but takes its length
// from the same setting. With 1 second, a hanging tool gives "listing the keyring: pacman-key did
// not finish within 1 seconds".
Result<KeyringStatusResponse> keyring_status(const Settings& settings)
{
    auto config = tool_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    asio::io_context runtime;
    KeyringTool tool(runtime.get_executor(), std::move(*config));
    // A pacman-key or gpg that hangs is a failure too, never an answer that does not come.
    const auto listed = run_until_done(
        runtime, tool.list_keys(std::chrono::seconds(settings.keyring_watchdog_seconds)));
    if (!listed)
        return std::unexpected(to_error(listed.error()).with_context("listing the keyring"));

    // An empty keyring is a success with an empty `keys` array, not an error.
    KeyringStatusResponse response;
    response.keys.reserve(listed->size());
    for (const auto& key : *listed)
        response.keys.push_back(to_keyring_key(key));
    return response;
}

// The whole `Result` goes to write_document, so a failure also reaches standard output as a
// document, with an `error` member.
Result<> run_keyring_status(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(keyring_status(settings)); });
}

Result<> run_keyring_init(const Operands& /*operands*/)
{
    return with_settings(init_keyring);
}

Result<> run_keyring_refresh(const Operands& /*operands*/)
{
    return with_settings(refresh_keyring);
}

Result<TrustKeyPreflightResponse> trust_key_preflight(const Settings& settings,
                                                      const std::string& fingerprint)
{
    // The refresh timeout also bounds the receiving of a single key, here and in trust_key.
    const std::chrono::seconds limit(settings.keyring_refresh_timeout_seconds);
    // Capturing by reference holds because run_watched returns only after the coroutine has ended.
    return run_watched<TrustKeyPreflightResponse>(
        settings, [&](const asio::any_io_executor& executor, KeyringTool&,
                      const KeyringToolConfig& config, const CancellationToken& token) {
            return preflight_trust(executor, config.gpg_dir, fingerprint, limit, token);
        });
}

Result<std::string> trust_key(const Settings& settings, const std::string& fingerprint,
                              const std::optional<std::string>& confirmed)
{
    const std::chrono::seconds limit(settings.keyring_refresh_timeout_seconds);
    auto done = run_watched<std::string>(
        settings, [&](const asio::any_io_executor& executor, KeyringTool& tool,
                      const KeyringToolConfig& config, const CancellationToken& token) {
            // The tool is passed as a pointer into a local of run_watched, which stays alive until
            // the coroutine is done.
            return trust(executor, &tool, config.gpg_dir, fingerprint, confirmed, limit, token);
        });
    // Put in front of every failure, whatever step it came from, so contexts nest: "trusting the
    // key: adding the key: ...".
    if (!done)
        return std::unexpected(std::move(done.error()).with_context("trusting the key"));
    return done;
}

Result<> run_preflight_trust_key(const Operands& operands)
{
    auto text = operands.required_text(2, "fingerprint");
    if (!text)
        return std::unexpected(std::move(text.error()));
    // Checked before the settings are loaded, so a fingerprint that is refused starts no tool.
    const auto fingerprint = full_fingerprint(*text);
    if (!fingerprint)
        return std::unexpected(std::move(fingerprint.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(trust_key_preflight(settings, *fingerprint));
    });
}

Result<> run_trust_key(const Operands& operands)
{
    auto text = operands.required_text(2, "fingerprint");
    if (!text)
        return std::unexpected(std::move(text.error()));
    const auto fingerprint = full_fingerprint(*text);
    if (!fingerprint)
        return std::unexpected(std::move(fingerprint.error()));
    // The plan follows the fingerprint, and an error in it also ends the command before anything
    // is received.
    const auto confirmed = operands.plan(3);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings([&](const Settings& settings) -> Result<> {
        auto done = trust_key(settings, *fingerprint, *confirmed);
        if (!done)
            return std::unexpected(std::move(done.error()));
        // The message built by `trust` becomes the text of the closing line. On failure the error
        // is returned instead, and no success line is written.
        emit_complete(Outcome::success, std::move(*done));
        return {};
    });
}

} // namespace larkspur
