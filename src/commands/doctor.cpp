/*
 * Runs a series of checks on a pacman system and collects their results, each a pass or a finding
 * with a message and, where there is one, a suggested remedy. The configuration is read first and
 * is the one thing whose failure ends the run; a package database that cannot be opened turns the
 * checks that need it into findings instead. One list of pending updates serves the keyring,
 * partial upgrade and disk space checks. The sync database check also fills the file times that
 * the partial upgrade check compares with pacman's log, so it has to run before it. Separately, a
 * second command removes a stale database lock and reports what it did.
 */
#include "doctor.hpp"

#include "alpm/compat.hpp"
#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/package_text.hpp"
#include "config/pacman_conf.hpp"
#include "core/http.hpp"
#include "core/text.hpp"
#include "domain/db_lock.hpp"
#include "domain/hooks.hpp"
#include "domain/mirror_list.hpp"
#include "domain/mirror_ranking.hpp"
#include "domain/pacman_log/upgrades.hpp"
#include "domain/updates.hpp"
#include "protocol/events.hpp"
#include "protocol/output.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace larkspur {

namespace {

// Looked up in the local database and compared by pointer-free string equality with the names of
// pending updates, so one constant serves both tests in keyring_check.
constexpr const char* k_keyring_package = "archlinux-keyring";
// Seconds in a day, computed in 64 bits because it divides differences of file times.
constexpr std::int64_t k_day = std::int64_t{24} * 60 * 60;

// A passed check leaves the fix member unset; the message still says what was found, so that it is
// worth showing.
DoctorCheck passed(std::string name, std::string message)
{
    return {.name = std::move(name), .ok = true, .message = std::move(message)};
}

// A nullopt fix means that the check has no remedy to offer, as when the databases or the lock
// could not be read at all.
DoctorCheck finding(std::string name, std::string message, std::optional<std::string> fix)
{
    return {
        .name = std::move(name), .ok = false, .message = std::move(message), .fix = std::move(fix)};
}

// "1.5 GiB", "312.0 KiB", "17 bytes"
std::string size_text(std::int64_t bytes)
{
    // Starts at KiB because plain bytes return early, so index 0 stands for one division by 1024.
    static constexpr const char* k_units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The first division happens before the test, which matches unit 0 being KiB. 1610612736 bytes
    // become 1572864, then 1536 with unit 1, then 1.5 with unit 2, giving "1.5 GiB". The bound on
    // unit stops at TiB, so larger values print as a big number of TiB rather than running past
    // the table.
    for (value /= 1024; value >= 1024 && unit + 1 < std::size(k_units); value /= 1024)
        ++unit;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, k_units[unit]);
    return text;
}

// A directory as the messages show it: without the trailing '/' that only some pacman releases
// keep.
std::string shown(std::string path)
{
    // The size test keeps the root directory "/" as it is; without it the path would become empty.
    while (path.size() > 1 && path.ends_with('/'))
        path.pop_back();
    return path;
}

// Formats in the local time zone of the process. The pattern gives 16 characters for a four-digit
// year, well within the buffer.
std::string date_text(std::int64_t time)
{
    const auto seconds = static_cast<std::time_t>(time);
    std::tm fields{};
    ::localtime_r(&seconds, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &fields);
    return text;
}

// The order of the tests decides the answer: a failed inspection, then no lock, then a lock
// somebody holds, then a lock whose state is open, and last a stale one. A held lock passes, since
// it is normal while a package manager runs.
DoctorCheck lock_check(const PacmanConfig& config)
{
    const auto file = lock_file_of(config.db_path);
    auto state = inspect_lock(file);
    if (!state)
        return finding("lock", state.error().message, std::nullopt);
    if (!state->exists)
        return passed("lock", "no database lock (" + file.string() + ")");
    if (!state->holders.empty())
        return passed("lock", "the database lock is held by " +
                                  holder_text(state->holders.front()) +
                                  ": a package manager is at work");
    // No holder was found here, but that alone does not prove the lock stale: processes of other
    // users may be closed to inspection. With three of them the message says "3 other processes
    // could not be inspected", and the advice is to run the removal as root, which can see more.
    if (!state->stale())
        return finding("lock",
                       file.string() +
                           " exists and no process this user can inspect has it open; " +
                           count_of(state->uninspected, "other process", "other processes") +
                           " could not be inspected, so it may still be in use",
                       "larkspur-backend unlock-stale (as root: it removes the lock only when it "
                       "is stale)");
    return finding("lock", "stale database lock " + file.string() + ": no process has it open",
                   "larkspur-backend unlock-stale");
}

