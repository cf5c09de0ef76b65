#include "alpm/courses.hpp"

#include "alpm/callbacks.hpp"
#include "alpm/compat.hpp"
#include "alpm/package_text.hpp"
#include "config/pacman_conf.hpp"
#include "core/digest.hpp"
#include "core/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fnmatch.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace larkspur {

// Notes what libalpm asks and then gives the same fixed answer a real run gives, so that the
// preflight resolves to the same transaction. Names are stored as strings in the record, which
// outlives the question. Types without a case, such as an ignored or corrupted package, are
// answered but not recorded.
void record_question(PreflightResponse& record, alpm_question_t& question)
{
    switch (question.type) {
    case ALPM_QUESTION_CONFLICT_PKG:
        // A question without a conflict record adds no entry, but still gets its answer below.
        if (const alpm_conflict_t* conflict = question.conflict.conflict)
            record.conflicts.push_back({alpm_compat::conflict_package1(conflict),
                                        alpm_compat::conflict_package2(conflict)});
        break;
    case ALPM_QUESTION_REPLACE_PKG:
        record.replacements.push_back(
            {name_of(question.replace.oldpkg), name_of(question.replace.newpkg)});
        break;
    case ALPM_QUESTION_SELECT_PROVIDER:
        record.providers.push_back({dependency_text(question.select_provider.depend),
                                    names_of(question.select_provider.providers)});
        break;
    case ALPM_QUESTION_IMPORT_KEY: {
        auto key = alpm_compat::import_key_of(&question.import_key);
        // The response takes the fingerprint first and the uid second, the reverse of ImportKey's
        // own order.
        record.keys.push_back({std::move(key.fingerprint), std::move(key.uid)});
        break;
    }
    case ALPM_QUESTION_REMOVE_PKGS:
        for (auto& name : names_of(question.remove_pkgs.packages))
            record.skipped.push_back(std::move(name));
        break;
    default: break;
    }
    answer_question(question);
}

namespace {

// Whether alpm_db_update will download at all: it gives up before it does (and releases the lock
// at once) when no database is to be synchronised or one of those has no server.
bool downloads(alpm_list_t* sync_dbs)
{
    bool any = false;
    for (alpm_list_t* item = sync_dbs; item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        int usage = 0;
        if (alpm_db_get_usage(db, &usage) != 0 || (usage & ALPM_DB_USAGE_SYNC) == 0)
            continue;
        if (alpm_db_get_servers(db) == nullptr)
            return false;
        any = true;
    }
    return any;
}

} // namespace

Result<> refresh_databases(AlpmHandle& handle, bool force)
{
    note_download_method(handle);
    const SignalGuard guard;
    install_refresh_callbacks(handle.get());
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return interrupted;
    // A signal during the download ends the run as pacman ends it, without waiting for libalpm:
    // once the downloading thread stands still, the lock released and the partial files removed.
    const char* lock = alpm_option_get_lockfile(handle.get());
    const std::string lock_file = lock != nullptr ? lock : "";
    const std::string sync_dir = sync_database_dir(alpm_option_get_dbpath(handle.get()));
    const AbandonStep release([&lock_file, &sync_dir](const Error&) -> AbandonFinish {
        return [lock = lock_file, sync = sync_dir] {
            abandon_refresh_files(lock.c_str(), sync.c_str());
        };
    });
    std::optional<AbandonableDownload> abandonable;
    if (downloads(handle.sync_dbs()))
        abandonable.emplace("refreshing the sync databases");
    const int status = alpm_db_update(handle.get(), handle.sync_dbs(), force ? 1 : 0);
    if (status < 0)
        return std::unexpected(transaction_failure(handle.get(), "refreshing the sync databases"));
    return SignalGuard::check();
}

