#pragma once

// How a signal interrupts a changing command: the guard that catches SIGINT, SIGTERM and SIGHUP,
// and the committing state in which it is passed on to libalpm.

#include "core/error.hpp"

#include <alpm.h>

#include <csignal>
#include <optional>
#include <type_traits>

namespace larkspur {

// While one lives, SIGINT, SIGTERM and SIGHUP do not end the process: the first such signal is
// recorded and interrupts a committing transaction (alpm_trans_interrupt, as pacman does; one
// that arrives in the commit before libalpm reaches the packages takes effect when it does, so
// that no package is touched, and one after libalpm reported the transaction done changes
// nothing and is not a failure); the code then unwinds through its owners, releasing the
// transaction and the lock, and reports the interruption. Guards nest: an inner one keeps the outer
// one's state, so a command can hold one over several steps. The previous handlers come back with
// the outermost guard.
class SignalGuard {
public:
    SignalGuard();
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;
    ~SignalGuard();

    // The signal received since the outermost guard was set up, if any.
    static std::optional<int> received();
    // "interrupted by SIGTERM" when a signal was received.
    static Result<> check();

private:
    bool m_outermost = false;
    struct sigaction m_previous[3] = {};
};

// Blocks SIGINT, SIGTERM and SIGHUP for the calling thread (and the threads and processes it
// starts): one that comes stays pending until they are let through again. main blocks them first
// thing, so that none can end a changing command before its guard exists, and again once its
// closing line is written, so that none can change the exit status after it.
void hold_interrupt_signals();
// Lets them through again: a pending one is delivered now, to the guard's handler when one lives,
// with its default action otherwise.
void release_interrupt_signals();

// Marks the handle as committing for the signal handler while alive: the only state in which
// libalpm accepts alpm_trans_interrupt.
class Committing {
public:
    explicit Committing(alpm_handle_t* handle);
    Committing(const Committing&) = delete;
    Committing& operator=(const Committing&) = delete;
    ~Committing();

    // Whether libalpm reported the committing transaction done: every package is then in place,
    // and only the post-transaction hooks may still run.
    static bool transaction_done();
};

// Told the type of every event libalpm raises: a signal that came before the commit reached its
// packages is passed on at the transaction's start, and the transaction's end is noted.
void note_transaction_event(std::underlying_type_t<alpm_event_type_t> type);

} // namespace larkspur