// Follows symbolic links, so a link whose target is gone counts as absent.
bool exists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// Judges the keyring directory first, then the keyring package. The package counts as current when
// it does not appear among the pending updates, so no version comparison is made here and the
// result is as fresh as the sync databases behind that list.
DoctorCheck keyring_check(const PacmanConfig& config, const AlpmHandle& handle,
                          const UpdatesResponse& updates)
{
    const std::string gpg_dir = with_trailing_slash(config.gpg_dir);
    const std::string gpg_shown = shown(config.gpg_dir);
    // GnuPG keeps public keys in pubring.gpg or, in the newer keybox format, in pubring.kbx;
    // either one is enough to call the keyring initialised.
    if (!exists(gpg_dir + "pubring.gpg") && !exists(gpg_dir + "pubring.kbx"))
        return finding("keyring", "the keyring in " + gpg_shown + " is not initialised",
                       "larkspur-backend keyring-init");
    alpm_pkg_t* installed = alpm_db_get_pkg(handle.local_db(), k_keyring_package);
    // Returns before the update loop, so the version read at the end has a package to come from.
    if (installed == nullptr)
        return passed("keyring", "the keyring in " + gpg_shown + " is initialised; " +
                                     k_keyring_package + " is not installed");
    for (const auto& update : updates.updates)
        if (update.name == k_keyring_package)
            return finding("keyring",
                           std::string(k_keyring_package) + " " + update.current_version +
                               " is older than " + update.new_version + " in " + update.repository +
                               ": newer packages may fail their signature "
                               "check",
                           "larkspur-backend install archlinux-keyring, then upgrade");
    return passed("keyring", "the keyring in " + gpg_shown + " is initialised; " +
                                 k_keyring_package + " " + alpm_pkg_get_version(installed) +
                                 " is current");
}

DoctorCheck download_user_check(const PacmanConfig& config)
{
    if (!config.download_user)
        return passed("download_user", "DownloadUser is not set: downloads run as root");
    // The returned entry lives in storage owned by the C library; it is tested for null and not
    // kept.
    if (::getpwnam(config.download_user->c_str()) == nullptr)
        return finding("download_user",
                       "DownloadUser '" + *config.download_user + "' is no user of this system",
                       "create the user " + *config.download_user +
                           " or change DownloadUser in pacman.conf");
    return passed("download_user", "downloads run as " + *config.download_user);
}

// The Landlock ABI the kernel offers, or the errno that says it offers none.
int landlock_abi()
{
#ifdef SYS_landlock_create_ruleset
    constexpr unsigned k_ruleset_version = 1U << 0; // LANDLOCK_CREATE_RULESET_VERSION
    // With a null attribute, size 0 and the version flag, the call creates no ruleset and returns
    // the highest supported ABI version, so there is no descriptor to close.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, k_ruleset_version);
    // Errors come back negated to share one int with the version: positive is an ABI, negative an
    // errno. A kernel without the system call gives -ENOSYS, and one with Landlock disabled at
    // boot gives -EOPNOTSUPP.
    return abi > 0 ? static_cast<int>(abi) : -errno;
#else
    // The headers used for the build do not define the system call number, so the kernel cannot be
    // asked; this reads the same as a kernel that lacks the call.
    return -ENOSYS;
#endif
}

