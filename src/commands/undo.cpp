#include "undo.hpp"

#include "alpm/courses.hpp"
#include "alpm/package_text.hpp"
#include "alpm/satisfier.hpp"
#include "domain/change_summary.hpp"
#include "domain/undo.hpp"
#include "protocol/output.hpp"

#include <alpm.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace larkspur {

namespace {

// What undoing the group asks of the system as it is now: a package already back in the state
// the group found it in is left alone. `refused` names the package that is no longer as the
// group left it, when there is something to undo: then nothing is undone.
struct UndoTargets {
    std::vector<PackageVersion> restore;
    std::vector<std::string> remove;
    std::optional<std::string> refused;
};

Result<UndoTargets> undo_targets(const AlpmHandle& handle, const std::string& id)
{
    auto entries = read_history_group(handle.config().log_file, id);
    if (!entries)
        return std::unexpected(std::move(entries.error()));
    GroupReversal reversal = reverse_group(*entries);
    UndoTargets targets;
    for (auto& package : reversal.restore) {
        alpm_pkg_t* installed = alpm_db_get_pkg(handle.local_db(), package.name.c_str());
        if (installed == nullptr || package.version != alpm_pkg_get_version(installed))
            targets.restore.push_back(std::move(package));
    }
    for (auto& name : reversal.remove)
        if (alpm_db_get_pkg(handle.local_db(), name.c_str()) != nullptr)
            targets.remove.push_back(std::move(name));
    if (targets.restore.empty() && targets.remove.empty())
        return targets;
    if (auto changed = first_changed_since(*entries, handle.local_db()))
        targets.refused = *changed + " is not as that transaction left it";
    return targets;
}

// Holds a name and not a package pointer, because the commit replaces the installed entry;
// set_reasons looks it up again.
struct RestoredReason {
    std::string name;
    alpm_pkgreason_t reason;
};

// True when `candidate` satisfies at least one of the dependencies `package` declares. Optional
// dependencies are not looked at, so they do not make a package count as needed.
bool needed_by(alpm_pkg_t* package, alpm_pkg_t* candidate)
{
    for (alpm_list_t* item = alpm_pkg_get_depends(package); item != nullptr; item = item->next)
        if (satisfies(candidate, static_cast<const alpm_depend_t*>(item->data)))
            return true;
    return false;
}

// The reasons the group found: a package still installed carries its own (an upgrade or a
// downgrade keeps it). One the group removed left no reason behind; the log shows what needed
// it, so it comes back as a dependency when a package installed after the undo depends on it,
// and as explicitly installed otherwise.
std::vector<RestoredReason> reasons_to_restore(const AlpmHandle& handle, const UndoTargets& targets,
                                               const std::vector<LoadedPackage>& files)
{
    // Names whose installed package will be gone or exchanged, so its present dependencies must
    // not count.
    std::set<std::string, std::less<>> replaced(targets.remove.begin(), targets.remove.end());
    for (const auto& package : targets.restore)
        replaced.insert(package.name);
    // The packages as they will be after the undo. With app 2-1, lib and tool installed, app 1-1
    // and helper to restore and tool to remove, these are lib and the files of app 1-1 and helper.
    // The pointers are borrowed: the local database and `files` keep ownership.
    std::vector<alpm_pkg_t*> after;
    for (alpm_list_t* item = alpm_db_get_pkgcache(handle.local_db()); item != nullptr;
         item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        if (!replaced.contains(alpm_pkg_get_name(package)))
            after.push_back(package);
    }
    for (const auto& file : files)
        after.push_back(file.get());

    std::vector<RestoredReason> reasons;
    for (const auto& file : files) {
        const std::string name = alpm_pkg_get_name(file.get());
        if (alpm_pkg_t* installed = alpm_db_get_pkg(handle.local_db(), name.c_str())) {
            reasons.push_back({name, alpm_pkg_get_reason(installed)});
            continue;
        }
        // A package that satisfies a dependency of its own must not mark itself as needed, hence
        // the pointer test. It works because `after` holds the very pointers of `files`. Another
        // restored file that needs this one does count.
        const bool needed = std::ranges::any_of(after, [&](alpm_pkg_t* package) {
            return package != file.get() && needed_by(package, file.get());
        });
        reasons.push_back({name, needed ? ALPM_PKG_REASON_DEPEND : ALPM_PKG_REASON_EXPLICIT});
    }
    return reasons;
}

// Sets the reasons once the transaction is committed, under the lock again as pacman -D
// takes it.
Result<> set_reasons(const AlpmHandle& handle, const std::vector<RestoredReason>& reasons)
{
    // Begun for its lock alone, with no package added. libalpm allows one transaction at a time on
    // a handle, so the one that made the changes must be over by now.
    auto lock = Transaction::begin(handle.get(), 0);
    if (!lock)
        return std::unexpected(std::move(lock.error()).with_context("setting the install reasons"));
    for (const auto& [name, reason] : reasons) {
        // A package that is absent or already has the right reason is passed over, so only real
        // differences are written. The first failure ends the loop, and the reasons set before it
        // stay.
        alpm_pkg_t* installed = alpm_db_get_pkg(handle.local_db(), name.c_str());
        if (installed == nullptr || alpm_pkg_get_reason(installed) == reason)
            continue;
        if (alpm_pkg_set_reason(installed, reason) != 0)
            return std::unexpected(
                alpm_failure(handle.get(), "setting the install reason of '" + name + "'"));
    }
    return {};
}

// The loaded files go to the transaction once added, which frees them when released; until
// then the plan owns them.
using SharedFiles = std::shared_ptr<std::vector<LoadedPackage>>;

AddTargets undo_additions(SharedFiles files, std::vector<std::string> remove)
{
    // The closure serves one transaction: each added file is released from the shared vector, so a
    // second call would find empty entries. Releasing works in a lambda that is not mutable
    // because the captured pointer is const, not the vector behind it.
    return [files = std::move(files), remove = std::move(remove)](alpm_handle_t* raw) -> Result<> {
        for (auto& file : *files) {
            // Released only after a successful add. Earlier, a refused file would have no owner;
            // without the release, the plan and the transaction would both free it.
            if (alpm_add_pkg(raw, file.get()) != 0)
                return std::unexpected(alpm_failure(
                    raw, "adding '" + std::string(alpm_pkg_get_name(file.get())) + "'"));
            (void)file.release();
        }
        for (const auto& name : remove) {
            // Looked up on the handle passed in, since a package to remove must belong to the
            // local database of the handle that runs the transaction.
            alpm_pkg_t* package = alpm_db_get_pkg(alpm_get_localdb(raw), name.c_str());
            if (package == nullptr || alpm_remove_pkg(raw, package) != 0)
                return std::unexpected(alpm_failure(raw, "removing '" + name + "'"));
        }
        return {};
    };
}

// The options are chosen here for both callers, so a preflight is prepared under the same ones as
// the undo.
TransactionPlan undo_plan(SharedFiles files, std::vector<std::string> remove)
{
    return TransactionPlan{.add_targets = undo_additions(std::move(files), std::move(remove)),
                           .details = Details::named,
                           .unresolvable = Unresolvable::refused};
}

// Puts "; " between the parts: "a" and "b" give "a; b", and an empty list gives an empty text.
std::string joined(const std::vector<std::string>& texts)
{
    std::string text;
    for (const auto& part : texts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

// What the undo could never do, found before anything is prepared: each package HoldPkg
// protects among those it removes (as pacman -R refuses them); else a system that is no longer
// as the group left it; then each old version neither the cache nor the Archive holds. And
// where the old versions come from.
struct UndoCheck {
    std::vector<std::string> problems;
    PackageSources sources;
};

Result<UndoCheck> check_undo(const AlpmHandle& handle, const Settings& settings,
                             const UndoTargets& targets)
{
    UndoCheck check{.problems = held_packages(handle, targets.remove)};
    if (check.problems.empty() && targets.refused) {
        check.problems.push_back(*targets.refused);
        return check;
    }
    auto sources = locate_package_versions(handle, settings, targets.restore);
    if (!sources)
        return std::unexpected(std::move(sources.error()));
    check.sources = std::move(*sources);
    check.problems.insert(check.problems.end(), check.sources.missing.begin(),
                          check.sources.missing.end());
    return check;
}

Result<std::string> undo(const Settings& settings, const std::string& id,
                         const std::optional<std::string>& confirmed)
{
    const AlpmHandle* opened = nullptr;
    std::vector<RestoredReason> reasons;
    std::vector<std::string> added;
    std::vector<std::string> removed;
    const auto make_plan = [&](const AlpmHandle& handle) -> Result<TransactionPlan> {
        opened = &handle;
        auto targets = undo_targets(handle, id);
        if (!targets)
            return std::unexpected(std::move(targets.error()));
        auto check = check_undo(handle, settings, *targets);
        if (!check)
            return std::unexpected(std::move(check.error()));
        if (!check->problems.empty())
            return fail(joined(check->problems));
        auto files = load_found_packages(handle, check->sources, nullptr);
        if (!files)
            return std::unexpected(std::move(files.error()));
        reasons = reasons_to_restore(handle, *targets, *files);
        TransactionPlan plan =
            undo_plan(std::make_shared<std::vector<LoadedPackage>>(std::move(*files)),
                      std::move(targets->remove));
        plan.check_prepared = [&](const Transaction& transaction) -> Result<> {
            added = names_of(transaction.additions());
            removed = names_of(transaction.removals());
            return {};
        };
        return plan;
    };
    const auto closing = [&](const TransactionSummary& summary) -> Result<std::string> {
        if (summary.nothing_to_do)
            return "there is nothing to undo";
        if (auto set = set_reasons(*opened, reasons); !set)
            return std::unexpected(std::move(set.error()));
        return changes_text(added, removed);
    };
    return run_plan(settings, make_plan, closing, confirmed);
}

// The ID operand of undo and its preflight.
Result<std::string> group_id_operand(const Operands& operands)
{
    return operands.required_text(2, "transaction id");
}

} // namespace

Result<PreflightResponse> undo_preflight(const Settings& settings, const std::string& id)
{
    // Goes after the handle.
    PreviewDownloads downloads;
    auto handle = open_preview_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto targets = undo_targets(*handle, id);
    if (!targets)
        return std::unexpected(std::move(targets.error()));
    auto check = check_undo(*handle, settings, *targets);
    if (!check)
        return std::unexpected(std::move(check.error()));
    if (!check->problems.empty()) {
        PreflightResponse document;
        document.error = joined(check->problems);
        return document;
    }
    auto files = load_found_packages(*handle, check->sources, &downloads);
    if (!files)
        return std::unexpected(std::move(files.error()));
    return preflight(*handle,
                     undo_plan(std::make_shared<std::vector<LoadedPackage>>(std::move(*files)),
                               std::move(targets->remove)));
}

Result<> run_undo(const Operands& operands)
{
    auto id = group_id_operand(operands);
    if (!id)
        return std::unexpected(std::move(id.error()));
    const auto confirmed = operands.plan(3);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return undo(settings, *id, *confirmed); });
    });
}

Result<> run_preflight_undo(const Operands& operands)
{
    auto id = group_id_operand(operands);
    if (!id)
        return std::unexpected(std::move(id.error()));
    return with_settings(
        [&](const Settings& settings) { return write_document(undo_preflight(settings, *id)); });
}

} // namespace larkspur
