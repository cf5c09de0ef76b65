#pragma once

// How a signal interrupts a changing command: the guard that catches SIGINT, SIGTERM and SIGHUP,
// and the committing state in which it is passed on to libalpm.

#include "core/error.hpp"

#include <alpm.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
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

// While one lives, a signal that a SignalGuard catches does not wait for libalpm's download to
// end (a mirror that trickles a byte a second, or never answers, holds it for as long as it
// likes; libalpm offers no way to stop it): the steps registered with AbandonStep run on a thread
// of their own, the innermost first, with the interruption as their error (`context` in front),
// and the process then exits with status 1, as pacman exits from its signal handler. Outside a
// SignalGuard a signal keeps its usual action.
class AbandonableDownload {
public:
    explicit AbandonableDownload(std::string context);
    AbandonableDownload(const AbandonableDownload&) = delete;
    AbandonableDownload& operator=(const AbandonableDownload&) = delete;
    ~AbandonableDownload();

private:
    std::string m_context;
};

// One step of abandoning a download (releasing the lock, writing the run record, the closing
// line), registered while it lives. A step runs on another thread while the one it was
// registered on may still be inside libalpm: it touches only what it owns.
class AbandonStep {
public:
    explicit AbandonStep(std::function<void(const Error&)> step);
    AbandonStep(const AbandonStep&) = delete;
    AbandonStep& operator=(const AbandonStep&) = delete;
    ~AbandonStep();

private:
    std::function<void(const Error&)> m_step;
};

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