DoctorCheck sandbox_check(const PacmanConfig& config)
{
    // Turning off the file system part is enough to pass, because Landlock is needed for that
    // part.
    if (config.disable_sandbox || config.disable_sandbox_filesystem)
        return passed("sandbox", "the download sandbox's file system part is off");
    const int abi = landlock_abi();
    if (abi > 0)
        return passed("sandbox", "Landlock ABI " + std::to_string(abi) +
                                     " is available for the download sandbox");
    // Negating the result again turns it back into the errno that strerror expects.
    return finding("sandbox",
                   std::string("the download sandbox is on but the kernel offers no Landlock (") +
                       std::strerror(-abi) + ")",
                   "boot a kernel with Landlock enabled (lsm=landlock,...), or set "
                   "DisableSandbox in pacman.conf");
}

// What databases_check learns from the sync database files and hands on to partial_upgrade_check.
struct DatabaseFiles {
    // Names of configured repositories whose database file could not be examined, in configuration
    // order.
    std::vector<std::string> missing;
    std::optional<std::int64_t> newest_change; // ctime: when this system last wrote one
};

// Makes one pass over the configured repositories and produces two results: the returned struct
// and the text appended to message, one part per repository. The caller passes an empty string, so
// the separator appears only between parts.
DatabaseFiles database_files(const PacmanConfig& config, std::string& message)
{
    DatabaseFiles files;
    const std::int64_t now = std::time(nullptr);
    for (const auto& repo : config.repos) {
        struct stat status {};
        if (!message.empty())
            message += "; ";
        if (::stat(sync_database_file(config.db_path, repo.name).c_str(), &status) != 0) {
            files.missing.push_back(repo.name);
            message += repo.name + ": never downloaded";
            continue;
        }
        // Whole days, rounded down: a file modified 36 hours ago gives 129600 / 86400 = 1. A
        // modification time ahead of the clock would give a negative age and is shown as 0 days;
        // the clamp also keeps the conversion to size_t below from wrapping.
        const std::int64_t days = std::max<std::int64_t>(0, (now - status.st_mtime) / k_day);
        message +=
            repo.name + ": " + count_of(static_cast<std::size_t>(days), "day", "days") + " old";
        // Takes the change time here while the age above uses the modification time, which a
        // downloader can set to the server's value. The first file found supplies its own time as
        // the starting maximum, so newest_change stays empty only when no file was found.
        files.newest_change = std::max(files.newest_change.value_or(status.st_ctime),
                                       static_cast<std::int64_t>(status.st_ctime));
    }
    return files;
}

// Fills files as a second result for partial_upgrade_check, on every path. Age by itself is not a
// finding: it is reported in the message, and a missing database is what fails the check.
DoctorCheck databases_check(const PacmanConfig& config, DatabaseFiles& files)
{
    std::string message;
    files = database_files(config, message);
    if (config.repos.empty())
        return passed("databases", "no repository is configured");
    if (!files.missing.empty())
        return finding("databases", message, "larkspur-backend sync-database");
    return passed("databases", message);
}

// What pacman -Dk finds in the local database, in its words and its order: entries without their
// description or file list (and then nothing else, as pacman stops there), then dependencies no
// installed package satisfies, installed packages that conflict, and files two packages own.
struct DatabaseFindings {
    std::vector<std::string> broken_entries;
    std::vector<std::string> missing_dependencies;
    std::vector<std::string> conflicts;
    std::vector<std::string> shared_files;
};

