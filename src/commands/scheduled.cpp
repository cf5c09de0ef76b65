/*
 * Carries out one unattended check, upgrade or download and pages through the log of earlier runs.
 * scheduled_upgrade owns the record of the run and lends it to run_steps, which fills in counts
 * and details while events stream; the outcome then settles success and error, and the record is
 * appended before the closing line goes out. An upgrade is split into two callbacks for run_plan:
 * one refreshes, preflights and may refuse, the other copies the result into the record. They
 * share the approved preflight through a local of run_steps. The reading side reverses the log and
 * cuts out a page.
 */
#include "scheduled.hpp"

#include "alpm/callbacks.hpp"
#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/package_text.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "domain/prefetch.hpp"
#include "domain/run_log.hpp"
#include "domain/system_upgrade.hpp"
#include "domain/updates.hpp"
#include "protocol/events.hpp"
#include "protocol/output.hpp"
#include "protocol/paging.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace larkspur {

// The match is exact and case-sensitive: "CHECK" and the empty string give nullopt, which
// run_scheduled_upgrade turns into a usage error.
std::optional<ScheduledMode> scheduled_mode(std::string_view word)
{
    if (word == "check")
        return ScheduledMode::check;
    if (word == "upgrade")
        return ScheduledMode::upgrade;
    if (word == "download")
        return ScheduledMode::download;
    return std::nullopt;
}

std::string run_timestamp(std::time_t when)
{
    std::tm local{};
    // localtime_r fills the caller's struct, where localtime would share one static buffer between
    // threads.
    localtime_r(&when, &local);
    char text[64];
    // The text takes 24 characters, as in "2023-12-22T03:00:00+0100". strftime returns 0 when the
    // buffer is too small, which would give an empty timestamp rather than a cut one.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return {text, length};
}

std::vector<std::string> update_lines(const UpdatesResponse& updates)
{
    std::vector<std::string> lines;
    lines.reserve(updates.updates.size());
    for (const auto& update : updates.updates)
        lines.push_back(update.name + " " + update.current_version + " -> " + update.new_version);
    return lines;
}

// run_steps takes an empty result as leave to upgrade, so a new kind of preflight finding holds
// nothing back until it adds a line here. hold_back_error sums up the same findings and has to be
// kept in step.
std::vector<std::string> hold_back_reasons(const PreflightResponse& preflight)
{
    std::vector<std::string> reasons;
    for (const auto& conflict : preflight.conflicts)
        reasons.push_back("conflict: " + conflict.package1 + " conflicts with " +
                          conflict.package2 + ", which would be removed");
    for (const auto& replacement : preflight.replacements)
        reasons.push_back("replacement: " + replacement.new_package + " would replace " +
                          replacement.old_package);
    for (const auto& choice : preflight.providers) {
        std::string line = "provider choice: " + choice.dependency + " is provided by";
        // Providers "prov-a" and "prov-b" for "virtual>=1" end as "provider choice: virtual>=1 is
        // provided by prov-a, prov-b".
        for (std::size_t i = 0; i < choice.providers.size(); ++i)
            line += (i == 0 ? " " : ", ") + choice.providers[i];
        reasons.push_back(std::move(line));
    }
    for (const auto& key : preflight.keys)
        reasons.push_back("key to import: " + key.fingerprint +
                          (key.uid.empty() ? "" : " (" + key.uid + ")"));
    for (const auto& name : preflight.skipped)
        reasons.push_back("skipped package: " + name + " (its dependencies cannot be satisfied)");
    if (preflight.error)
        reasons.push_back("preparation error: " + *preflight.error);
    for (const auto& unresolved : preflight.unresolved)
        reasons.push_back(unsatisfied_dependency_text(unresolved.dependency, unresolved.package));
    return reasons;
}

