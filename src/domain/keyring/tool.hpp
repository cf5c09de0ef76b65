#pragma once

// KeyringTool runs pacman-key as a child process and turns what it prints into key records and
// failure values. Every operation is a coroutine on the caller's Boost.Asio executor: the tool
// runs in a process group of its own, its output is read as it arrives, and a time limit or a
// cancelled token ends and reaps the whole group before the operation completes.

#include "core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace larkspur {

// A one-way flag shared by any number of copies. Any copy may cancel it (twice is the same as
// once); every copy sees the cancelled state. cancel() and cancelled() are safe from any thread.
class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool cancelled() const;

    // Calls `listener` once when the token is cancelled (at once when it already is), on the
    // thread that cancels it, until the returned subscription is destroyed.
    class Subscription;
    [[nodiscard]] Subscription on_cancel(std::function<void()> listener) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

class CancellationToken::Subscription {
public:
    Subscription(std::shared_ptr<State> state, std::uint64_t id);
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

private:
    std::shared_ptr<State> m_state;
    std::uint64_t m_id = 0;
};

struct CalendarDate {
    int year = 0;
    unsigned month = 0; // 1 to 12
    unsigned day = 0;   // 1 to 31
    bool operator==(const CalendarDate&) const = default;
};

// The validity gpg shows for a key, in gpg's own order.
enum class ValidityLevel { unknown, undefined, never, marginal, full, ultimate, expired, revoked };

struct KeyType {
    std::string algorithm; // "rsa", "dsa", "ed25519"
    std::uint32_t bits = 0;
    bool operator==(const KeyType&) const = default;
};

// One key of the listing: the primary key with its first shown user id.
struct ListedKey {
    std::string fingerprint;
    std::string uid;
    std::optional<CalendarDate> created;
    std::optional<CalendarDate> expires;
    ValidityLevel validity = ValidityLevel::unknown;
    KeyType key_type;
    bool operator==(const ListedKey&) const = default;
};

// Reads gpg's human-readable key listing (what `pacman-key --list-keys` prints in the C locale).
// A key is taken only when its `pub` line is followed by a fingerprint line; subkeys, the keyring
// header and lines of unknown kinds are skipped. Dates that are not valid calendar dates are left
// absent. User ids are kept byte for byte; the JSON writer makes invalid UTF-8 safe.
std::vector<ListedKey> parse_key_listing(std::string_view listing);

namespace keyring_failure {

// pacman-key could not be started, or waiting for it failed.
struct StartFailed {
    std::string program;
    std::error_code error;
};
struct ExitStatus {
    std::int32_t status = 0; // the exit status, or 128 + the signal that ended it
    std::string stderr_text;
};
struct InvalidKeyId {
    std::string key_id;
    std::string reason;
};
struct InvalidKeyringName {
    std::string name;
    std::string reason;
};
struct KeyNotFound {
    std::string key_id;
};
struct NotInitialised {};
struct PermissionDenied {};
struct TimedOut {
    std::uint64_t limit_seconds = 0;
};
struct Cancelled {};
struct StderrUnavailable {};

} // namespace keyring_failure

using KeyringFailure =
    std::variant<keyring_failure::StartFailed, keyring_failure::ExitStatus,
                 keyring_failure::InvalidKeyId, keyring_failure::InvalidKeyringName,
                 keyring_failure::KeyNotFound, keyring_failure::NotInitialised,
                 keyring_failure::PermissionDenied, keyring_failure::TimedOut,
                 keyring_failure::Cancelled, keyring_failure::StderrUnavailable>;

std::string failure_message(const KeyringFailure& failure);
Error to_error(const KeyringFailure& failure);

template <class T = void> using KeyringResult = std::expected<T, KeyringFailure>;

// Which stream a line of the tool's output came from.
enum class OutputStream { out, err };

// Called once per line of the tool's output, as the line arrives (without its line feed).
using ProgressCallback = std::function<void(OutputStream, std::string_view line)>;

struct KeyringToolConfig {
    std::filesystem::path program; // must be absolute: the tool is never searched on PATH
    std::string pacman_conf;       // passed as --config
    std::string gpg_dir;           // passed as --gpgdir (pacman.conf's GPGDir)
};

// Key ids: 8, 16 or 40 hex digits (a long id or fingerprint), with or without "0x".
Result<> check_key_id(std::string_view key_id);
// Keyring names: what pacman-key finds as <name>.gpg in its keyring directory, so letters,
// digits, '-', '_' and '.', not starting with '-' or '.'.
Result<> check_keyring_name(std::string_view name);

class KeyringTool {
public:
    KeyringTool(boost::asio::any_io_executor executor, KeyringToolConfig config);

    // `pacman-key --list-keys`: the keys in the order pacman-key lists them.
    boost::asio::awaitable<KeyringResult<std::vector<ListedKey>>> list_keys();

    // `pacman-key --init`, then `pacman-key --populate [keyrings...]` (all of the distribution's
    // keyrings when none are named).
    boost::asio::awaitable<KeyringResult<>> init_keyring(CancellationToken token,
                                                         ProgressCallback progress,
                                                         std::vector<std::string> keyrings = {});

    // `pacman-key --refresh-keys [key_ids...]` (every key when none are named). Outlasting
    // `limit` ends it with TimedOut.
    boost::asio::awaitable<KeyringResult<>> refresh_keys(ProgressCallback progress,
                                                         std::optional<std::chrono::seconds> limit,
                                                         CancellationToken token,
                                                         std::vector<std::string> key_ids = {});

private:
    struct RunOptions;
    struct Captured;
    // Takes its operands by reference (the callers are coroutines that await it at once, so
    // they outlive it): g++ 12 destroys temporaries made inside a co_await expression twice.
    boost::asio::awaitable<KeyringResult<Captured>> run(const std::vector<std::string>& operation,
                                                        const RunOptions& options);

    boost::asio::any_io_executor m_executor;
    KeyringToolConfig m_config;
};

} // namespace larkspur