// Examines the directory entries themselves rather than libalpm's package cache. An entry lacking
// both files yields two problems, the description first. If the directory cannot be opened, the
// iterator starts at its end and the result is empty.
std::vector<std::string> broken_entries(const std::filesystem::path& local_dir)
{
    std::vector<std::string> names;
    std::error_code error;
    // ALPM_DB_VERSION is a file that libalpm keeps beside the package directories; without the
    // exception it would be reported as a package missing both of its files.
    for (const auto& entry : std::filesystem::directory_iterator(local_dir, error))
        if (const std::string name = entry.path().filename().string(); name != "ALPM_DB_VERSION")
            names.push_back(name);
    // Directory iteration has no defined order; sorting keeps the report the same from run to run.
    std::ranges::sort(names);
    std::vector<std::string> problems;
    for (const auto& name : names) {
        if (!std::filesystem::exists(local_dir / name / "desc", error))
            problems.push_back("'" + name + "': description file is missing");
        if (!std::filesystem::exists(local_dir / name / "files", error))
            problems.push_back("'" + name + "': file list is missing");
    }
    return problems;
}

std::vector<std::string> missing_dependencies(alpm_handle_t* handle, alpm_list_t* installed)
{
    std::vector<std::string> problems;
    // Nothing is passed as removed or upgraded, so the installed list is checked against itself as
    // it stands.
    alpm_list_t* missing = alpm_checkdeps(handle, nullptr, nullptr, installed, 0);
    for (alpm_list_t* item = missing; item != nullptr; item = item->next) {
        auto* miss = static_cast<alpm_depmissing_t*>(item->data);
        problems.push_back("missing '" + dependency_text(miss->depend) + "' dependency for '" +
                           miss->target + "'");
        // The text has been copied into the problem by now. The caller owns both the records and
        // the list: each record is freed here, and alpm_list_free afterwards releases just the
        // list nodes.
        alpm_depmissing_free(miss);
    }
    alpm_list_free(missing);
    return problems;
}

std::vector<std::string> installed_conflicts(alpm_handle_t* handle, alpm_list_t* installed)
{
    std::vector<std::string> problems;
    // As with the missing dependencies, the result belongs to the caller; each conflict is freed
    // after its names have been copied, then the list.
    alpm_list_t* conflicts = alpm_checkconflicts(handle, installed);
    for (alpm_list_t* item = conflicts; item != nullptr; item = item->next) {
        auto* conflict = static_cast<alpm_conflict_t*>(item->data);
        // The package names go through alpm_compat because the layout of alpm_conflict_t differs
        // between libalpm releases.
        problems.push_back("'" + alpm_compat::conflict_package1(conflict) + "' conflicts with '" +
                           alpm_compat::conflict_package2(conflict) + "'");
        alpm_conflict_free(conflict);
    }
    alpm_list_free(conflicts);
    return problems;
}

// Gathers the file paths of the installed packages into one vector and sorts it, so that equal
// paths become neighbours and one linear pass finds them, instead of comparing every pair of
// packages.
std::vector<std::string> shared_files(alpm_list_t* installed)
{
    // Both pointers are borrowed from libalpm's package data, which avoids copying a string per
    // installed file; they must not outlive the handle.
    struct Owned {
        const char* path;
        alpm_pkg_t* package;
    };
    std::vector<Owned> files;
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        const alpm_filelist_t* list = alpm_pkg_get_files(package);
        for (std::size_t i = 0; list != nullptr && i < list->count; ++i) {
            const std::string_view path = list->files[i].name;
            // File lists mark directories with a trailing '/'. Many packages share directories
            // such as usr/bin/, which is no error, so they are left out.
            if (!path.empty() && !path.ends_with('/'))
                files.push_back({list->files[i].name, package});
        }
    }
    // Stability keeps owners of the same path in the order of the installed list, so the pairs are
    // named in a predictable order.
    std::ranges::stable_sort(
        files, [](const Owned& a, const Owned& b) { return std::strcmp(a.path, b.path) < 0; });
    std::vector<std::string> problems;
    // Compares neighbours, so a path with owners A, B and C gives two problems, A with B and B
    // with C, not three. Starting at 1 also covers an empty or single-element vector.
    for (std::size_t i = 1; i < files.size(); ++i)
        if (std::strcmp(files[i - 1].path, files[i].path) == 0)
            problems.push_back("file owned by '" + name_of(files[i - 1].package) + "' and '" +
                               name_of(files[i].package) + "': '" + files[i].path + "'");
    return problems;
}