namespace {

// The context is the PreflightResponse that preflight registered with the callback; it must stay
// alive while this callback is installed.
void on_recorded_question(void* context, alpm_question_t* question)
{
    if (question != nullptr)
        record_question(*static_cast<PreflightResponse*>(context), *question);
}

// The answers of a plan whose unresolvable targets are refused. Refused, they are not skipped,
// so a preflight does not list them as such: the failed preparation names them instead.
void on_question_refusing_unresolvable(void* /*context*/, alpm_question_t* question)
{
    if (question == nullptr)
        return;
    answer_question(*question);
    // The override has to follow answer_question, which sets skip to 1, and precede report_answer,
    // so that the log line tells the answer libalpm really gets.
    if (question->type == ALPM_QUESTION_REMOVE_PKGS)
        question->remove_pkgs.skip = 0;
    report_answer(*question);
}

// The removal question is answered directly with 0 and never reaches record_question, which would
// list the packages as skipped and set the answer to 1. Everything else, a null question included,
// goes to the recording callback, which does its own null check.
void on_recorded_question_refusing_unresolvable(void* context, alpm_question_t* question)
{
    if (question != nullptr && question->type == ALPM_QUESTION_REMOVE_PKGS)
        question->remove_pkgs.skip = 0;
    else
        on_recorded_question(context, question);
}

// The step's error, with libalpm's details in the message when the plan asks for them.
Error with_details(Error error, const FailureDetails& details, Details wanted)
{
    // Problems "a" and "b" turn the message "failed" into "failed (a; b)". With no problems, or
    // when the plan does not ask for names, the message stays as it was.
    if (wanted == Details::named && !details.problems.empty()) {
        error.message += " (";
        for (std::size_t i = 0; i < details.problems.size(); ++i)
            error.message += (i == 0 ? "" : "; ") + details.problems[i];
        error.message += ")";
    }
    return error;
}

// A failed prepare or commit: its error as the plan wants it, and libalpm's list handed over.
Error failed_step(Error error, const FailureDetails& details, const TransactionPlan& plan)
{
    // The details are copied, not moved, because the message below is still built from them.
    if (plan.failure != nullptr)
        *plan.failure = details;
    return with_details(std::move(error), details, plan.details);
}

Result<Transaction> begin_with_targets(AlpmHandle& handle, const TransactionPlan& plan, int flags)
{
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    auto transaction = Transaction::begin(handle.get(), flags);
    if (!transaction)
        return transaction;
    if (plan.add_targets) {
        if (auto added = plan.add_targets(handle.get()); !added)
            return std::unexpected(std::move(added.error()));
    }
    return transaction;
}

// Looks the package up by name in the local database; no value means that it is not installed,
// which marks a fresh install in the plan.
std::optional<std::string> installed_version(alpm_handle_t* handle, alpm_pkg_t* package)
{
    alpm_pkg_t* installed = alpm_db_get_pkg(alpm_get_localdb(handle), alpm_pkg_get_name(package));
    return installed != nullptr ? std::optional<std::string>(alpm_pkg_get_version(installed))
                                : std::nullopt;
}

} // namespace

// Describes a transaction after prepare, when dependencies have been resolved. Additions come
// first, then removals, each in libalpm's order. A missing old version means a new install and a
// missing new version a removal.
std::vector<PreflightPackage> planned_packages(alpm_handle_t* handle,
                                               const Transaction& transaction)
{
    std::vector<PreflightPackage> packages;
    for (alpm_list_t* item = transaction.additions(); item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        packages.push_back({.name = alpm_pkg_get_name(package),
                            .old_version = installed_version(handle, package),
                            .new_version = alpm_pkg_get_version(package)});
    }
    for (alpm_list_t* item = transaction.removals(); item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        packages.push_back({.name = alpm_pkg_get_name(package),
                            .old_version = alpm_pkg_get_version(package),
                            .new_version = std::nullopt});
    }
    return packages;
}

Result<std::string> plan_of(const std::vector<PreflightPackage>& packages)
{
    std::string text;
    for (const auto& package : packages)
        text += package.name + '\t' + package.old_version.value_or("") + '\t' +
                package.new_version.value_or("") + '\n';
    auto digest = sha256_text(text);
    if (!digest)
        return std::unexpected(std::move(digest.error()).with_context("computing the plan"));
    return digest;
}