namespace {

std::string_view mode_word(ScheduledMode mode)
{
    switch (mode) {
    case ScheduledMode::check: return "check";
    case ScheduledMode::upgrade: return "upgrade";
    case ScheduledMode::download: return "download";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new mode is not handled.
    return "upgrade";
}

// "upgrade held back: 1 conflict, 2 skipped packages".
std::string hold_back_error(const PreflightResponse& preflight)
{
    std::vector<std::string> parts;
    // A kind with a count of zero adds no part, so the message names only what was found.
    const auto add = [&](std::size_t count, std::string_view one, std::string_view many) {
        if (count > 0)
            parts.push_back(count_of(count, one, many));
    };
    add(preflight.conflicts.size(), "conflict", "conflicts");
    add(preflight.replacements.size(), "replacement", "replacements");
    add(preflight.providers.size(), "provider choice", "provider choices");
    add(preflight.keys.size(), "key to import", "keys to import");
    add(preflight.skipped.size(), "skipped package", "skipped packages");
    // The error goes in as its own text, not as a count: "upgrade held back: preparing the
    // transaction: could not satisfy dependencies".
    if (preflight.error)
        parts.push_back("preparing the transaction: " + *preflight.error);
    std::string message = "upgrade held back:";
    for (std::size_t i = 0; i < parts.size(); ++i)
        message += (i == 0 ? " " : ", ") + parts[i];
    return message;
}

// "NAME OLD -> NEW" for an upgrade, "NAME NEW (new)" for a package installed with it.
std::vector<std::string> package_lines(const std::vector<PreflightPackage>& packages)
{
    std::vector<std::string> lines;
    for (const auto& package : packages) {
        // An entry without a new version gives no line, so the result can be shorter than the
        // list.
        if (!package.new_version)
            continue;
        const std::string version = package.new_version.value_or("");
        lines.push_back(package.old_version
                            ? package.name + " " + *package.old_version + " -> " + version
                            : package.name + " " + version + " (new)");
    }
    return lines;
}

// The transaction about to be committed must be the one the preflight approved: its plan, the
// packages in the same order and versions. Between the two the lock was free, so another run
// may have changed the databases. Not the course's confirmed_plan: nobody confirmed this run's
// plan, and its record says it was held back, as for the other reasons the run refuses.
CheckPrepared same_as_approved(alpm_handle_t* handle, std::string approved)
{
    // The closure owns the approved plan but only borrows the handle, which must stay open for as
    // long as the check can be called.
    return [handle, approved = std::move(approved)](const Transaction& transaction) -> Result<> {
        auto prepared = prepared_plan(handle, transaction);
        if (!prepared)
            return std::unexpected(std::move(prepared.error()));
        if (*prepared != approved)
            return fail("upgrade held back: the transaction changed after its preflight");
        return {};
    };
}

// Every step that needs libalpm, filling in `record` as it goes; the handle is released when
// it returns, before the record is written and the closing line streamed.
Result<std::string> run_steps(const Settings& settings, ScheduledMode mode,
                              ScheduledRunEntry& record)
{
    // Shared by all three modes. It moves the warnings out but leaves the updates themselves for
    // the caller, and sets the count early, so a run that is held back or fails later still
    // records how many updates it saw.
    const auto take_updates = [&](UpdatesResponse& updates) {
        for (auto& warning : updates.warnings)
            emit_event(events::Log{.level = "warning", .message = std::move(warning)});
        record.packages_checked = updates.updates.size();
    };
    // The check leaves the system's sync databases as they are: refreshed without an upgrade,
    // they would make the next single install a partial upgrade.
    if (mode == ScheduledMode::check) {
        auto updates = fresh_pending_updates(settings, FreshDownload::streamed);
        if (!updates)
            return std::unexpected(std::move(updates.error()));
        take_updates(*updates);
        record.details = update_lines(*updates);
        if (updates->updates.empty())
            return "no pending updates";
        return "found " + count_of(updates->updates.size(), "pending update", "pending updates");
    }

    // Like the check, from a private copy: the packages wait in the cache for an upgrade that
    // refreshes the system's databases itself. Nothing is held back: a download decides nothing.
    if (mode == ScheduledMode::download) {
        // take_updates goes along as a callback, because the pending updates are found inside the
        // prefetch and not returned here.
        auto summary = prefetch_upgrade(settings, take_updates);
        if (!summary)
            return std::unexpected(std::move(summary.error()));
        // packages_upgraded is left alone, since a download installs nothing.
        record.details = package_lines(summary->packages);
        return prefetch_message(*summary);
    }

    // Declared outside both callbacks because plan fills it and closing reads it; `failure` must
    // likewise outlive run_plan, as the plan holds a pointer to it.
    std::optional<PreflightResponse> approved;
    FailureDetails failure;
    const auto plan = [&](AlpmHandle& handle) -> Result<Planned> {
        // The refresh has to come first: the pending updates and the preflight below are both
        // worked out from the databases behind this handle.
        if (auto refreshed = refresh_databases(handle, false); !refreshed)
            return std::unexpected(std::move(refreshed.error()));

        auto updates = pending_updates(handle);
        if (!updates)
            return std::unexpected(std::move(updates.error()));
        take_updates(*updates);

        // The plan that is preflighted is the one returned for the commit, so both have the same
        // targets. Its check and failure pointer are attached only after the preflight has passed.
        TransactionPlan upgrade{.add_targets = system_upgrade_targets()};
        auto checked = preflight(handle, upgrade);
        if (!checked)
            return std::unexpected(std::move(checked.error()));
        if (auto reasons = hold_back_reasons(*checked); !reasons.empty()) {
            // The reasons are streamed before they are moved into the record; the error returned
            // afterwards carries only the summary.
            for (const auto& reason : reasons)
                emit_event(events::Log{.level = "warning", .message = reason});
            record.details = std::move(reasons);
            return fail(hold_back_error(*checked));
        }
        // Must stay above the move into `approved`, which empties `checked`.
        upgrade.check_prepared = same_as_approved(handle.get(), checked->plan.value_or(""));
        upgrade.failure = &failure;
        approved = std::move(*checked);
        return upgrade;
    };
    const auto closing = [&](const TransactionSummary& summary) {
        // With nothing to do, the count and details keep their defaults. Otherwise the package
        // lines can come from the preflight, since check_prepared refuses a transaction that
        // differs from it.
        if (!summary.nothing_to_do) {
            record.packages_upgraded = summary.added;
            record.details = package_lines(approved->packages);
        }
        return upgrade_message(summary);
    };
    // A refusal in plan returns before the failure pointer is attached, so failure.problems is
    // then empty and the held-back reasons already in the record survive.
    auto message = run_plan(settings, plan, closing);
    // Only a failed prepare or commit lists problems; the record keeps them.
    if (!message && !failure.problems.empty())
        record.details = std::move(failure.problems);
    return message;
}

} // namespace

Result<> scheduled_upgrade(const Settings& settings, ScheduledMode mode)
{
    // Lives until the function returns, so it also covers writing the record and the closing line.
    const SignalGuard guard;
    // Stamped before the first step: the record carries the time the run began, not the time it
    // ended.
    ScheduledRunEntry record{.timestamp = run_timestamp(std::time(nullptr)),
                             .mode = std::string(mode_word(mode))};
    // A download abandoned for a signal still leaves its record.
    std::optional<AbandonStep> abandoned_record(
        std::in_place, [&record, &settings](const Error& error) -> AbandonFinish {
            // Works on a copy taken when the run is abandoned, so it holds whatever run_steps had
            // filled in by then.
            ScheduledRunEntry failed = record;
            failed.success = false;
            failed.error = error.message;
            (void)append_run_record(settings.scheduled_log, json::to_json(failed));
            return {};
        });
    Result<std::string> outcome = [&]() -> Result<std::string> {
        // Whatever escapes still ends in a record.
        try {
            return run_steps(settings, mode, record);
        } catch (const std::exception& exception) {
            return fail(std::string("internal error: ") + exception.what());
        }
    }();
    record.success = outcome.has_value();
    // Dropped before the regular append below, so that one run cannot leave two records.
    abandoned_record.reset();
    if (!outcome)
        record.error = outcome.error().message;

    if (auto appended = append_run_record(settings.scheduled_log, json::to_json(record));
        !appended) {
        // After a successful run the append failure becomes the result. After a failed one the
        // first error stays in front and the append failure is added to it, so neither is lost.
        if (outcome)
            return std::unexpected(std::move(appended.error()));
        outcome.error().message +=
            " (and the run could not be recorded: " + appended.error().message + ")";
    }
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    // Sent only once the record is in the log: a success that was announced can be found by
    // scheduled-runs.
    emit_complete(Outcome::success, std::move(*outcome));
    return {};
}

Result<> run_scheduled_upgrade(const Operands& operands)
{
    // Index 2 is the first operand after the command's name. The mode is checked before the
    // settings are loaded, so a bad one leaves no record.
    auto word = operands.required_text(2, "mode");
    if (!word)
        return std::unexpected(std::move(word.error()));
    const auto mode = scheduled_mode(*word);
    if (!mode)
        return fail_usage("unknown mode '" + *word +
                          "' (expected \"check\", \"upgrade\" or \"download\")");
    return with_settings(
        [&](const Settings& settings) { return scheduled_upgrade(settings, *mode); });
}

Result<ScheduledRunsResponse> scheduled_runs(const Settings& settings, std::uint64_t offset,
                                             std::uint64_t limit)
{
    auto log = read_run_log(settings.scheduled_log);
    if (!log)
        return std::unexpected(std::move(log.error()));
    // The log is appended to: its last line is the newest run.
    std::reverse(log->runs.begin(), log->runs.end());
    ScheduledRunsResponse response;
    // Taken before the runs are moved into page_of. It counts the whole log, not the page: 120
    // runs with offset 0 and limit 50 give a total of 120 and the 50 newest runs.
    response.total = log->runs.size();
    response.runs = page_of(std::move(log->runs), offset, limit);
    response.warnings = std::move(log->warnings);
    return response;
}

Result<> run_scheduled_runs(const Operands& operands)
{
    const std::uint64_t offset = operands.count(2, 0);
    const std::uint64_t limit = operands.count(3, 50);
    // A bad page is refused before the settings or the log are read.
    if (auto valid = validate_pagination(offset, limit); !valid)
        return valid;
    return with_settings([&](const Settings& settings) {
        return write_document(scheduled_runs(settings, offset, limit));
    });
}

} // namespace larkspur