// The local directory is checked first, and the libalpm checks run only if it is whole: missing
// descriptions or file lists would make their dependency, conflict and ownership results
// meaningless.
DatabaseFindings database_findings(const AlpmHandle& handle)
{
    DatabaseFindings findings;
    findings.broken_entries =
        broken_entries(std::filesystem::path(alpm_option_get_dbpath(handle.get())) / "local");
    if (!findings.broken_entries.empty())
        return findings;
    alpm_list_t* installed = alpm_db_get_pkgcache(handle.local_db());
    findings.missing_dependencies = missing_dependencies(handle.get(), installed);
    findings.conflicts = installed_conflicts(handle.get(), installed);
    findings.shared_files = shared_files(installed);
    return findings;
}

// Joins the four kinds of findings into one message and one remedy text.
DoctorCheck database_check(const AlpmHandle& handle)
{
    const DatabaseFindings findings = database_findings(handle);
    std::string message;
    std::string fix;
    // Adds every problem to the message but the remedy once per kind: two missing dependencies and
    // one conflict give three parts in the message and two in the fix. An empty group adds
    // neither.
    const auto add = [&](const std::vector<std::string>& problems, std::string_view remedy) {
        if (problems.empty())
            return;
        for (const auto& problem : problems)
            message += (message.empty() ? "" : "; ") + problem;
        fix += (fix.empty() ? "" : "; ") + std::string(remedy);
    };
    add(findings.broken_entries, "restore the local database's missing files from a backup");
    add(findings.missing_dependencies,
        "install what is missing (larkspur-backend install NAME), or remove what needs it");
    add(findings.conflicts,
        "remove one package of each conflicting pair (larkspur-backend remove NAME)");
    add(findings.shared_files, "reinstall or remove one of the packages that own the same file");
    // Each problem adds non-empty text, so an empty message means that no group had anything to
    // report.
    if (message.empty())
        return passed("database",
                      "no database errors have been found in " +
                          count_of(alpm_list_count(alpm_db_get_pkgcache(handle.local_db())),
                                   "installed package", "installed packages"));
    return finding("database", std::move(message), std::move(fix));
}

// Looks for the state after a database refresh without a full upgrade: updates are pending and a
// sync database was written after the last full upgrade in the log. Installing a single package
// then would mix new packages with old ones.
DoctorCheck partial_upgrade_check(const PacmanConfig& config, const DatabaseFiles& files,
                                  const UpdatesResponse& updates)
{
    const std::string pending = count_of(updates.updates.size(), "update is", "updates are");
    // Tested before the log is read, so a log that cannot be read does not matter when nothing is
    // pending.
    if (updates.updates.empty())
        return passed("partial_upgrade", "no update is pending");
    auto last = pacman_log::last_full_upgrade(config.log_file);
    if (!last)
        return finding("partial_upgrade", last.error().message + "; " + pending + " pending",
                       "larkspur-backend upgrade");
    // Empty when the log has no full upgrade or its entry has no usable time. Both then count as
    // older than the databases, provided a database file exists.
    const std::optional<std::int64_t> upgraded = *last ? (*last)->time : std::nullopt;
    // A normal full upgrade refreshes first: databases written at 10:00 and an upgrade at 10:01
    // pass, while another refresh at 12:00 makes the databases newer and fails the check. With no
    // database file there is nothing to compare, and databases_check reports the missing files.
    if (!files.newest_change || (upgraded && *files.newest_change <= *upgraded))
        return passed("partial_upgrade",
                      pending + " pending, from the same sync databases as the last full upgrade");
    // The entry's own timestamp text is quoted, so this also works for an entry whose time is
    // unset.
    const std::string since =
        *last ? "the last full upgrade (" + (*last)->timestamp + ")" : "any full upgrade";
    return finding("partial_upgrade",
                   "the sync databases (" + date_text(*files.newest_change) + ") are newer than " +
                       since + " and " + pending +
                       " pending: installing single packages now is a partial upgrade",
                   "larkspur-backend upgrade");
}

