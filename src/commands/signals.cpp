#include "signals.hpp"

#include "alpm/interrupt.hpp"
#include "core/file_io.hpp"
#include "core/json_write.hpp"
#include "protocol/events.hpp"

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace larkspur {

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
        // The downloading thread runs on until the process exits, so standard output is taken
        // from it first: a line it writes then goes nowhere instead of after the closing one.
        const AbandonStep closing_line([](const Error& error) {
            const FileDescriptor out(::dup(STDOUT_FILENO));
            const FileDescriptor nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
            if (nowhere.is_open())
                ::dup2(nowhere.get(), STDOUT_FILENO);
            (void)write_all(
                out.get(),
                event_to_json(events::Complete{.success = false, .message = error.message}) + "\n",
                "writing the closing line");
            std::fprintf(stderr, "larkspur-backend: %s\n",
                         json::printable_line(error.message).c_str());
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
