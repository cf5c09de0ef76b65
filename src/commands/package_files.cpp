#include "package_files.hpp"

#include "alpm/compat.hpp"
#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/transaction.hpp"
#include "config/pacman_conf.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"
#include "domain/file_check.hpp"
#include "domain/local_files.hpp"
#include "domain/orphans.hpp"
#include "domain/required_by.hpp"
#include "protocol/output.hpp"
#include "records/record_fields.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

std::unexpected<Error> not_installed(const std::string& name)
{
    return fail("package '" + name + "' is not installed");
}

std::string reason_text(alpm_pkgreason_t reason)
{
    return reason_word(reason == ALPM_PKG_REASON_DEPEND);
}

std::string type_on_disk(std::string path)
{
    // Without the slash, so that a symlink where a directory was is seen as one.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    if (S_ISDIR(st.st_mode))
        return "directory";
    if (S_ISLNK(st.st_mode))
        return "link";
    return "file";
}

// pacman's lrealpath: the directory resolved, the last part as given, unless it is "." or "..".
std::string resolved_path(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string base = path.substr(slash + 1);
    if (base == "." || base == ".." || base.empty()) {
        const std::unique_ptr<char, decltype(&std::free)> whole(::realpath(path.c_str(), nullptr),
                                                                &std::free);
        return whole ? std::string(whole.get()) : path;
    }
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr),
                                                               &std::free);
    if (!resolved)
        return path;
    return with_trailing_slash(resolved.get()) + base;
}

// The installed package `name` on an opened handle.
Result<alpm_pkg_t*> installed_package(const AlpmHandle& handle, const std::string& name)
{
    alpm_pkg_t* package = alpm_db_get_pkg(handle.local_db(), name.c_str());
    if (package == nullptr)
        return not_installed(name);
    return package;
}

struct ReasonOperands {
    std::string name;
    alpm_pkgreason_t reason;
};

Result<ReasonOperands> reason_operands(const Operands& operands)
{
    auto name = operands.package_name(2, "name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto word = operands.required_text(3, "reason");
    if (!word)
        return std::unexpected(std::move(word.error()));
    const auto reason = parse_reason(*word);
    if (!reason)
        return fail_usage("unknown reason '" + *word +
                          "' (expected \"explicit\" or \"dependency\")");
    return ReasonOperands{std::move(*name), *reason};
}

} // namespace

Result<PackageFilesResponse> package_file_listing(const Settings& settings, const std::string& name)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    const LocalPaths paths = local_paths(*config);
    auto entry = find_local_entry(paths.local_dir, name);
    if (!entry)
        return std::unexpected(std::move(entry.error()));
    if (!*entry)
        return not_installed(name);
    auto list = read_file_list((*entry)->dir);
    if (!list)
        return std::unexpected(std::move(list.error()));
    PackageFilesResponse response{.package = name, .files = {}};
    response.files.reserve(list->files.size());
    for (const auto& listed : list->files) {
        std::string path = paths.root + listed;
        std::string type = type_on_disk(path);
        response.files.push_back({.path = std::move(path), .type = std::move(type)});
    }
    return response;
}

Result<> run_package_files(const Operands& operands)
{
    auto name = operands.package_name(2, "name");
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
    const LocalPaths paths = local_paths(*config);

    // pacman -Qo's reading: trailing slashes mark a directory and are dropped before lstat,
    // which would otherwise follow a symlink to a directory.
    std::string file = path;
    bool is_dir = false;
    while (file.size() > 1 && file.back() == '/') {
        file.pop_back();
        is_dir = true;
    }
    struct stat st {};
    const bool missing = ::lstat(file.c_str(), &st) != 0;
    std::string resolved = resolved_path(file);
    if (!missing)
        is_dir = S_ISDIR(st.st_mode);
    if (is_dir)
        resolved = with_trailing_slash(std::move(resolved));

    FileOwnerResponse response{.path = resolved, .owners = {}};
    if (!resolved.starts_with(paths.root))
        return response;
    const std::string relative = resolved.substr(paths.root.size());
    auto entries = list_local_entries(paths.local_dir);
    if (!entries)
        return std::unexpected(std::move(entries.error()));
    auto owners = entries_listing(*entries, relative, is_dir ? Owners::all : Owners::first,
                                  reading_threads());
    if (!owners)
        return std::unexpected(std::move(owners.error()));
    for (auto& entry : *owners)
        response.owners.push_back(
            {.name = std::move(entry.name), .version = std::move(entry.version)});
    return response;
}

