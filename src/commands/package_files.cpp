/*
 * Answers questions about installed packages and their files, and changes a package's install
 * reason. Each command has a run function that reads the operands first, so a bad operand fails
 * before the settings are read, and a second function that takes the settings and returns the
 * answer or an error. File listings and owners are answered from the pacman configuration, reverse
 * dependencies and the reason preflight from loaded package records, and the file check and the
 * reason change through an opened libalpm handle. Only the reason change begins a transaction, and
 * it reports as a stream; the others write one document.
 */
#include "package_files.hpp"

#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/local_db.hpp"
#include "alpm/transaction.hpp"
#include "config/pacman_conf.hpp"
#include "core/parallel.hpp"
#include "domain/file_check.hpp"
#include "protocol/output.hpp"
#include "records/local_files.hpp"
#include "records/package_file_answers.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

// The installed package `name` on an opened handle.
Result<alpm_pkg_t*> installed_package(const AlpmHandle& handle, const std::string& name)
{
    // The package belongs to the handle's local database. The caller doesn't free it and must keep
    // the handle open for as long as it uses the pointer.
    alpm_pkg_t* package = alpm_db_get_pkg(handle.local_db(), name.c_str());
    if (package == nullptr)
        return not_installed(name);
    return package;
}

// The installed packages' records with their dependencies, and the handle they may point into.
struct InstalledRecords {
    // The order of the members matters: they are destroyed in reverse, so the records go before
    // the handle they may point into.
    AlpmHandle handle;
    LocalPackages local;
};

Result<InstalledRecords> installed_records(const Settings& settings)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // Dependencies are read because both callers work on how packages relate to each other. The
    // load needs the handle in place, so the handle is moved into the result only afterwards.
    LocalPackages local = load_local_packages(*handle, SyncReader::index, Dependencies::read);
    return InstalledRecords{.handle = std::move(*handle), .local = std::move(local)};
}

} // namespace

Result<PackageFilesResponse> package_file_listing(const Settings& settings, const std::string& name)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    // No handle is opened in this function: the configuration is all it passes on, and an error in
    // reading it ends the command first.
    return package_files_answer(*config, name);
}

Result<> run_package_files(const Operands& operands)
{
    auto name = package_files_operand(operands);
    if (!name)
        return std::unexpected(std::move(name.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(package_file_listing(settings, *name));
    });
}

Result<FileOwnerResponse> file_owners(const Settings& settings, const std::string& path)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    return file_owner_answer(*config, path);
}

Result<> run_file_owner(const Operands& operands)
{
    auto path = file_owner_operand(operands);
    if (!path)
        return std::unexpected(std::move(path.error()));
    return with_settings(
        [&](const Settings& settings) { return write_document(file_owners(settings, *path)); });
}

Result<RequiredByResponse> required_by_listing(const Settings& settings,
                                               const RequiredByQuery& query)
{
    auto installed = installed_records(settings);
    if (!installed)
        return std::unexpected(std::move(installed.error()));
    // An empty answer means that the queried package isn't among the installed ones, and it
    // becomes the "not installed" error. An installed package that nothing requires is a different
    // case and still gets an answer.
    auto answer = required_by_answer(installed->local.packages, query);
    if (!answer)
        return not_installed(query.name);
    return std::move(*answer);
}

Result<> run_required_by(const Operands& operands)
{
    auto query = required_by_operands(operands);
    if (!query)
        return std::unexpected(std::move(query.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(required_by_listing(settings, *query));
    });
}

