#include "signals.hpp"

#include "alpm/interrupt.hpp"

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