// One file system with the checked places on it; the needs of those places add up, while the free
// space is common to them.
struct Mount {
    std::vector<std::string> paths;
    std::int64_t free = 0;
    std::int64_t needed = 0;
};

// Estimates the needs of a full upgrade per file system rather than per directory, because the
// root, the cache and the boot directory often share one.
DoctorCheck space_check(const PacmanConfig& config, const UpdatesResponse& updates)
{
    std::int64_t download = 0;
    std::int64_t growth = 0;
    for (const auto& update : updates.updates) {
        download += update.download_size;
        // Net change in installed size, negative for a package that shrinks, so growth can end
        // below zero.
        growth += update.new_size - update.current_size;
    }
    const std::string root = with_trailing_slash(config.root_dir);
    const std::pair<std::string, std::int64_t> places[] = {
        {root, std::max<std::int64_t>(growth, 0)},
        {config.cache_dirs.empty() ? std::string() : config.cache_dirs.front(), download},
        {root + "boot", 0},
    };
    std::map<dev_t, Mount> mounts;
    // The map is sorted by device number; this keeps the file systems in the order in which the
    // places are listed, root first.
    std::vector<dev_t> order;
    std::string unreadable;
    for (const auto& [path, needed] : places) {
        struct stat status {};
        struct statvfs space {};
        // A place that does not exist, such as a system without a boot directory, is left out
        // instead of failing the check.
        if (path.empty() || ::stat(path.c_str(), &status) != 0 ||
            ::statvfs(path.c_str(), &space) != 0)
            continue;
        // Places with the same device number share an entry. A root that needs 300 MiB and a cache
        // that needs 200 MiB on one device are tested together against 500 MiB; two separate tests
        // could both pass with 400 MiB free.
        auto [mount, added] = mounts.try_emplace(status.st_dev);
        if (added)
            order.push_back(status.st_dev);
        mount->second.paths.push_back(shown(path));
        // Assigned rather than added, since each place on the device reports the same space.
        // f_bavail excludes blocks reserved for root and is counted in units of f_frsize.
        mount->second.free =
            static_cast<std::int64_t>(space.f_bavail) * static_cast<std::int64_t>(space.f_frsize);
        mount->second.needed += needed;
    }
    std::string message;
    bool short_of_space = false;
    for (dev_t device : order) {
        const Mount& mount = mounts[device];
        if (!message.empty())
            message += "; ";
        message += mount.paths.front();
        // Lists the other places in brackets after the first, as in "/ (with
        // /var/cache/pacman/pkg, /boot)"; a single place gets no brackets because the loop does
        // not run.
        for (std::size_t i = 1; i < mount.paths.size(); ++i)
            message += (i == 1 ? " (with " : ", ") + mount.paths[i] +
                       (i + 1 == mount.paths.size() ? ")" : "");
        message += ": " + size_text(mount.free) + " free, " + size_text(mount.needed) + " needed";
        short_of_space = short_of_space || mount.free < mount.needed;
    }
    if (short_of_space)
        return finding("space", message,
                       "larkspur-backend clean-cache, or free space on the "
                       "file systems short of it");
    return passed("space", message);
}

