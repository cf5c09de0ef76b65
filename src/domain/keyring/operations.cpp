/*
 * Builds pacman-key command lines, runs them as child processes and turns each outcome into a
 * value or a KeyringFailure. Public operations check ids or keyring names first where they take
 * them, assemble the arguments with operation_of and await run, which adds the configuration
 * options and the fixed environment. A child that could not complete is mapped by
 * keyring_failure_of. A non-zero exit goes through recognised_failure, which looks for known
 * English messages before falling back to the bare status. Only list_keys uses the standard
 * output, handing it to parse_key_listing; failure_message words failures for the user.
 */
#include "domain/keyring/operations.hpp"

#include "core/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace larkspur {

namespace asio = boost::asio;

namespace {

// Inherits from each lambda passed in and brings their call operators into one overload set, so
// std::visit picks the handler by the alternative's type.
template <class... Visitors> struct Overloaded : Visitors... {
    using Visitors::operator()...;
};
template <class... Visitors> Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The tool's complaint, for a message: the last lines of what it wrote to standard error.
std::string stderr_summary(std::string_view text)
{
    text = trim(text);
    constexpr std::size_t k_limit = 1000;
    // Keeps the tail and then drops the line the cut probably split. For 1500 characters the view
    // starts at offset 500; with the next newline 40 characters further on, 959 remain. A tail
    // without a newline is kept whole.
    if (text.size() > k_limit) {
        text = text.substr(text.size() - k_limit);
        if (const auto line = text.find('\n'); line != std::string_view::npos)
            text.remove_prefix(line + 1);
    }
    std::string out(text);
    // Joins the remaining lines so that the summary fits in a one-line message.
    std::ranges::replace(out, '\n', ' ');
    return out;
}

} // namespace

