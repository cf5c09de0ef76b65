#pragma once

// A child process run as a coroutine on the caller's Boost.Asio executor. The child gets a
// process group of its own; its output is read as it arrives and handed over line by line; a
// time limit or a cancelled token ends the whole group, and everything the group left behind is
// reaped before the run completes. What the exit status means is the caller's business.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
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

// Which stream a line of the child's output came from.
enum class OutputStream { out, err };

// Called once per line of the child's output, as the line arrives (without its line feed); a
// last line without a line feed comes when its stream ends.
using LineCallback = std::function<void(OutputStream, std::string_view line)>;

struct ChildCommand {
    std::filesystem::path program;        // must be absolute: nothing is searched on PATH
    std::vector<std::string> args;        // after the program's name
    std::vector<std::string> environment; // the child's whole environment, "NAME=value"
};

struct ChildOptions {
    LineCallback on_line;
    std::optional<std::chrono::seconds> limit;
    std::optional<CancellationToken> token;
    // How much of the end of each stream is kept for the result; std::string::npos keeps all.
    std::size_t keep_out = 0;
    std::size_t keep_err = 0;
};

// A child that ran to its end, whatever its status.
struct ChildExit {
    std::int32_t status = 0; // the exit status, or 128 + the signal that ended it
    std::string out;         // the kept end of standard output
    std::string err;         // the kept end of standard error
};

namespace child_failure {

// The child could not be started (a relative program is invalid_argument), or waiting for it
// or reading its standard output failed.
struct StartFailed {
    std::error_code error;
};
// No pipe could be made for its standard error; the child was not started.
struct StderrUnavailable {};
struct TimedOut {};
// The token was cancelled, before the start (nothing ran) or while the child ran.
struct Cancelled {};

} // namespace child_failure

using ChildFailure = std::variant<child_failure::StartFailed, child_failure::StderrUnavailable,
                                  child_failure::TimedOut, child_failure::Cancelled>;

using ChildResult = std::expected<ChildExit, ChildFailure>;

// Runs `command` to its end. The backend is a child subreaper from the first run on, so that
// what the child's group orphans comes back to it to be reaped. Takes its operands by reference
// (callers await it at once, so they outlive it): g++ 12 destroys temporaries made inside a
// co_await expression twice.
boost::asio::awaitable<ChildResult> run_child(const boost::asio::any_io_executor& executor,
                                              const ChildCommand& command,
                                              const ChildOptions& options);

} // namespace larkspur