// Whether the first enabled server keeps up, by the mirror status service's last sync of it
// against the newest mirror's. A service that cannot be asked leaves that open, not failed.
std::string first_server_state(const Settings& settings, const std::string& first,
                               std::optional<std::string>& behind)
{
    constexpr std::int64_t k_status_timeout_seconds = 10;
    // The configured timeout applies when it is shorter than ten seconds; a longer one is cut, so
    // that a slow service does not hold up the whole run.
    auto body = http_get({.url = settings.mirror_status_url,
                          .timeout_seconds =
                              std::min(settings.http_timeout_seconds, k_status_timeout_seconds)});
    // A failed request and a body that cannot be read end in the same error branch below, with
    // their own messages.
    auto rows = body ? read_status_rows(*body) : std::unexpected(body.error());
    if (!rows)
        return "whether the first is current is unknown: asking the mirror status service '" +
               settings.mirror_status_url + "': " + rows.error().message;
    const auto newest = newest_sync(rows->rows);
    // The service's URL is reduced with server_of before the comparison, to match the form in
    // which the mirror list gives its servers.
    const auto row = std::ranges::find_if(
        rows->rows, [&](const RankedMirror& mirror) { return server_of(mirror.url) == first; });
    if (row == rows->rows.end())
        return "the first, " + first + ", is not in the mirror status service's list";
    const auto synced = row->last_sync ? parse_utc_time(*row->last_sync) : std::nullopt;
    // The lag needs both times: the server's own and the newest in the list.
    if (!synced || !newest)
        return "the mirror status service gives no last sync of the first, " + first;
    // The lag is measured against the newest mirror, not the clock, so a quiet period without any
    // syncs does not make the server look behind.
    const std::int64_t seconds = std::max<std::int64_t>(*newest - *synced, 0);
    char hours[32];
    std::snprintf(hours, sizeof hours, "%.1f", static_cast<double>(seconds) / 3600.0);
    // The limit itself is still accepted. With a limit of 24 hours, 86400 seconds pass, while
    // 90000 seconds are reported as 25.0 hours.
    if (seconds > settings.mirror_max_behind_hours * 3600)
        behind = "the first server, " + first + ", last synced " + hours +
                 " hours before the newest mirror (more than " +
                 std::to_string(settings.mirror_max_behind_hours) + ")";
    return "the first last synced " + std::string(hours) + " hours before the newest mirror";
}

// Examines the mirror list before asking the network, so a list that is unreadable or has no
// enabled server is reported without a request. Only the first enabled server is compared, as
// pacman tries servers in the order of the list.
DoctorCheck mirrors_check(const Settings& settings)
{
    auto list = read_mirror_list(settings);
    if (!list)
        return finding("mirrors", list.error().message,
                       "write a mirror list to " + settings.mirrorlist);
    if (list->enabled_count == 0)
        return finding("mirrors", "no enabled server in " + settings.mirrorlist,
                       "enable a Server line in " + settings.mirrorlist);
    // Dereferenced below without a test for the end: a non-zero enabled_count has to mean that an
    // entry of the list is enabled.
    const auto first = std::ranges::find_if(list->mirrors, &MirrorEntry::enabled);
    std::optional<std::string> behind;
    const std::string state = first_server_state(settings, first->url, behind);
    if (behind)
        return finding("mirrors", *behind,
                       "larkspur-backend rank-mirrors, then write-mirrorlist with the servers it "
                       "puts first");
    return passed("mirrors", count_of(list->enabled_count, "enabled server", "enabled servers") +
                                 " in " + settings.mirrorlist + "; " + state);
}

// The hooks libalpm reads before every transaction: one it cannot read fails them all, whatever
// they touch.
DoctorCheck hooks_check(const PacmanConfig& config, alpm_handle_t* handle)
{
    std::vector<std::string> dirs;
    // An open handle knows the directories libalpm will really use; the configured ones stand in
    // when the handle could not be opened.
    if (handle != nullptr)
        dirs = strings_of(alpm_option_get_hookdirs(handle));
    else
        dirs = config.hook_dirs;
    const HookSet hooks = read_hooks(dirs);
    const auto blockers = unreadable_hooks(handle, hooks);
    if (blockers.empty())
        return passed("hooks", "libalpm reads " + count_of(hooks.hooks.size(), "hook", "hooks") +
                                   " of " + count_of(dirs.size(), "directory", "directories"));
    // Names each blocking file with its owner and the reason, since the remedy differs: a
    // package's file returns on reinstallation, one without an owner does not.
    std::string message = "every transaction fails while libalpm cannot read ";
    message += count_of(blockers.size(), "hook file:", "hook files:");
    for (std::size_t i = 0; i < blockers.size(); ++i)
        message += std::string(i == 0 ? " " : "; ") + blockers[i].path + " (" +
                   (blockers[i].package ? "of " + *blockers[i].package : "owned by no package") +
                   "): " + blockers[i].reason;
    return finding("hooks", message,
                   "correct the file, or move it out of the hook directory (a package's file then "
                   "comes back when the package is reinstalled)");
}

} // namespace