Result<> run_file_owner(const Operands& operands)
{
    auto path = operands.required_text(2, "path");
    if (!path)
        return std::unexpected(std::move(path.error()));
    if (!is_valid_utf8(*path))
        return fail_usage("the path is not valid UTF-8");
    if (!path->starts_with('/'))
        return fail_usage("the path is not absolute: '" + *path + "'");
    return with_settings(
        [&](const Settings& settings) { return write_document(file_owners(settings, *path)); });
}

Result<RequiredByResponse> required_by_listing(const Settings& settings, const std::string& name,
                                               std::uint64_t max_depth)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    auto entries = list_local_entries(local_paths(*config).local_dir);
    if (!entries)
        return std::unexpected(std::move(entries.error()));
    // Every package's dependencies are needed; their descs are read on threads, which libalpm's
    // lazy loading of one package after the other cannot do.
    const DependentsIndex index(read_local_relations(*entries, reading_threads()));
    const auto package = index.find(name);
    if (!package)
        return not_installed(name);
    return RequiredByResponse{.package = name,
                              .required_by = find_required_by(index, *package, max_depth)};
}

Result<> run_required_by(const Operands& operands)
{
    auto name = operands.package_name(2, "name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    const std::uint64_t max_depth = operands.count(3, 1);
    return with_settings([&](const Settings& settings) {
        return write_document(required_by_listing(settings, *name, max_depth));
    });
}

std::optional<alpm_pkgreason_t> parse_reason(std::string_view word)
{
    if (word == "explicit")
        return ALPM_PKG_REASON_EXPLICIT;
    if (word == "dependency")
        return ALPM_PKG_REASON_DEPEND;
    return std::nullopt;
}

Result<std::string> set_install_reason(const Settings& settings, const std::string& name,
                                       alpm_pkgreason_t reason)
{
    auto handle = open_system_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto package = installed_package(*handle, name);
    if (!package)
        return std::unexpected(std::move(package.error()));
    // An empty transaction, as pacman -D holds one: only for the lock, released on every path.
    auto lock = Transaction::begin(handle->get(), 0);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    // Interrupted (a signal, a cancel line) before the change: nothing is changed.
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    if (alpm_pkg_set_reason(*package, reason) != 0)
        return std::unexpected(
            alpm_failure(handle->get(), "setting the install reason of '" + name + "'"));
    return name + ": install reason has been set to " +
           (reason == ALPM_PKG_REASON_DEPEND ? "'installed as dependency'"
                                             : "'explicitly installed'");
}

Result<> run_set_reason(const Operands& operands)
{
    auto parsed = reason_operands(operands);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return with_settings([&](const Settings& settings) {
        return streamed([&] { return set_install_reason(settings, parsed->name, parsed->reason); });
    });
}

Result<ReasonPreflightResponse> reason_preflight(const Settings& settings, const std::string& name,
                                                 alpm_pkgreason_t reason)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto package = installed_package(*handle, name);
    if (!package)
        return std::unexpected(std::move(package.error()));
    const alpm_pkgreason_t old_reason =
        alpm_compat::is_dependency(*package) ? ALPM_PKG_REASON_DEPEND : ALPM_PKG_REASON_EXPLICIT;
    ReasonPreflightResponse response{.package = name,
                                     .old_reason = reason_text(old_reason),
                                     .new_reason = reason_text(reason),
                                     .new_orphans = {}};
    // The reason is the one part of the orphan test the change touches, and only this
    // package's: it alone can become an orphan.
    if (reason == ALPM_PKG_REASON_DEPEND && old_reason != ALPM_PKG_REASON_DEPEND) {
        const OrphanTest orphans(alpm_db_get_pkgcache(handle->local_db()));
        if (!orphans.is_wanted(*package))
            response.new_orphans.push_back(name);
    }
    return response;
}

Result<> run_preflight_set_reason(const Operands& operands)
{
    auto parsed = reason_operands(operands);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(reason_preflight(settings, parsed->name, parsed->reason));
    });
}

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
        for (alpm_list_t* item = alpm_db_get_pkgcache(handle->local_db()); item != nullptr;
             item = item->next)
            packages.push_back(static_cast<alpm_pkg_t*>(item->data));
    }
    FileCheckResponse response;
    response.checked = packages.size();
    // Each thread holds an mtree reader and checksum buffers of its own: four keep the peak
    // memory near pacman's and the checksums four at a time.
    const unsigned threads = std::min(reading_threads(), 4U);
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
    const auto name = operands.optional_package_name(2);
    if (!name)
        return std::unexpected(std::move(name.error()));
    return with_settings(
        [&](const Settings& settings) { return write_document(file_check(settings, *name)); });
}

} // namespace larkspur
