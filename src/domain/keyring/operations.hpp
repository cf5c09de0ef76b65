#pragma once

// KeyringTool runs pacman-key as a child process (see core/child_process.hpp) and turns what it
// prints into key records and failure values. Every operation is a coroutine on the caller's
// Boost.Asio executor; the tool's output lines go to the caller's callback as they arrive.

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "domain/keyring/listing.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace larkspur {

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

    // `pacman-key --list-keys`: the keys in the order pacman-key lists them. Outlasting `limit`
    // ends it, its children included, with TimedOut.
    boost::asio::awaitable<KeyringResult<std::vector<ListedKey>>>
    list_keys(std::optional<std::chrono::seconds> limit = std::nullopt);

    // `pacman-key --init`, then `pacman-key --populate [keyrings...]` (all of the distribution's
    // keyrings when none are named).
    boost::asio::awaitable<KeyringResult<>> init_keyring(CancellationToken token,
                                                         LineCallback progress,
                                                         std::vector<std::string> keyrings = {});

    // `pacman-key --refresh-keys [key_ids...]` (every key when none are named). Outlasting
    // `limit` ends it with TimedOut.
    boost::asio::awaitable<KeyringResult<>> refresh_keys(LineCallback progress,
                                                         std::optional<std::chrono::seconds> limit,
                                                         CancellationToken token,
                                                         std::vector<std::string> key_ids = {});

    // `pacman-key --add FILE`: imports the keys of the file into the keyring.
    boost::asio::awaitable<KeyringResult<>> add_keys(std::string file, CancellationToken token,
                                                     LineCallback progress);

    // `pacman-key --lsign-key FINGERPRINT`: signs the key with the keyring's master key.
    boost::asio::awaitable<KeyringResult<>>
    lsign_key(std::string fingerprint, CancellationToken token, LineCallback progress);

private:
    // Takes its operands by reference, for the reason run_child does.
    boost::asio::awaitable<KeyringResult<std::string>>
    run(const std::vector<std::string>& operation, const ChildOptions& options);

    boost::asio::any_io_executor m_executor;
    KeyringToolConfig m_config;
};

} // namespace larkspur
