#pragma once

// Everything the changing commands share: the translations of libalpm's five callbacks into
// stream lines, the fixed answers to libalpm's questions, the owner of a libalpm transaction,
// the signal guard that interrupts it, and the three courses every changing command takes:
//
//   refresh_databases  - alpm_db_update over all sync databases, streaming logs and downloads;
//   run_transaction    - init, add targets, prepare, commit, release, streaming everything;
//   preflight          - init, add targets, prepare, release, recording libalpm's questions.
//
// The commands differ only in the flags and in how they add their targets. A command streams
// its lines through these, then writes its one closing `complete` line itself (on success) or
// hands its error to main (which writes the failed one). For example, a removal of named
// packages that reports what it would break:
//
//   const SignalGuard guard; // over the whole command, handle set-up included
//   auto summary = run_transaction(handle, {.flags = ALPM_TRANS_FLAG_RECURSE,
//                                           .add_targets = add_named_packages,
//                                           .details = Details::named});
//   auto document = preflight(handle, {...the same plan...}, Listed::removals);
//
// All three can run one after the other on the same handle (refresh, preflight, upgrade):
// each installs the callbacks it needs and clears the others.

#include "alpm/handle.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "protocol/events.hpp"
#include "protocol/models.hpp"

#include <alpm.h>

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur {

// --- Translations: pure, so that each table row can be tested with a constructed value. ---

// "error", "warning", "debug", "function"; "info" for any other value, combined bits included.
std::string_view log_level_word(alpm_loglevel_t level);

// The formatted message, trimmed of leading and trailing white space.
events::Log log_event(alpm_loglevel_t level, const char* format, va_list args);

// "init", "progress", "retry", "completed"; "other" for a type libalpm adds later. `data` is
// the event's payload as libalpm passes it (progress or completion data, else unused).
events::Download download_event(const char* filename, alpm_download_event_type_t type,
                                const void* data);

// A fixed word for each of libalpm's progress kinds ("unknown" for a kind libalpm adds later).
std::string_view progress_to_string(alpm_progress_t kind);

events::Progress progress_event(alpm_progress_t kind, const char* package, int percent,
                                std::size_t howmany, std::size_t current);

// One line per event: the words of the event table, "other" (package null) for the rest.
// `event` points at the member struct of its type, which may be smaller than the union.
events::Event event_line(const alpm_event_t* event);

// The fixed answers of an unattended run, written into the question:
//   ignored package: not installed; replacement: replace; conflict: remove the installed one;
//   corrupted package file: keep it; unresolvable packages: skip them; provider: the first;
//   missing signing key: import it.
void answer_question(alpm_question_t& question);

// --- Callbacks ---

// The log and download translations only: what a refresh streams. Clears the other three.
void install_refresh_callbacks(alpm_handle_t* handle);

// All five: log, download, progress, event and the fixed question answers.
void install_transaction_callbacks(alpm_handle_t* handle);

// One `log` line at the start of a stream that downloads, when pacman.conf sets XferCommand:
// pacman would download through that command, the back end always uses libalpm's downloader.
void note_download_method(const AlpmHandle& handle);

// --- Signals ---

// While one lives, SIGINT, SIGTERM and SIGHUP do not end the process: the first such signal is
// recorded and interrupts a committing transaction (alpm_trans_interrupt, as pacman does; one
// that arrives in the commit before libalpm reaches the packages takes effect when it does, so
// that no package is touched, and one after libalpm reported the transaction done changes
// nothing and is not a failure); the code
// then unwinds through its owners, releasing the transaction and the lock, and reports the
// interruption. Guards nest: an inner one keeps the outer one's state, so a command can hold one
// over several steps. The previous handlers come back with the outermost guard.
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

// --- The transaction ---

// The error of an operation that needs the database lock while another run holds it: names
// the lock file and says, as pacman does, when it may be removed. Never removes it.
Error lock_error(alpm_handle_t* handle, std::string_view context);

// libalpm's error for the failed `call`, or lock_error when the lock was the cause.
Error transaction_failure(alpm_handle_t* handle, std::string_view context);

// What libalpm handed back with a failed prepare or commit, as text.
struct FailureDetails {
    std::string reason;                           // alpm_strerror of the failure
    std::vector<UnresolvedDependency> unresolved; // unsatisfied dependencies
    std::vector<std::string> problems; // each entry in pacman's words, unresolved ones included
};

// Owns one initialised libalpm transaction (which holds the database lock unless its flags
// say ALPM_TRANS_FLAG_NOLOCK): released by the destructor on every path.
class Transaction {
public:
    // alpm_trans_init with `flags`; a locked database is lock_error.
    static Result<Transaction> begin(alpm_handle_t* handle, int flags);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // alpm_trans_prepare / alpm_trans_commit. On failure the error is libalpm's text with the
    // step in front; `details`, when given, receives what libalpm listed with it (freed
    // either way).
    Result<> prepare(FailureDetails* details = nullptr);
    Result<> commit(FailureDetails* details = nullptr);

    alpm_list_t* additions() const { return alpm_trans_get_add(m_handle); }
    alpm_list_t* removals() const { return alpm_trans_get_remove(m_handle); }
    bool empty() const { return additions() == nullptr && removals() == nullptr; }

private:
    explicit Transaction(alpm_handle_t* handle) : m_handle(handle) {}
    alpm_handle_t* m_handle;
};

// What pacman checks before a sync operation: each registered sync database is validated (its
// signature, where SigLevel asks for one); one that fails is an error naming it. One never
// downloaded is left out, as pacman leaves it out, and reported through the installed event
// callback as libalpm's database-missing event: libalpm raises that event only once, when the
// database is registered, before any callback of ours is installed. A database that is there
// but cannot be read is libalpm's error log line when it is loaded, and left out (as pacman).
Result<> check_sync_databases(alpm_handle_t* handle);

// Adds a command's targets to the initialised transaction: alpm_sync_sysupgrade,
// alpm_remove_pkg... An error ends the course before anything is prepared.
using AddTargets = std::function<Result<>(alpm_handle_t* handle)>;

// Whether a failed prepare or commit lists libalpm's details in the error message.
enum class Details { omitted, named };

// Looks at the prepared transaction before it is committed (or, in a preflight, listed): a
// command's own checks of what libalpm selected, and what it wants to report of it. An error
// stops the course there, like a failed prepare.
using CheckPrepared = std::function<Result<>(const Transaction& transaction)>;

// The answer to libalpm's question whether to leave out the targets whose dependencies cannot
// be resolved: yes, and the rest goes on (the system upgrade); or no, so that preparing fails
// naming them (targets the user named one by one, which must not silently stay out).
enum class Unresolvable { skipped, refused };

struct TransactionPlan {
    int flags = 0; // alpm_transflag_t bits for alpm_trans_init
    AddTargets add_targets;
    Details details = Details::omitted;
    CheckPrepared check_prepared;
    Unresolvable unresolvable = Unresolvable::skipped;
    // When given, receives what libalpm listed with a failed prepare or commit, whatever
    // `details` puts into the message (run_transaction only).
    FailureDetails* failure = nullptr;
};

struct TransactionSummary {
    bool nothing_to_do = false;
    std::size_t added = 0;   // installed, upgraded or downgraded
    std::size_t removed = 0; // removed, replaced packages included
};

// Runs a streamed command's work, which gives its success message, and writes the closing
// line. The work owns the handle: it is gone, callbacks and all, before the closing line, so
// that nothing libalpm logs while it is released lands after it. The failed closing line is
// main's, from the error.
template <class Work> Result<> streamed(Work work)
{
    const SignalGuard guard;
    Result<std::string> message = work();
    if (!message)
        return std::unexpected(std::move(message.error()));
    emit_event(events::Complete{.success = true, .message = std::move(*message)});
    return {};
}

// Refreshes every registered sync database (alpm_db_update; `force` downloads even those that
// are up to date) with the refresh callbacks installed. Needs the database lock.
Result<> refresh_databases(AlpmHandle& handle, bool force);

// The whole course with the five callbacks installed: init, add targets, prepare, commit,
// release. An empty prepared transaction is not committed (nothing_to_do). A signal stops it
// at the next step libalpm allows and gives the interruption as the error. Hold a SignalGuard
// over the command so that a signal before or between the steps is caught too.
Result<TransactionSummary> run_transaction(AlpmHandle& handle, const TransactionPlan& plan);

// Which packages of the prepared transaction the preflight document lists.
enum class Listed { additions, removals };

// The same course up to prepare, then release: never committed, nothing written but the lock
// file for the moment of preparing. Questions are recorded (and given the fixed answers, so
// that the prediction matches the real run); no line is written. A failed prepare is reported
// in the document (`error`, `unresolved`); failing to start or to add the targets is the error.
Result<PreflightResponse> preflight(AlpmHandle& handle, const TransactionPlan& plan, Listed listed);

// The recording question handler of preflight(), for a run of its own: records `question`
// into `record` and gives it the fixed answer.
void record_question(PreflightResponse& record, alpm_question_t& question);

} // namespace larkspur