Result<std::string> prepared_plan(alpm_handle_t* handle, const Transaction& transaction)
{
    return plan_of(planned_packages(handle, transaction));
}

Error changed_since_preflight()
{
    return Error::failure("the transaction changed since its preflight");
}

std::vector<std::string> held_packages(const AlpmHandle& handle,
                                       const std::vector<std::string>& names)
{
    std::vector<std::string> held;
    for (const auto& name : names)
        for (const auto& pattern : handle.config().hold_pkg)
            if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
                held.push_back(name + " is designated as a HoldPkg");
                break;
            }
    return held;
}

Result<> refuse_held_removals(const AlpmHandle& handle, const Transaction& transaction)
{
    std::string message;
    for (const auto& held : held_packages(handle, names_of(transaction.removals())))
        message += (message.empty() ? "" : "; ") + held;
    if (message.empty())
        return {};
    return fail(std::move(message));
}

namespace {

// Whether a cache directory holds `file` as libalpm looks for it: a regular file of that name.
bool in_a_cache_dir(alpm_handle_t* handle, const std::string& file)
{
    for (const auto& dir : strings_of(alpm_option_get_cachedirs(handle))) {
        struct stat status {};
        if (::stat((dir + file).c_str(), &status) == 0 && S_ISREG(status.st_mode))
            return true;
    }
    return false;
}

// The package files libalpm is to download for the transaction (the sync packages not cached).
std::vector<alpm_pkg_t*> packages_to_download(const Transaction& transaction,
                                              const std::vector<std::string>& cached)
{
    std::vector<alpm_pkg_t*> packages;
    for (alpm_list_t* item = transaction.additions(); item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        const char* filename = alpm_pkg_get_filename(package);
        if (alpm_pkg_get_origin(package) == ALPM_PKG_FROM_SYNCDB && filename != nullptr &&
            std::ranges::find(cached, filename) == cached.end())
            packages.push_back(package);
    }
    return packages;
}

// What an abandoned package download of the transaction would leave behind.
PackageDownloadFiles package_download_files(alpm_handle_t* handle, const Transaction& transaction)
{
    std::vector<std::string> filenames;
    for (alpm_pkg_t* package :
         packages_to_download(transaction, cached_package_files(handle, transaction)))
        filenames.emplace_back(alpm_pkg_get_filename(package));
    return larkspur::package_download_files(handle, filenames);
}

} // namespace

PackageDownloadFiles package_download_files(alpm_handle_t* handle,
                                            const std::vector<std::string>& filenames)
{
    PackageDownloadFiles files;
    const char* lock = alpm_option_get_lockfile(handle);
    files.lock_file = lock != nullptr ? lock : "";
    files.cache_dirs = strings_of(alpm_option_get_cachedirs(handle));
    for (const std::string& filename : filenames) {
        files.partial_names.push_back(filename + ".part");
        files.partial_names.push_back(filename + ".sig.part");
    }
    for (const auto& dir : files.cache_dirs) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir, error))
            if (entry.path().filename().string().starts_with("download-"))
                files.earlier_download_dirs.push_back(dir + entry.path().filename().string());
    }
    return files;
}

std::vector<std::string> cached_package_files(alpm_handle_t* handle, const Transaction& transaction)
{
    std::vector<std::string> files;
    for (alpm_list_t* item = transaction.additions(); item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        const char* filename = alpm_pkg_get_filename(package);
        if (alpm_pkg_get_origin(package) != ALPM_PKG_FROM_SYNCDB || filename == nullptr)
            continue;
        // libalpm downloads a package whose download size is not 0 or whose file is not in the
        // cache, and one whose signature it wants but finds no .sig of.
        if (alpm_pkg_download_size(package) != 0 || !in_a_cache_dir(handle, filename))
            continue;
        if ((alpm_db_get_siglevel(alpm_pkg_get_db(package)) & ALPM_SIG_PACKAGE) != 0 &&
            !in_a_cache_dir(handle, std::string(filename) + ".sig"))
            continue;
        files.emplace_back(filename);
    }
    return files;
}

