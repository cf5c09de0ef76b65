#include "signals.hpp"

#include "alpm/interrupt.hpp"
#include "core/json_write.hpp"
#include "protocol/events.hpp"

#include <cstdio>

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
        const AbandonStep closing_line([](const Error& error) {
            emit_complete(Outcome::failure, error.message);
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
