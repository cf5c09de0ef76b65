/*
 * Searches the AUR, describes packages in it, finds updates for installed packages that came from
 * elsewhere than the repositories, and fetches build files. Each run_ function checks its operands
 * first, so a usage error returns before with_settings is called; it then hands a worker's Result,
 * value or error alike, to write_document. The search, details and updates workers open a libalpm
 * handle before they ask the AUR, and join the answer with the local and sync databases. Fetching
 * uses no libalpm handle: it prepares the target directory, looks the package up, then downloads
 * and unpacks its snapshot.
 */
#include "aur.hpp"

#include "alpm/handle.hpp"
#include "config/settings_file.hpp"
#include "core/file_io.hpp"
#include "domain/aur.hpp"
#include "protocol/output.hpp"

#include <alpm.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace larkspur {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t k_day = std::int64_t{24} * 60 * 60;
// Both limits are in seconds, like the timestamps they are compared with: 30 days are 2592000 and
// 7 days are 604800.
constexpr std::int64_t k_new_package_seconds = 30 * k_day;
constexpr std::int64_t k_recent_change_seconds = 7 * k_day;

// What the system knows of a name: its installed version, and whether a configured repository
// has a package of that name or one that provides it.
class SystemView {
public:
    // Walks every sync database once and collects package names and provided names in one set, so
    // that the check for each AUR result is a set lookup. A provision counts by its name alone:
    // one written libfoo=2 is stored as libfoo.
    explicit SystemView(const AlpmHandle& handle) : m_local(handle.local_db())
    {
        for (alpm_list_t* db = handle.sync_dbs(); db != nullptr; db = db->next)
            for (alpm_list_t* item = alpm_db_get_pkgcache(static_cast<alpm_db_t*>(db->data));
                 item != nullptr; item = item->next) {
                auto* package = static_cast<alpm_pkg_t*>(item->data);
                m_repository_names.emplace(alpm_pkg_get_name(package));
                for (alpm_list_t* provision = alpm_pkg_get_provides(package); provision != nullptr;
                     provision = provision->next)
                    m_repository_names.emplace(static_cast<alpm_depend_t*>(provision->data)->name);
            }
    }

    // Copies the version, because libalpm's string belongs to the package and goes with the
    // handle.
    std::optional<std::string> installed_version(const std::string& name) const
    {
        alpm_pkg_t* package = alpm_db_get_pkg(m_local, name.c_str());
        if (package == nullptr)
            return std::nullopt;
        return std::string(alpm_pkg_get_version(package));
    }
    bool in_repositories(const std::string& name) const
    {
        return m_repository_names.contains(name);
    }

private:
    // Borrowed from the handle given to the constructor, which must outlive this object.
    alpm_db_t* m_local;
    std::set<std::string> m_repository_names;
};

// The wall clock, not a steady one: the result is subtracted from Unix timestamps.
std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both age tests are strict: a package submitted exactly 30 days before now is no longer new, one
// submitted a second later still is. The caller passes now in, so that all packages of one
// response are measured against the same moment.
AurRisk risk_of(const AurPackageDetails& package, const SystemView& system, std::int64_t now)
{
    return {
        .orphan = !package.maintainer.has_value(),
        .out_of_date = package.out_of_date.has_value(),
        .new_package = now - package.first_submitted < k_new_package_seconds,
        .recently_adopted_or_changed = now - package.last_modified < k_recent_change_seconds,
        .shadows_repo_package = system.in_repositories(package.name),
        .installed_version = system.installed_version(package.name),
    };
}

// Empties the package it is given. The risk must be filled in before the call, since it is moved
// along with the other fields.
AurPackage summary_of(AurPackageDetails&& package)
{
    return {
        .id = package.id,
        .name = std::move(package.name),
        .package_base_id = package.package_base_id,
        .package_base = std::move(package.package_base),
        .maintainer = std::move(package.maintainer),
        .version = std::move(package.version),
        .description = std::move(package.description),
        .url = std::move(package.url),
        .url_path = std::move(package.url_path),
        .num_votes = package.num_votes,
        .popularity = package.popularity,
        .out_of_date = package.out_of_date,
        .first_submitted = package.first_submitted,
        .last_modified = package.last_modified,
        .risk = std::move(package.risk),
    };
}