Result<TransactionSummary> run_transaction(AlpmHandle& handle, const TransactionPlan& plan)
{
    note_download_method(handle);
    const SignalGuard guard;
    install_transaction_callbacks(handle.get());
    if (plan.unresolvable == Unresolvable::refused)
        alpm_option_set_questioncb(handle.get(), on_question_refusing_unresolvable, nullptr);
    auto transaction = begin_with_targets(handle, plan, plan.flags);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));

    FailureDetails details;
    if (auto prepared = transaction->prepare(&details); !prepared)
        return std::unexpected(failed_step(std::move(prepared.error()), details, plan));
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    if (auto held = refuse_held_removals(handle, *transaction); !held)
        return std::unexpected(std::move(held.error()));
    // The plan is compared once libalpm has resolved everything: what the user confirmed is
    // what commits, or nothing does.
    if (plan.confirmed_plan) {
        auto prepared = prepared_plan(handle.get(), *transaction);
        if (!prepared)
            return std::unexpected(std::move(prepared.error()));
        if (*prepared != *plan.confirmed_plan)
            return std::unexpected(changed_since_preflight());
    }

    if (plan.check_prepared) {
        if (auto checked = plan.check_prepared(*transaction); !checked)
            return std::unexpected(std::move(checked.error()));
    }
    TransactionSummary summary{.added = alpm_list_count(transaction->additions()),
                               .removed = alpm_list_count(transaction->removals())};
    if (transaction->empty()) {
        summary.nothing_to_do = true;
        return summary;
    }
    for (auto& file : cached_package_files(handle.get(), *transaction))
        emit_event(events::Download{.filename = std::move(file), .event = "cached"});
    const LoggedErrors logged(handle.get());
    // Only downloading, nothing of the system is touched: a signal need not wait for libalpm's
    // download (which it cannot interrupt) to end.
    std::optional<AbandonStep> remove_partial_files;
    std::optional<AbandonableDownload> abandonable;
    if ((plan.flags & ALPM_TRANS_FLAG_DOWNLOADONLY) != 0) {
        remove_partial_files.emplace(
            [files = package_download_files(handle.get(), *transaction)](const Error&) {
                return AbandonFinish([files] { abandon_package_files(files); });
            });
        abandonable.emplace("downloading the packages");
    }
    if (auto committed = transaction->commit(&details); !committed) {
        // libalpm says only "failed to run transaction hooks"; which hook and why is in its log.
        if (details.error == ALPM_ERR_TRANS_HOOK_FAILED && !logged.lines().empty()) {
            details.problems = logged.lines();
            if (plan.failure != nullptr)
                *plan.failure = details;
            return std::unexpected(
                with_details(std::move(committed.error()), details, Details::named));
        }
        return std::unexpected(failed_step(std::move(committed.error()), details, plan));
    }
    return summary;
}

namespace {

// errno_error for `path` when this process may not access it as `mode` (R_OK, X_OK) asks; a
// path that is not there is no error (libalpm reports what is missing in its own words).
Result<> check_access(const std::filesystem::path& path, int mode)
{
    if (::access(path.c_str(), mode) == 0)
        return {};
    const int error_number = errno;
    if (error_number == ENOENT)
        return {};
    return std::unexpected(errno_error("reading '" + path.string() + "'", error_number));
}

Result<> check_local_database(const std::filesystem::path& local)
{
    if (auto checked = check_access(local, R_OK | X_OK); !checked)
        return checked;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(local, error)) {
        if (!entry.is_directory(error))
            continue;
        if (auto checked = check_access(entry.path(), X_OK); !checked)
            return checked;
        if (auto checked = check_access(entry.path() / "desc", R_OK); !checked)
            return checked;
    }
    return {};
}

