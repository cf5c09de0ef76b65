/*
 * Plans a cache cleaning first and deletes later, in two separate calls. Planning reads the cache
 * directories, ranks the files of each directory, name and architecture from oldest to newest, and
 * pairs each file that goes with its signature while summing sizes and hashing the paths. Removal
 * then works from that plan alone: it neither reads the cache nor ranks again, so a file gone
 * since the planning is an error. Both depend on the order the cache was read in.
 */
#include "domain/cache_cleaning.hpp"

#include "core/digest.hpp"
#include "core/file_io.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <tuple>
#include <utility>

namespace larkspur {

namespace {

namespace fs = std::filesystem;

// The architecture makepkg writes between the last dash and ".pkg.tar" of a file name that
// parse_package_file_name accepted.
std::string_view architecture_of(std::string_view filename)
{
    const std::string_view stem = filename.substr(0, filename.rfind(".pkg.tar"));
    // "foo-1.0-1-x86_64.pkg.tar.zst" is cut to "foo-1.0-1-x86_64", whose last dash leaves
    // "x86_64".
    return stem.substr(stem.rfind('-') + 1);
}

// paccache ranks the files of one name and architecture in one directory on their own.
using RankKey = std::tuple<std::string, std::string_view, std::string_view>;

// The name and architecture are views into `file`, so a key must not outlive the element it was
// made from.
RankKey rank_key(const CacheFile& file)
{
    return {file.path.parent_path().string(), file.name, architecture_of(file.filename)};
}

// Gives nothing for whatever is not a regular file and for every stat failure, so an unreadable
// signature counts as none.
std::optional<std::int64_t> regular_file_size(const fs::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::int64_t>(info.st_size);
}

Result<> remove_file(const fs::path& path, const OnRemoved& on_removed)
{
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(errno_error("removing '" + path.string() + "'", errno));
    on_removed(path);
    return {};
}

} // namespace

std::vector<CacheFile> select_cache_removals(const std::vector<CacheFile>& files,
                                             const InstalledVersions& installed, CacheKeep keep)
{
    // The files are ordered by name, then version, so the files of one rank key come oldest
    // first; how many of each there are tells how many of the oldest go.
    std::map<RankKey, std::uint64_t> counts;
    for (const CacheFile& file : files)
        ++counts[rank_key(file)];
    std::map<RankKey, std::uint64_t> seen;
    std::vector<CacheFile> removals;
    for (const CacheFile& file : files) {
        const RankKey key = rank_key(file);
        // The rank is the number of older files under the same key, starting at 0.
        const std::uint64_t rank = seen[key]++;
        const auto version = installed.find(file.name);
        const std::uint64_t kept = version != installed.end() ? keep.installed : keep.uninstalled;
        // The first test keeps the unsigned subtraction from wrapping around. With 4 files and 3
        // kept, 4 - 3 = 1, so only rank 0 goes on to the next check.
        if (counts[key] <= kept || rank >= counts[key] - kept)
            continue;
        if (version != installed.end() && version->second == file.version)
            continue;
        removals.push_back(file);
    }
    return removals;
}

Result<CacheCleaning> plan_cache_cleaning(const std::vector<std::string>& cache_dirs,
                                          const InstalledVersions& installed, CacheKeep keep)
{
    auto files = read_package_cache(cache_dirs);
    if (!files)
        return std::unexpected(std::move(files.error()));
    CacheCleaning cleaning;
    std::string plan_text;
    // The selection holds copies, so moving from them leaves `files` whole for the count below.
    // Path and size are read before the move.
    for (CacheFile& file : select_cache_removals(*files, installed, keep)) {
        CacheRemoval removal;
        fs::path signature = file.path;
        signature += ".sig";
        if (auto size = regular_file_size(signature)) {
            removal.signature = std::move(signature);
            removal.signature_size = *size;
        }
        cleaning.freed += file.size + removal.signature_size;
        plan_text += file.path.string() + "\n";
        removal.file = std::move(file);
        cleaning.remove.push_back(std::move(removal));
    }
    cleaning.kept = files->size() - cleaning.remove.size();
    auto plan = sha256_text(plan_text);
    if (!plan)
        return std::unexpected(std::move(plan.error()).with_context("computing the plan"));
    cleaning.plan = std::move(*plan);
    return cleaning;
}

Result<> remove_cache_files(const CacheCleaning& cleaning, const std::function<Result<>()>& proceed,
                            const OnRemoved& on_removed)
{
    for (const CacheRemoval& removal : cleaning.remove) {
        if (auto go_on = proceed(); !go_on)
            return go_on;
        if (auto removed = remove_file(removal.file.path, on_removed); !removed)
            return removed;
        // A signature is removed without asking `proceed` again, so a stop never falls between a
        // package and its signature.
        if (removal.signature)
            if (auto removed = remove_file(*removal.signature, on_removed); !removed)
                return removed;
    }
    return {};
}

} // namespace larkspur