Result<AurSearchResponse> aur_search(const Settings& settings, const std::string& query,
                                     const std::string& by)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto found = search_aur(settings, by, query);
    if (!found)
        return std::unexpected(std::move(found.error()));
    // Built only after the search succeeded, so a failed request does not cost a walk through all
    // the repositories.
    const SystemView system(*handle);
    const auto now = now_seconds();
    AurSearchResponse response{.warnings = std::move(found->warnings)};
    // The risk comes first: risk_of looks the package up by its name, which summary_of moves away.
    for (auto& package : found->packages) {
        package.risk = risk_of(package, system, now);
        response.results.push_back(summary_of(std::move(package)));
    }
    return response;
}

// Expects names without duplicates, which run_aur_info sees to. A found package is moved out of
// the map and its entry erased, so a second mention of the same name would be reported as missing.
Result<AurInfoResponse> aur_details(const Settings& settings, const std::vector<std::string>& names)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto found = aur_info(settings, names);
    if (!found)
        return std::unexpected(std::move(found.error()));
    const SystemView system(*handle);
    const auto now = now_seconds();
    // The key is a copy of the name, made before the package itself is moved into the pair's
    // second member.
    std::map<std::string, AurPackageDetails> by_name;
    for (auto& package : found->packages)
        by_name.emplace(package.name, std::move(package));
    // In the order asked for, whatever order the RPC gave.
    AurInfoResponse response;
    for (const auto& name : names) {
        const auto package = by_name.find(name);
        if (package == by_name.end()) {
            response.missing.push_back(name);
            continue;
        }
        package->second.risk = risk_of(package->second, system, now);
        response.packages.push_back(std::move(package->second));
        by_name.erase(package);
    }
    return response;
}

Result<AurUpdatesResponse> aur_updates(const Settings& settings)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // The installed packages no configured repository holds by name, as pacman -Qm lists them.
    std::vector<std::pair<std::string, std::string>> foreign;
    for (alpm_list_t* item = alpm_db_get_pkgcache(handle->local_db()); item != nullptr;
         item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        const char* name = alpm_pkg_get_name(package);
        bool in_sync = false;
        // Looks for the exact name and stops at the first database that has it. Provisions do not
        // count here, unlike in SystemView: a package whose name is merely provided by a
        // repository package is still foreign.
        for (alpm_list_t* db = handle->sync_dbs(); db != nullptr && !in_sync; db = db->next)
            in_sync = alpm_db_get_pkg(static_cast<alpm_db_t*>(db->data), name) != nullptr;
        if (!in_sync)
            foreign.emplace_back(name, alpm_pkg_get_version(package));
    }
    AurUpdatesResponse response;
    // With nothing foreign installed, the answer is empty and no request is made.
    if (foreign.empty())
        return response;
    std::vector<std::string> names;
    for (const auto& [name, version] : foreign)
        names.push_back(name);
    auto found = aur_info(settings, names);
    if (!found)
        return std::unexpected(std::move(found.error()));
    // The pointers lead into found->packages, which must stay alive and unchanged until the loop
    // below is done.
    std::map<std::string, const AurPackageDetails*> by_name;
    for (const auto& package : found->packages)
        by_name.emplace(package.name, &package);
    for (const auto& [name, version] : foreign) {
        const auto package = by_name.find(name);
        if (package == by_name.end()) {
            response.not_in_aur.push_back(name);
            continue;
        }
        // Compares as pacman does, not as text: 1.10-1 is newer than 1.9-1, and 1:0.5-1 is newer
        // than 2.0-1 because of its epoch. A package whose installed version is equal or newer
        // appears in neither list.
        if (alpm_pkg_vercmp(package->second->version.c_str(), version.c_str()) > 0)
            response.updates.push_back({.name = name,
                                        .current_version = version,
                                        .new_version = package->second->version,
                                        .out_of_date = package->second->out_of_date});
    }
    return response;
}

// Tells aur_fetch whether the directory is this run's own, and so may be removed after a failure.
enum class Made { now, before };