// The sync databases and cache directories a preflight reads, checked for the user it runs as
// (root passes at once).
Result<> check_preview_readable(alpm_handle_t* handle)
{
    const char* db_path = alpm_option_get_dbpath(handle);
    if (auto checked = check_access(sync_database_dir(db_path), X_OK); !checked)
        return checked;
    for (alpm_list_t* item = alpm_get_syncdbs(handle); item != nullptr; item = item->next) {
        const std::string file =
            sync_database_file(db_path, alpm_db_get_name(static_cast<alpm_db_t*>(item->data)));
        if (auto checked = check_access(file, R_OK); !checked)
            return checked;
    }
    for (alpm_list_t* item = alpm_option_get_cachedirs(handle); item != nullptr;
         item = item->next) {
        std::string dir = static_cast<const char*>(item->data);
        if (dir.size() > 1 && dir.ends_with('/'))
            dir.pop_back();
        if (auto checked = check_access(dir, R_OK | X_OK); !checked)
            return checked;
    }
    return {};
}

} // namespace

Result<AlpmHandle> open_preview_handle(const Settings& settings)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    // Before libalpm opens the local database: of one it may not read it says only "could not
    // open database".
    const std::filesystem::path db_path = config->db_path;
    if (auto unlocked = check_unlocked(db_path / "db.lck", "starting the transaction"); !unlocked)
        return std::unexpected(std::move(unlocked.error()));
    if (auto checked = check_local_database(db_path / "local"); !checked)
        return std::unexpected(std::move(checked.error()));
    auto handle = open_handle(settings, std::move(*config), Release::at_exit);
    if (!handle)
        return handle;
    if (auto readable = check_preview_readable(handle->get()); !readable)
        return std::unexpected(std::move(readable.error()));
    return handle;
}

Result<PreflightResponse> preflight(AlpmHandle& handle, const TransactionPlan& plan)
{
    const SignalGuard guard;
    PreflightResponse record;
    install_question_callback(handle.get(),
                              plan.unresolvable == Unresolvable::refused
                                  ? on_recorded_question_refusing_unresolvable
                                  : on_recorded_question,
                              &record);
    // The record lives only as long as this call; the handle may go on to other steps.
    const struct QuestionReset {
        alpm_handle_t* handle;
        ~QuestionReset() { alpm_option_set_questioncb(handle, nullptr, nullptr); }
    } question_reset{handle.get()};
    // Prepared without the lock, as pacman's --print prepares: a plain user may preview, and a
    // preview never stands in the way of a change that starts meanwhile (whose commit then
    // refuses the preview's plan). One under way when the preview starts fails it as a taken
    // lock would, so that no preview is read from a database in the middle of a change.
    if (auto unlocked =
            check_unlocked(alpm_option_get_lockfile(handle.get()), "starting the transaction");
        !unlocked)
        return std::unexpected(std::move(unlocked.error()));
    auto transaction = begin_with_targets(handle, plan, plan.flags | ALPM_TRANS_FLAG_NOLOCK);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));

    FailureDetails details;
    const auto prepared = transaction->prepare(&details);
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    if (!prepared) {
        record.error = std::move(details.reason);
        record.unresolved = std::move(details.unresolved);
        return record;
    }
    if (auto held = refuse_held_removals(handle, *transaction); !held)
        record.error = std::move(held.error().message);
    else if (plan.check_prepared) {
        if (auto checked = plan.check_prepared(*transaction); !checked)
            record.error = std::move(checked.error().message);
    }
    for (alpm_list_t* item = transaction->additions(); item != nullptr; item = item->next)
        record.total_download_size += alpm_pkg_download_size(static_cast<alpm_pkg_t*>(item->data));
    record.packages = planned_packages(handle.get(), *transaction);
    if (!record.error) {
        auto plan_digest = plan_of(record.packages);
        if (!plan_digest)
            return std::unexpected(std::move(plan_digest.error()));
        record.plan = std::move(*plan_digest);
    }
    return record;
}

} // namespace larkspur
