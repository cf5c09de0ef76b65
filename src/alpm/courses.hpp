#pragma once

// The three courses every changing command takes, each installing the callbacks it needs and
// clearing the others, so that they can run one after the other on the same handle (refresh,
// preflight, upgrade):
//
//   refresh_databases  - alpm_db_update over all sync databases, streaming logs and downloads;
//   run_transaction    - init, add targets, prepare, commit, release, streaming everything;
//   preflight          - init, add targets, prepare, release, recording libalpm's questions.
//
// and run_plan / preflight_plan, the one way a command goes from its settings through the handle
// and its plan to a course and its closing message.

#include "alpm/handle.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/transaction.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/events.hpp"
#include "protocol/models.hpp"

#include <alpm.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace larkspur {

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
    // The plan of the preflight the user confirmed: a prepared transaction of another plan is
    // not committed (run_transaction only).
    std::optional<std::string> confirmed_plan;
};

// The packages of the prepared transaction as a preflight lists them: each one it installs or
// upgrades, in transaction order (old_version none for a new install), then each one it
// removes, in libalpm's removal order (new_version none).
std::vector<PreflightPackage> planned_packages(alpm_handle_t* handle,
                                               const Transaction& transaction);

// The digest the user confirms: SHA-256 of one "NAME\tOLD\tNEW\n" line per entry, in order, a
// missing version as the empty text. Fails only where SHA-256 does (sha256_text).
Result<std::string> plan_of(const std::vector<PreflightPackage>& packages);

// The plan of the prepared transaction: plan_of its planned_packages. A change commits only when
// it is the plan of the preflight the user (or the scheduled run's own preflight) approved.
Result<std::string> prepared_plan(alpm_handle_t* handle, const Transaction& transaction);

// The failure of a confirmed plan that is no longer what would run.
Error changed_since_preflight();

// Each of `names` that HoldPkg of pacman.conf matches (its patterns, as pacman matches them),
// as "NAME is designated as a HoldPkg", in the order of `names`.
std::vector<std::string> held_packages(const AlpmHandle& handle,
                                       const std::vector<std::string>& names);

// The removals of a prepared transaction checked against HoldPkg, as pacman -R checks its whole
// removal list: the held ones, joined with "; ", as a failure. Both courses run it on every
// prepared transaction, so that no path (a conflict resolved by removal, a replacement, an
// undo) removes what pacman protects.
Result<> refuse_held_removals(const AlpmHandle& handle, const Transaction& transaction);

// What an abandoned download of the package files `filenames` into the handle's cache
// directories would leave behind (abandon_package_files), gathered before the download starts.
PackageDownloadFiles package_download_files(alpm_handle_t* handle,
                                            const std::vector<std::string>& filenames);

// The package files of the prepared transaction that libalpm takes from the package cache
// without downloading them (nor their signatures, where SigLevel wants one), in transaction
// order: what it says nothing of. A package from a file is none of them.
std::vector<std::string> cached_package_files(alpm_handle_t* handle,
                                              const Transaction& transaction);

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
    emit_complete(Outcome::success, std::move(*message));
    return {};
}

// Refreshes every registered sync database (alpm_db_update; `force` downloads even those that
// are up to date) with the refresh callbacks installed. Needs the database lock.
Result<> refresh_databases(AlpmHandle& handle, bool force);

// The whole course with the five callbacks installed: init, add targets, prepare, commit,
// release. An empty prepared transaction is not committed (nothing_to_do). Before the commit, a
// `download` line with the event "cached" names each of cached_package_files. A signal stops it
// at the next step libalpm allows and gives the interruption as the error. Hold a SignalGuard
// over the command so that a signal before or between the steps is caught too. With
// ALPM_TRANS_FLAG_DOWNLOADONLY the commit only downloads and checks the package files, and a
// signal during it abandons the download (AbandonableDownload: "downloading the packages:
// interrupted by SIGTERM"), leaving neither the lock nor a partial file of it behind.
Result<TransactionSummary> run_transaction(AlpmHandle& handle, const TransactionPlan& plan);

// The same course up to prepare, then release: never committed, nothing written. It prepares
// without the database lock (ALPM_TRANS_FLAG_NOLOCK, as pacman's --print), so that a user who
// may read the databases may run it and it never blocks pacman; while another run holds the
// lock when it starts, it fails with lock_error. Questions are recorded (and given the fixed
// answers, so that the prediction matches the real run); no line is written. A failed prepare is
// reported in the document (`error`, `unresolved`); failing to start or to add the targets is the
// error. The document lists planned_packages and ends with their plan.
Result<PreflightResponse> preflight(AlpmHandle& handle, const TransactionPlan& plan);

// The handle every preflight starts from: open_system_handle's, refused while another run holds
// the lock (lock_error's message, before anything of the databases is read) and when a file a
// preflight reads is one this user may not read: a sync database, the local database and its
// entries' descriptions, a cache directory. That error names the file ("reading 'FILE': Permission
// denied"), where libalpm would give a preview that silently differs from root's. Left to the
// end of the process (Release::at_exit): once its transaction is released the handle holds no
// lock, and a preview ends with its document, so freeing every package it loaded only costs time.
Result<AlpmHandle> open_preview_handle(const Settings& settings);

// The recording question handler of preflight(), for a run of its own: records `question`
// into `record` and gives it the fixed answer.
void record_question(PreflightResponse& record, alpm_question_t& question);

// What a command makes of its targets, once it has checked them on the open handle: the plan to
// run, or the closing message when there is nothing to run.
using Planned = std::variant<TransactionPlan, std::string>;

// The one way to run a changing command: opens the handle on `settings`, lets `make_plan`
// (AlpmHandle& -> Result<Planned>, or Result<TransactionPlan>) check the targets and make the
// plan, runs it and gives the closing message `closing` makes of the summary. With a
// `confirmed` plan, only a transaction of that plan is committed (nothing to run has the plan
// of no package). The handle is released before this returns, so the caller writes the closing
// line after everything libalpm streams (streamed(), for one).
template <class MakePlan, class Closing>
Result<std::string> run_plan(const Settings& settings, MakePlan make_plan, Closing closing,
                             const std::optional<std::string>& confirmed = std::nullopt)
{
    auto handle = open_system_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    Result<Planned> planned = make_plan(*handle);
    if (!planned)
        return std::unexpected(std::move(planned.error()));
    if (auto* message = std::get_if<std::string>(&*planned)) {
        if (confirmed) {
            auto none = plan_of({});
            if (!none)
                return std::unexpected(std::move(none.error()));
            if (*confirmed != *none)
                return std::unexpected(changed_since_preflight());
        }
        return std::move(*message);
    }
    auto& plan = std::get<TransactionPlan>(*planned);
    if (confirmed)
        plan.confirmed_plan = confirmed;
    auto summary = run_transaction(*handle, plan);
    if (!summary)
        return std::unexpected(std::move(summary.error()));
    return closing(*summary);
}

// The same up to the plan, then its preflight: the document of what running it would do.
template <class MakePlan>
Result<PreflightResponse> preflight_plan(const Settings& settings, MakePlan make_plan)
{
    auto handle = open_preview_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    Result<TransactionPlan> plan = make_plan(*handle);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    return preflight(*handle, *plan);
}

} // namespace larkspur