// Looks the package up before taking the lock, so an unknown name fails without touching it. Then
// come the lock, the check for an interruption and the change itself, in that order: once the
// reason is set, nothing is left that could fail. The returned text is the message of success,
// such as "foo: install reason has been set to 'explicitly installed'".
Result<std::string> set_install_reason(const Settings& settings, const ReasonChange& change)
{
    auto handle = open_system_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto package = installed_package(*handle, change.name);
    if (!package)
        return std::unexpected(std::move(package.error()));
    // An empty transaction, as pacman -D holds one: only for the lock, released on every path.
    auto lock = Transaction::begin(handle->get(), 0);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    // Interrupted (a signal, a cancel line) before the change: nothing is changed.
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    // Decides both the value handed to libalpm and the wording of the message, so the two can't
    // disagree. Any reason other than dependency counts as explicit.
    const bool dependency = change.reason == InstallReason::dependency;
    if (alpm_pkg_set_reason(*package,
                            dependency ? ALPM_PKG_REASON_DEPEND : ALPM_PKG_REASON_EXPLICIT) != 0)
        return std::unexpected(
            alpm_failure(handle->get(), "setting the install reason of '" + change.name + "'"));
    return change.name + ": install reason has been set to " +
           (dependency ? "'installed as dependency'" : "'explicitly installed'");
}

Result<> run_set_reason(const Operands& operands)
{
    auto change = reason_change_operands(operands);
    if (!change)
        return std::unexpected(std::move(change.error()));
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return set_install_reason(settings, *change); });
    });
}

// Works on the loaded records alone and begins no transaction, so it neither takes the lock nor
// changes the reason. It reads its operands with the same function as the change itself.
Result<ReasonPreflightResponse> reason_preflight(const Settings& settings,
                                                 const ReasonChange& change)
{
    auto installed = installed_records(settings);
    if (!installed)
        return std::unexpected(std::move(installed.error()));
    auto answer = reason_preflight_answer(installed->local.packages, change);
    if (!answer)
        return not_installed(change.name);
    return std::move(*answer);
}

Result<> run_preflight_set_reason(const Operands& operands)
{
    auto change = reason_change_operands(operands);
    if (!change)
        return std::unexpected(std::move(change.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(reason_preflight(settings, *change));
    });
}

// Checks one package, or every installed one when no name is given. A name that isn't installed
// ends the check with an error before any file is looked at.
Result<FileCheckResponse> file_check(const Settings& settings,
                                     const std::optional<std::string>& name)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    std::vector<alpm_pkg_t*> packages;
    if (name) {
        auto package = installed_package(*handle, *name);
        if (!package)
            return std::unexpected(std::move(package.error()));
        packages.push_back(*package);
    } else {
        // The list is the package cache of the handle: it is only walked here, not freed, and the
        // collected pointers stay usable while the handle is open.
        for (alpm_list_t* item = alpm_db_get_pkgcache(handle->local_db()); item != nullptr;
             item = item->next)
            packages.push_back(static_cast<alpm_pkg_t*>(item->data));
    }
    FileCheckResponse response;
    // Counts the packages handed to the check, not those with findings: with 300 installed and two
    // of them modified, checked is 300 and packages holds two records.
    response.checked = packages.size();
    // Each thread holds an mtree reader and checksum buffers of its own: four keep the peak
    // memory near pacman's and the checksums four at a time.
    const unsigned threads = std::min(reading_threads(), 4U);
    // A package can land in both lists, one or neither: unchecked when it comes with such an
    // entry, packages when it has missing or modified files. The order of the two steps matters,
    // as the first still reads the record's name and the second moves the record away.
    for (auto& [record, unchecked] : check_package_files(handle->get(), packages, threads)) {
        if (unchecked)
            response.unchecked.push_back({record.name, std::move(*unchecked)});
        if (!record.missing.empty() || !record.modified.empty())
            response.packages.push_back(std::move(record));
    }
    return response;
}

Result<> run_check_files(const Operands& operands)
{
    // Two levels: the outer result fails only for an operand that is refused, while a missing name
    // is a valid, empty optional inside it. Passed on as it is, that empty value selects all
    // installed packages.
    const auto name = operands.optional_package_name(2);
    if (!name)
        return std::unexpected(std::move(name.error()));
    return with_settings(
        [&](const Settings& settings) { return write_document(file_check(settings, *name)); });
}

} // namespace larkspur
