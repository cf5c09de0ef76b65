#include "signals.hpp"

#include "alpm/interrupt.hpp"
#include "core/file_io.hpp"
#include "core/json_write.hpp"
#include "protocol/events.hpp"

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace larkspur {

namespace {

// All of `bytes` to `fd`, with the system call alone: what an abandon step does last.
void write_raw(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

void hold_signals()
{
    hold_interrupt_signals();
}

void release_signals()
{
    release_interrupt_signals();
}

Result<> run_guarded(const std::function<Result<>()>& command)
{
    Result<> outcome;
    {
        const SignalGuard guard;
        // The last step of a download abandoned for a signal: the closing line, as main writes it.
        // The downloading thread runs on until it is stopped, so standard output is taken from it
        // first: a line it writes then goes nowhere instead of after the closing one.
        const AbandonStep closing_line([](const Error& error) -> AbandonFinish {
            const int out = ::dup(STDOUT_FILENO);
            const FileDescriptor nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            if (nowhere.is_open())
                ::dup2(nowhere.get(), STDOUT_FILENO);
            return [out,
                    line = event_to_json(
                               events::Complete{.success = false, .message = error.message}) +
                           "\n",
                    text = "larkspur-backend: " + json::printable_line(error.message) + "\n"] {
                write_raw(out, line);
                write_raw(STDERR_FILENO, text);
            };
        });
        release_interrupt_signals();
        outcome = SignalGuard::check();
        if (outcome)
            outcome = command();
        // Before the guard gives the signals their previous action back.
        hold_interrupt_signals();
    }
    return outcome;
}

} // namespace larkspur
