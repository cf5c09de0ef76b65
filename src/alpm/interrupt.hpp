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
#include <vector>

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
// likes; libalpm offers no way to stop it): the download is abandoned on a thread of its own and
// the process then exits with status 1, as pacman exits from its signal handler. Abandoning runs
// the steps registered with AbandonStep, the innermost first, with the interruption as their
// error (`context` in front), stops the thread that downloads (and ends the download process
// libalpm may have forked for it) where it stands, and then runs what each step left to do once
// nothing downloads any more. Outside a SignalGuard a signal keeps its usual action.
//
// Construct it on the thread that downloads, and call download_ended() from libalpm's event of
// the download's end (the retrieval done or failed): from there on what is left (checking the
// databases, releasing the lock) is short and libalpm's own, and a signal takes the guard's
// usual course instead.
class AbandonableDownload {
public:
    explicit AbandonableDownload(std::string context);
    AbandonableDownload(const AbandonableDownload&) = delete;
    AbandonableDownload& operator=(const AbandonableDownload&) = delete;
    ~AbandonableDownload();

    // The download is over: no abandoning from here on. Called on the downloading thread; when an
    // abandon has begun already, it stops this thread here for good.
    static void download_ended();

private:
    std::string m_context;
};

// What an abandon step does once the downloading thread stands still: only async-signal-safe
// calls (no allocation, no stdio, no lock), since that thread may have stopped holding any of
// them. Empty when the step has nothing left to do.
using AbandonFinish = std::function<void()>;

// One step of abandoning a download (releasing the lock, writing the run record, the closing
// line), registered while it lives. The step itself runs on another thread while the one it was
// registered on still runs, maybe inside libalpm: it touches only what it owns, and leaves what
// must wait for that thread to stand still (removing the lock and the partial files, which
// libalpm would otherwise make again) to the AbandonFinish it returns.
class AbandonStep {
public:
    explicit AbandonStep(std::function<AbandonFinish(const Error&)> step);
    AbandonStep(const AbandonStep&) = delete;
    AbandonStep& operator=(const AbandonStep&) = delete;
    ~AbandonStep();

private:
    std::function<AbandonFinish(const Error&)> m_step;
};

// The finishing work of a refresh's abandon step, async-signal-safe: removes the database lock
// when this process holds it open (`lock_file`), whether or not libalpm had noted its descriptor
// yet, and libalpm's partial downloads in `sync_dir` (NAME.part, and the download-XXXXXX
// directories of a sandboxed download, whose process is gone by then).
void abandon_refresh_files(const char* lock_file, const char* sync_dir);

// What a package download abandoned for a signal leaves to remove, gathered before the download
// starts: the lock of the handle's database directory, and in each cache directory the partial
// files of the package files it is to download (and their signatures') and the download-XXXXXX
// directories a sandboxed download makes. Nothing else of a cache is touched: it holds other
// runs' files too.
struct PackageDownloadFiles {
    std::string lock_file;
    std::vector<std::string> cache_dirs;    // as libalpm has them, ending in '/'
    std::vector<std::string> partial_names; // FILE.part, FILE.sig.part
    // The download-XXXXXX directories each cache directory held before ("DIR/NAME"): those are
    // another run's.
    std::vector<std::string> earlier_download_dirs;
};

// The finishing work of a package download's abandon step, async-signal-safe: removes the lock
// when this process holds it open, and what `files` names.
void abandon_package_files(const PackageDownloadFiles& files);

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