// The directory the build files go to: empty and the running user's, or made now.
Result<Made> prepare_fetch_dir(const fs::path& dir)
{
    struct stat status {};
    // lstat looks at a symbolic link itself, so a path ending in a link's name fails the directory
    // test below even if the link leads to an empty directory.
    if (::lstat(dir.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return std::unexpected(errno_error("'" + dir.string() + "'", errno));
        // Makes the last component only: a missing parent is an error. If something appeared at
        // the path since the lstat, mkdir fails instead of taking it over.
        if (::mkdir(dir.c_str(), 0755) != 0)
            return std::unexpected(errno_error("making '" + dir.string() + "'", errno));
        return Made::now;
    }
    if (!S_ISDIR(status.st_mode))
        return fail("'" + dir.string() + "' is not a directory");
    if (status.st_uid != ::geteuid())
        return fail("'" + dir.string() + "' is not owned by the user running (uid " +
                    std::to_string(::geteuid()) + ")");
    // is_empty also returns false when it fails, so the message is chosen by ec: otherwise an
    // unreadable directory would be reported as not empty.
    std::error_code ec;
    if (!fs::is_empty(dir, ec) || ec)
        return fail(ec ? "reading '" + dir.string() + "': " + ec.message()
                       : "'" + dir.string() + "' is not empty");
    return Made::before;
}

Result<AurFetchResponse> fetch_into(const Settings& settings, const std::string& name,
                                    const fs::path& dir)
{
    auto found = aur_info(settings, {name});
    if (!found)
        return std::unexpected(std::move(found.error()));
    // Takes only the entry with exactly this name. The snapshot is then unpacked under its package
    // base, which can differ from the name when one base builds several packages.
    const auto package = std::ranges::find(found->packages, name, &AurPackageDetails::name);
    if (package == found->packages.end())
        return fail("no AUR package " + name);
    auto snapshot = fetch_aur_snapshot(settings, package->url_path);
    if (!snapshot)
        return std::unexpected(std::move(snapshot.error()));
    auto files = unpack_aur_snapshot(*snapshot, package->package_base, dir);
    if (!files)
        return std::unexpected(std::move(files.error()));
    return AurFetchResponse{
        .package_base = package->package_base, .dir = dir.string(), .files = std::move(*files)};
}

Result<AurFetchResponse> aur_fetch(const Settings& settings, const std::string& name,
                                   const fs::path& dir)
{
    if (::geteuid() == 0)
        return fail("aur-fetch does not run as root: fetch and build AUR packages as a plain "
                    "user, then install the built file");
    // Runs before any request, so an unusable directory is reported without asking the AUR.
    auto made = prepare_fetch_dir(dir);
    if (!made)
        return std::unexpected(std::move(made.error()));
    // rmdir removes only an empty directory, so if unpacking failed after writing something, the
    // directory and its contents stay. Its result is ignored, and the caller gets the error of the
    // fetch. A directory that existed before is left in place.
    auto fetched = fetch_into(settings, name, dir);
    // A directory this run made goes again when nothing came into it.
    if (!fetched && *made == Made::now)
        ::rmdir(dir.c_str());
    return fetched;
}

} // namespace

Result<> run_aur_search(const Operands& operands)
{
    auto query = operands.required_text(2, "query");
    if (!query)
        return std::unexpected(std::move(query.error()));
    const std::string by = operands.optional_text(3).value_or("name-desc");
    if (!is_aur_search_field(by))
        return fail_usage("unknown AUR search field '" + by + "': one of " +
                          aur_search_fields_text());
    // A one-character query such as "r" is refused for name-desc, the default, and accepted for
    // maintainer.
    if (by != "maintainer" && query->size() < 2)
        return fail_usage("an AUR search needs at least 2 characters");
    return with_settings(
        [&](const Settings& settings) { return write_document(aur_search(settings, *query, by)); });
}

// The first invalid name ends the command. Repeated names are dropped and the order of first
// mention is kept, so "b a b" asks for b and a; aur_details relies on this.
Result<> run_aur_info(const Operands& operands)
{
    std::vector<std::string> names;
    for (auto& name : operands.name_list(2)) {
        if (auto valid = check_package_name(name); !valid)
            return std::unexpected(std::move(valid.error()));
        if (std::ranges::find(names, name) == names.end())
            names.push_back(std::move(name));
    }
    if (names.empty())
        return fail_usage("missing operand: names");
    return with_settings(
        [&](const Settings& settings) { return write_document(aur_details(settings, names)); });
}

Result<> run_aur_updates(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(aur_updates(settings)); });
}

Result<> run_aur_fetch(const Operands& operands)
{
    auto name = operands.package_name(2, "name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto dir = operands.required_text(3, "dir");
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    // Checked on the path as given. The normalising below works on the text alone, without looking
    // at the disk: /tmp/x/../y becomes /tmp/y, and that form is what is used, reported and shown
    // in error messages.
    if (!fs::path(*dir).is_absolute())
        return fail_usage("the directory must be an absolute path: '" + *dir + "'");
    return with_settings([&](const Settings& settings) {
        return write_document(aur_fetch(settings, *name, fs::path(*dir).lexically_normal()));
    });
}

} // namespace larkspur