// Returns an error only when the configuration cannot be read; later failures become findings, so
// the response still holds the other checks. The checks are appended in the order in which they
// appear in the output.
Result<DoctorResponse> run_checks(const Settings& settings)
{
    auto config = read_system_config(settings);
    if (!config)
        return std::unexpected(std::move(config.error()));
    DoctorResponse response;
    response.checks.push_back(lock_check(*config));

    auto handle = open_handle(settings, *config, Release::at_exit);
    // A handle that failed to open passes its error on here. A value in updates therefore implies
    // a valid handle, which the keyring check relies on when it dereferences both.
    Result<UpdatesResponse> updates =
        handle ? pending_updates(*handle) : std::unexpected(handle.error());
    // Reads the error of updates, so it may be called only where updates holds no value.
    const auto unavailable = [&](std::string name) {
        return finding(std::move(name),
                       "cannot read the package databases: " + updates.error().message,
                       std::nullopt);
    };
    response.checks.push_back(updates ? keyring_check(*config, *handle, *updates)
                                      : unavailable("keyring"));
    // These two checks are absent from the response, not passed, when the libalpm of the build has
    // no download sandbox.
    if constexpr (alpm_compat::k_has_download_sandbox) {
        response.checks.push_back(download_user_check(*config));
        response.checks.push_back(sandbox_check(*config));
    }
    // Filled by the next call and read by partial_upgrade_check; moving that check ahead of it
    // would leave newest_change empty and make pending updates pass.
    DatabaseFiles files;
    response.checks.push_back(databases_check(*config, files));
    // Depends on the handle and not on updates, so the local database is still examined when
    // listing the updates failed.
    response.checks.push_back(
        handle ? database_check(*handle)
               : finding("database", "cannot read the package databases: " + handle.error().message,
                         std::nullopt));
    response.checks.push_back(updates ? partial_upgrade_check(*config, files, *updates)
                                      : unavailable("partial_upgrade"));
    response.checks.push_back(updates ? space_check(*config, *updates) : unavailable("space"));
    response.checks.push_back(mirrors_check(settings));
    response.checks.push_back(hooks_check(*config, handle ? handle->get() : nullptr));
    return response;
}

Result<> run_doctor(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(run_checks(settings)); });
}

// Loads the settings and configuration itself inside the streamed function, so that a failure
// there is reported in the same way as one from the removal.
Result<> run_unlock_stale(const Operands& /*operands*/)
{
    return streamed([]() -> Result<std::string> {
        auto settings = load_settings(settings_path());
        if (!settings)
            return std::unexpected(std::move(settings.error()));
        auto config = read_system_config(*settings);
        if (!config)
            return std::unexpected(std::move(config.error()));
        const auto file = lock_file_of(config->db_path);
        // The decision whether the lock is stale is left to this call, made at the time of
        // removal; an earlier doctor result is not relied on.
        auto unlocked = remove_stale_lock(file);
        if (!unlocked)
            return std::unexpected(std::move(unlocked.error()));
        // Having no lock to remove is a success with its own message, so the command can be
        // repeated.
        if (*unlocked == Unlocked::no_lock)
            return "no database lock: " + file.string() + " does not exist";
        // Emitted after the removal succeeded, so the warning does not appear for a lock that was
        // left in place.
        emit_event(events::Log{.level = "warning",
                               .message = "removed the stale database lock " + file.string()});
        return "removed the stale database lock " + file.string();
    });
}

} // namespace larkspur