std::string failure_message(const KeyringFailure& failure)
{
    using namespace keyring_failure;
    // There is no catch-all handler, so a new alternative in KeyringFailure does not compile until
    // it gets a message here. All handlers must return the same type, hence the std::string around
    // plain literals.
    return std::visit(
        Overloaded{
            [](const StartFailed& f) {
                std::string message = "cannot run '" + f.program + "': " + f.error.message();
                // The hint is added only for a relative path, where the setting itself is at
                // fault; for an absolute one the system error has to explain the failure.
                if (!std::filesystem::path(f.program).is_absolute())
                    message += " (the pacman_key setting must be an absolute path)";
                return message;
            },
            [](const ExitStatus& f) {
                std::string message = "pacman-key exited with status " + std::to_string(f.status);
                // With nothing on standard error the message ends after the number, as in
                // "pacman-key exited with status 1", with no dangling colon.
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

// Keeps only the message text, so callers that need to tell the failures apart must look at the
// KeyringFailure before converting it.
Error to_error(const KeyringFailure& failure)
{
    return Error::failure(failure_message(failure));
}

Result<> check_key_id(std::string_view key_id)
{
    auto digits = key_id;
    // The prefix is dropped only for the check: "0x1234ABCD" counts as 8 digits and passes, while
    // callers hand the id to the tool as it was given.
    if (digits.starts_with("0x") || digits.starts_with("0X"))
        digits.remove_prefix(2);
    // is_hex refuses empty text, so an empty id and a bare "0x" end here and not at the length
    // check.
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
    // Leaving out '/' keeps a name from reaching into another directory. The lambda takes unsigned
    // char because std::isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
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

// The parent's environment with the locale fixed: the tool's messages are matched in English
// and gpg writes user ids as UTF-8.
std::vector<std::string> tool_environment()
{
    std::vector<std::string> out;
    // The array ends with a null pointer, and environ itself may be null once the environment has
    // been cleared.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Dropping the inherited LC_ALL leaves exactly one entry for it after the append below.
        // LANGUAGE goes too because gettext can use it to choose a translation. LANG and the other
        // LC_ variables may stay, since LC_ALL overrides them.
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
    // The tests run in order and the first match wins, so a permission message takes precedence
    // over any key or keyring named in the same text. The phrases must match the tool's wording
    // exactly; a changed wording falls through to ExitStatus.
    if (err.find("needs to be run as root") != std::string_view::npos ||
        err.find("sufficient permissions to run this command") != std::string_view::npos)
        return keyring_failure::PermissionDenied{};
    if (err.find("sufficient permissions to read the pacman keyring") != std::string_view::npos)
        return keyring_failure::NotInitialised{};
    constexpr std::string_view k_key = "The key identified by ";
    if (const auto at = err.find(k_key); at != std::string_view::npos) {
        const auto id = err.substr(at + k_key.size());
        // The id runs up to the next space, or to the end of the text if there is none. Only the
        // first key reported is kept.
        return keyring_failure::KeyNotFound{std::string(id.substr(0, id.find(' ')))};
    }
    constexpr std::string_view k_keyring = "The keyring file ";
    if (const auto at = err.find(k_keyring); at != std::string_view::npos) {
        auto file = err.substr(at + k_keyring.size());
        // Cuts the path out of the sentence and reduces it to the name the user would type:
        // "/some/dir/foo.gpg does not exist" becomes "foo".
        file = file.substr(0, file.find(" does not exist"));
        auto name = std::filesystem::path(file).filename().string();
        if (name.ends_with(".gpg"))
            name.resize(name.size() - 4);
        return keyring_failure::InvalidKeyringName{name, "no such keyring is installed"};
    }
    return std::nullopt;
}

// The keyring's failure for a child that did not run to its end.
KeyringFailure keyring_failure_of(const ChildFailure& failure, const std::string& program,
                                  std::optional<std::chrono::seconds> limit)
{
    // Each handler spells out KeyringFailure as its return type because std::visit needs a single
    // type, while the handlers build different alternatives.
    return std::visit(Overloaded{
                          [&](const child_failure::StartFailed& f) -> KeyringFailure {
                              return keyring_failure::StartFailed{program, f.error};
                          },
                          [](const child_failure::StderrUnavailable&) -> KeyringFailure {
                              return keyring_failure::StderrUnavailable{};
                          },
                          [&](const child_failure::TimedOut&) -> KeyringFailure {
                              // The child's failure carries no duration here, so the limit the
                              // caller set is reported; 0 stands in when there was none.
                              return keyring_failure::TimedOut{static_cast<std::uint64_t>(
                                  limit.value_or(std::chrono::seconds(0)).count())};
                          },
                          [](const child_failure::Cancelled&) -> KeyringFailure {
                              return keyring_failure::Cancelled{};
                          },
                      },
                      failure);
}

} // namespace

KeyringTool::KeyringTool(asio::any_io_executor executor, KeyringToolConfig config)
    : m_executor(std::move(executor)), m_config(std::move(config))
{
}

// Both parameters are references and the coroutine suspends while the child runs, so the caller
// must keep them alive until the await completes. The operations below do so by holding them as
// named locals in their own frames.
asio::awaitable<KeyringResult<std::string>>
KeyringTool::run(const std::vector<std::string>& operation, const ChildOptions& options)
{
    ChildCommand command{.program = m_config.program, .environment = tool_environment()};
    command.args.reserve(4 + operation.size());
    // These options must come before the operation, whose operands may follow a "--" that ends
    // option parsing.
    command.args.emplace_back("--config");
    command.args.push_back(m_config.pacman_conf);
    command.args.emplace_back("--gpgdir");
    command.args.push_back(m_config.gpg_dir);
    command.args.insert(command.args.end(), operation.begin(), operation.end());

    ChildResult ran = co_await run_child(m_executor, command, options);
    if (!ran)
        co_return std::unexpected(
            keyring_failure_of(ran.error(), m_config.program.string(), options.limit));
    if (ran->status != 0) {
        // The text is only viewed here and the recognised failures copy what they need, so it can
        // still be moved into ExitStatus below when nothing matched.
        if (auto recognised = recognised_failure(ran->err))
            co_return std::unexpected(std::move(*recognised));
        co_return std::unexpected(keyring_failure::ExitStatus{ran->status, std::move(ran->err)});
    }
    // A member of the result is not moved implicitly on return, so without std::move the whole
    // output would be copied.
    co_return std::move(ran->out);
}

namespace {

// `option`, then the operands after "--", so that none of them can be read as an option.
std::vector<std::string> operation_of(std::string option, const std::vector<std::string>& operands)
{
    std::vector<std::string> operation;
    operation.push_back(std::move(option));
    // Without operands the separator is left out: "--populate" stays alone, while the operand
    // "foo" gives "--populate", "--", "foo".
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
    // An empty list passes, which lets callers name nothing to mean everything. Failure must be an
    // aggregate of the operand and the reason, in that order.
    for (const auto& operand : operands)
        if (auto valid = check(operand); !valid)
            return Failure{operand, std::move(valid.error().message)};
    return std::nullopt;
}

} // namespace

asio::awaitable<KeyringResult<std::vector<ListedKey>>>
KeyringTool::list_keys(std::optional<std::chrono::seconds> limit)
{
    const auto operation = operation_of("--list-keys", {});
    // The output is kept without a bound because the parser needs the complete listing; a
    // truncated one would silently lose keys.
    const ChildOptions options{
        .limit = limit, .keep_out = std::string::npos, .keep_err = k_stderr_keep};
    auto run_result = co_await run(operation, options);
    if (!run_result)
        co_return std::unexpected(std::move(run_result.error()));
    co_return parse_key_listing(*run_result);
}

asio::awaitable<KeyringResult<>> KeyringTool::init_keyring(CancellationToken token,
                                                           LineCallback progress,
                                                           std::vector<std::string> keyrings)
{
    // Names are checked before the first command, so a bad one is refused without initialising
    // anything.
    if (auto invalid =
            first_invalid<keyring_failure::InvalidKeyringName>(keyrings, check_keyring_name))
        co_return std::unexpected(std::move(*invalid));
    // The same options serve both commands, so the progress callback and the cancellation token
    // cover the whole sequence.
    const ChildOptions options{
        .on_line = std::move(progress), .token = std::move(token), .keep_err = k_stderr_keep};
    const auto init = operation_of("--init", {});
    auto initialised = co_await run(init, options);
    if (!initialised)
        co_return std::unexpected(std::move(initialised.error()));
    // Reached only after a successful --init. If this second step fails, the first is not undone.
    const auto populate = operation_of("--populate", keyrings);
    auto populated = co_await run(populate, options);
    if (!populated)
        co_return std::unexpected(std::move(populated.error()));
    co_return KeyringResult<>{};
}

asio::awaitable<KeyringResult<>>
KeyringTool::refresh_keys(LineCallback progress, std::optional<std::chrono::seconds> limit,
                          CancellationToken token, std::vector<std::string> key_ids)
{
    // One bad id refuses the whole request before the tool starts, so no part of the list is
    // refreshed.
    if (auto invalid = first_invalid<keyring_failure::InvalidKeyId>(key_ids, check_key_id))
        co_return std::unexpected(std::move(*invalid));
    const ChildOptions options{.on_line = std::move(progress),
                               .limit = limit,
                               .token = std::move(token),
                               .keep_err = k_stderr_keep};
    const auto operation = operation_of("--refresh-keys", key_ids);
    auto refreshed = co_await run(operation, options);
    if (!refreshed)
        co_return std::unexpected(std::move(refreshed.error()));
    co_return KeyringResult<>{};
}

asio::awaitable<KeyringResult<>> KeyringTool::add_keys(std::string file, CancellationToken token,
                                                       LineCallback progress)
{
    const ChildOptions options{
        .on_line = std::move(progress), .token = std::move(token), .keep_err = k_stderr_keep};
    // The file name is not checked here; the "--" from operation_of keeps a name such as
    // "-keys.gpg" from being read as an option.
    const auto operation = operation_of("--add", {file});
    auto added = co_await run(operation, options);
    if (!added)
        co_return std::unexpected(std::move(added.error()));
    co_return KeyringResult<>{};
}

asio::awaitable<KeyringResult<>>
KeyringTool::lsign_key(std::string fingerprint, CancellationToken token, LineCallback progress)
{
    // Goes through the same check as the other ids, so 8 and 16 digit ids pass as well as 40 digit
    // fingerprints. An empty string is one invalid operand, not an empty list, and is refused.
    if (auto invalid = first_invalid<keyring_failure::InvalidKeyId>({fingerprint}, check_key_id))
        co_return std::unexpected(std::move(*invalid));
    const ChildOptions options{
        .on_line = std::move(progress), .token = std::move(token), .keep_err = k_stderr_keep};
    const auto operation = operation_of("--lsign-key", {fingerprint});
    auto signed_key = co_await run(operation, options);
    if (!signed_key)
        co_return std::unexpected(std::move(signed_key.error()));
    co_return KeyringResult<>{};
}

} // namespace larkspur
