/*
 * Finds the wanted versions in the cache directories libalpm is configured with and loads their
 * files. Both public functions share one lookup, so they agree on which versions are missing;
 * loading starts only when none is. The first error ends the work, and packages loaded up to then
 * are freed by their owning pointers.
 */
#include "domain/cached_packages.hpp"

#include "alpm/package_text.hpp"
#include "domain/package_cache.hpp"

#include <filesystem>
#include <utility>

namespace larkspur {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> cache_dirs_of(const AlpmHandle& handle)
{
    // As libalpm has them: pacman.conf's, in order.
    return strings_of(alpm_option_get_cachedirs(handle.get()));
}

Result<LoadedPackage> load_package_file(const AlpmHandle& handle, const fs::path& file,
                                        const PackageVersion& wanted)
{
    alpm_pkg_t* loaded = nullptr;
    // The 1 asks libalpm to read the whole archive instead of stopping once the metadata is known.
    if (alpm_pkg_load(handle.get(), file.c_str(), 1,
                      alpm_option_get_local_file_siglevel(handle.get()), &loaded) != 0)
        return std::unexpected(alpm_failure(handle.get(), "loading '" + file.string() + "'"));
    // Takes ownership before the check below, so that a mismatch frees the package on return.
    LoadedPackage package(loaded, &alpm_pkg_free);
    // Compares the metadata inside the file, so a file that holds some other package or version is
    // refused.
    if (wanted.name != alpm_pkg_get_name(loaded) || wanted.version != alpm_pkg_get_version(loaded))
        return fail("the cached file '" + file.string() + "' holds " + alpm_pkg_get_name(loaded) +
                    " " + alpm_pkg_get_version(loaded) + ", not " + wanted.name + " " +
                    wanted.version);
    return package;
}

} // namespace

namespace {

// The first cached file of each of `wanted`, in pacman's search order, and the texts naming
// those the cache lacks.
struct CacheLookup {
    // Lines up with `wanted` index by index only while `missing` is empty, since a missing version
    // adds no entry here.
    std::vector<fs::path> files;
    std::vector<std::string> missing;
};

Result<CacheLookup> look_up(const AlpmHandle& handle, const std::vector<PackageVersion>& wanted)
{
    const auto dirs = cache_dirs_of(handle);
    CacheLookup lookup;
    for (const auto& package : wanted) {
        auto found = find_cached_package(dirs, package.name, package.version);
        // Only a failed search is an error; a version that is not found is recorded and the lookup
        // goes on, so that all missing ones are named.
        if (!found)
            return std::unexpected(std::move(found.error()));
        if (found->empty())
            lookup.missing.push_back("no cached package " + package.name + " " + package.version);
        else
            lookup.files.push_back(found->front().path);
    }
    return lookup;
}

} // namespace

Result<std::vector<std::string>> missing_from_cache(const AlpmHandle& handle,
                                                    const std::vector<PackageVersion>& wanted)
{
    auto lookup = look_up(handle, wanted);
    if (!lookup)
        return std::unexpected(std::move(lookup.error()));
    return std::move(lookup->missing);
}

Result<std::vector<LoadedPackage>> load_cached_packages(const AlpmHandle& handle,
                                                        const std::vector<PackageVersion>& wanted)
{
    auto lookup = look_up(handle, wanted);
    if (!lookup)
        return std::unexpected(std::move(lookup.error()));
    if (!lookup->missing.empty()) {
        // Two missing versions read "no cached package a 1-1; no cached package b 2-1"; the
        // separator is left out before the first.
        std::string message;
        for (const auto& text : lookup->missing)
            message += (message.empty() ? "" : "; ") + text;
        return fail(std::move(message));
    }
    const auto& files = lookup->files;
    std::vector<LoadedPackage> loaded;
    // Nothing is missing at this point, so files[i] belongs to wanted[i].
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        auto package = load_package_file(handle, files[i], wanted[i]);
        if (!package)
            return std::unexpected(std::move(package.error()));
        loaded.push_back(std::move(*package));
    }
    return loaded;
}

} // namespace larkspur
