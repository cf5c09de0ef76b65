/*
 * Finds out whether the running system lags behind its installed packages.
 * reboot_reasons_for_updates looks ahead, at updates not yet installed; reboot_needed looks at the
 * present state, through the kernel's module directory, install dates against the boot time, and
 * processes that still map deleted package files. The process search reads /proc, gathers the
 * deleted paths and keeps those that the local database lists. What cannot be read in /proc adds
 * nothing to the answer instead of failing it. unit_of_cgroup and deleted_files_of_maps work on
 * text alone.
 */
#include "domain/reboot.hpp"

#include "core/file_io.hpp"
#include "core/text.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

namespace larkspur {

namespace {

// The kernel appends this to the path of a mapped file that has been unlinked, as happens when an
// upgrade replaces a library.
constexpr std::string_view k_deleted = " (deleted)";
// The packages whose new version only takes effect with a new boot.
constexpr const char* k_boot_packages[] = {"glibc", "systemd"};

// In the form of libalpm's file lists: no leading slash, and a trailing one for a directory.
// Release "6.1.0" gives "usr/lib/modules/6.1.0/".
std::string modules_entry(const std::string& release)
{
    return "usr/lib/modules/" + release + "/";
}

bool lists_file(alpm_pkg_t* package, const std::string& path)
{
    return alpm_filelist_contains(alpm_pkg_get_files(package), path.c_str()) != nullptr;
}

// The boot time in seconds since the epoch, the same scale as libalpm's install dates.
std::optional<std::int64_t> boot_time()
{
    auto text = read_file("/proc/stat");
    if (!text)
        return std::nullopt;
    // The newline ties the match to the start of a line. "\nbtime " is 7 characters long, hence
    // the 7 below, and from_chars stops at the end of the digits.
    const auto at = text->find("\nbtime ");
    if (at == std::string::npos)
        return std::nullopt;
    std::int64_t value = 0;
    const char* first = text->data() + at + 7;
    const auto [end, error] = std::from_chars(first, text->data() + text->size(), value);
    return error == std::errc() ? std::optional<std::int64_t>(value) : std::nullopt;
}

struct MappingProcess {
    std::int64_t pid = 0;
    std::vector<std::string> deleted; // absolute paths
};

std::vector<MappingProcess> processes_with_deleted_files()
{
    std::vector<MappingProcess> found;
    auto proc = DirectoryStream::open("/proc");
    if (!proc)
        return found;
    while (const dirent* entry = proc->next()) {
        std::int64_t pid = 0;
        const std::string_view name = entry->d_name;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        // Process directories are all digits. "self" yields no number and "12x" stops short of the
        // end, so both are passed over.
        if (error != std::errc() || end != name.data() + name.size())
            continue;
        auto maps = read_file("/proc/" + std::string(name) + "/maps");
        if (!maps)
            continue; // another user's process, or gone
        auto deleted = deleted_files_of_maps(*maps);
        if (!deleted.empty())
            found.push_back({.pid = pid, .deleted = std::move(deleted)});
    }
    // Directory order is not defined; sorting by pid keeps the answer stable.
    std::ranges::sort(found, {}, &MappingProcess::pid);
    return found;
}

// Of `paths` (absolute), those that some installed package lists.
std::set<std::string> listed_by_packages(const AlpmHandle& handle,
                                         const std::set<std::string>& paths)
{
    std::set<std::string> listed;
    for (alpm_list_t* item = alpm_db_get_pkgcache(handle.local_db()); item != nullptr;
         item = item->next) {
        // libalpm lists files without the leading slash, so `c_str() + 1` turns
        // "/usr/lib/libz.so.1" into "usr/lib/libz.so.1". This needs paths that start with "/", as
        // deleted_files_of_maps gives.
        alpm_filelist_t* files = alpm_pkg_get_files(static_cast<alpm_pkg_t*>(item->data));
        for (const auto& path : paths)
            if (!listed.contains(path) &&
                alpm_filelist_contains(files, path.c_str() + 1) != nullptr)
                listed.insert(path);
        // Each path is inserted once, so equal sizes mean that all are found and the remaining
        // packages need no look.
        if (listed.size() == paths.size())
            break;
    }
    return listed;
}

// Deleted files that no package lists, such as temporary files, are no sign of an upgrade, so a
// process with only those is left out.
std::vector<StaleProcess> stale_processes(const AlpmHandle& handle)
{
    const auto mapping = processes_with_deleted_files();
    // The paths of all processes are looked up together, so the package lists are walked once and
    // not once for each process.
    std::set<std::string> candidates;
    for (const auto& process : mapping)
        candidates.insert(process.deleted.begin(), process.deleted.end());
    if (candidates.empty())
        return {};
    const auto listed = listed_by_packages(handle, candidates);
    std::vector<StaleProcess> processes;
    for (const auto& process : mapping) {
        StaleProcess stale{.pid = process.pid};
        for (const auto& path : process.deleted)
            if (listed.contains(path))
                stale.files.push_back(path);
        if (stale.files.empty())
            continue;
        std::ranges::sort(stale.files);
        const std::string dir = "/proc/" + std::to_string(process.pid);
        auto command = read_file(dir + "/comm");
        // The process may have ended since its maps were read. It is still reported, with "?" for
        // its name and no unit.
        stale.command = command ? std::string(trim(*command)) : "?";
        if (auto cgroup = read_file(dir + "/cgroup"))
            stale.unit = unit_of_cgroup(*cgroup);
        processes.push_back(std::move(stale));
    }
    return processes;
}

} // namespace

// Empty when uname fails. Callers test for that, since an empty release would give a path that
// names no kernel.
std::string running_release()
{
    struct utsname name {};
    if (::uname(&name) != 0)
        return {};
    return name.release;
}

// Reasons about the kernel come first, in the order of `updates`; those for k_boot_packages follow
// in the order of that array.
std::vector<std::string> reboot_reasons_for_updates(const AlpmHandle& handle,
                                                    const std::vector<UpdateInfo>& updates)
{
    std::vector<std::string> reasons;
    const std::string release = running_release();
    const std::string modules = modules_entry(release);
    for (const auto& update : updates) {
        alpm_pkg_t* installed = alpm_db_get_pkg(handle.local_db(), update.name.c_str());
        // The file list of the installed version is what counts: it tells which package owns the
        // modules of the kernel now running, whatever that package is called.
        if (installed == nullptr || release.empty() || !lists_file(installed, modules))
            continue;
        reasons.push_back(update.name + " " + update.current_version + " -> " + update.new_version +
                          " owns the running kernel's modules (/" +
                          modules.substr(0, modules.size() - 1) + "): reboot after the upgrade");
    }
    for (const char* name : k_boot_packages)
        for (const auto& update : updates)
            if (update.name == name)
                reasons.push_back(update.name + " " + update.current_version + " -> " +
                                  update.new_version + ": a reboot is recommended");
    return reasons;
}

Result<RebootResponse> reboot_needed(const AlpmHandle& handle)
{
    RebootResponse response;
    // libalpm gives the root with a trailing slash, so the relative modules entry can follow it
    // directly.
    const std::string root = alpm_option_get_root(handle.get());
    const std::string release = running_release();
    struct stat status {};
    const std::string modules = root + modules_entry(release);
    if (!release.empty() && ::stat(modules.c_str(), &status) != 0)
        response.reboot.push_back("the running kernel's modules are gone (" +
                                  modules.substr(0, modules.size() - 1) +
                                  "): another kernel was installed; reboot into it");
    if (const auto booted = boot_time()) {
        for (const char* name : k_boot_packages) {
            alpm_pkg_t* package = alpm_db_get_pkg(handle.local_db(), name);
            // Strictly later: a package installed in the very second of the boot is not reported.
            // With a boot at 1000, an install date of 1001 is and 1000 is not.
            if (package != nullptr && alpm_pkg_get_installdate(package) > *booted)
                response.reboot.push_back(std::string(name) + " " + alpm_pkg_get_version(package) +
                                          " was installed after the boot: a reboot is "
                                          "recommended");
        }
    }
    // /proc describes the running system, whose paths match the local database only when that
    // database belongs to "/".
    if (root == "/")
        response.processes = stale_processes(handle);
    return response;
}

// Gives the innermost service or scope of a process from the text of its cgroup file, or nullopt
// when it is in neither.
std::optional<std::string> unit_of_cgroup(std::string_view cgroup)
{
    std::optional<std::string_view> path;
    while (!cgroup.empty()) {
        const auto end = cgroup.find('\n');
        const std::string_view line = cgroup.substr(0, end);
        cgroup.remove_prefix(end == std::string_view::npos ? cgroup.size() : end + 1);
        // The "0::" line of cgroup v2 wins wherever it stands; the v1 systemd hierarchy counts
        // only while no path is set. ":name=systemd:" has 14 characters, which the offset below
        // skips.
        if (line.starts_with("0::"))
            path = line.substr(3);
        else if (const auto at = line.find(":name=systemd:"); at != std::string_view::npos && !path)
            path = line.substr(at + 14);
    }
    if (!path)
        return std::nullopt;
    // Walks from the last component towards the root. "/system.slice/sshd.service/sub" first tries
    // "sub", then returns "sshd.service"; slices are passed over, and "/" ends with nothing.
    std::string_view rest = *path;
    while (!rest.empty()) {
        const auto slash = rest.rfind('/');
        const std::string_view component =
            slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (component.ends_with(".service") || component.ends_with(".scope"))
            return std::string(component);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
    }
    return std::nullopt;
}

// Each path appears once, in the order first met, although a library usually has several mappings.
// `seen` holds views into `maps`, which outlives the call.
std::vector<std::string> deleted_files_of_maps(std::string_view maps)
{
    std::vector<std::string> files;
    std::set<std::string_view> seen;
    while (!maps.empty()) {
        const auto end = maps.find('\n');
        const std::string_view line = maps.substr(0, end);
        maps.remove_prefix(end == std::string_view::npos ? maps.size() : end + 1);
        if (!line.ends_with(k_deleted))
            continue;
        // address, permissions, offset, device, inode, then the path (which may hold spaces)
        std::size_t at = 0;
        // Each round skips spaces and moves to the end of one field, so after five `at` is on the
        // space behind the inode. A line with too few fields ends at npos and is dropped.
        for (int field = 0; field < 5 && at < line.size(); ++field) {
            at = line.find_first_not_of(' ', at);
            at = line.find(' ', at);
        }
        if (at == std::string_view::npos)
            continue;
        at = line.find_first_not_of(' ', at);
        // Only absolute paths are kept, which listed_by_packages relies on when it skips the first
        // character.
        if (at == std::string_view::npos || line[at] != '/')
            continue;
        // Cuts the 10 characters of " (deleted)": of the 28 in "/usr/lib/libz.so.1 (deleted)" the
        // first 18 remain. The suffix holds no "/", so `at` lies before it and the length cannot
        // underflow.
        const std::string_view path = line.substr(at, line.size() - at - k_deleted.size());
        if (seen.insert(path).second)
            files.emplace_back(path);
    }
    return files;
}

} // namespace larkspur
