/*
 * Turns wanted package versions into loaded libalpm packages in two stages.
 * locate_package_versions decides for each version whether a cached file or an Archive URL
 * supplies it, and collects those found in neither place without stopping. load_found_packages
 * then picks where downloads go and passes the list to load_package_sources, which fetches the
 * URLs together before it loads anything. An empty cached_file is the mark that separates the two
 * origins throughout, and it also selects the signature level.
 */
#include "domain/cached_packages.hpp"

#include "alpm/callbacks.hpp"
#include "alpm/package_text.hpp"
#include "domain/package_archive.hpp"
#include "domain/package_cache.hpp"

#include <algorithm>
#include <map>
#include <optional>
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
                                        const PackageVersion& wanted, int level)
{
    alpm_pkg_t* loaded = nullptr;
    if (alpm_pkg_load(handle.get(), file.c_str(), 1, level, &loaded) != 0)
        return std::unexpected(alpm_failure(handle.get(), "loading '" + file.string() + "'"));
    // Owned from here on, so that a package refused by the comparison below is freed as well. What
    // counts is the name and version inside the package, not those in the file's name.
    LoadedPackage package(loaded, &alpm_pkg_free);
    if (wanted.name != alpm_pkg_get_name(loaded) || wanted.version != alpm_pkg_get_version(loaded))
        return fail("the file '" + file.string() + "' holds " + alpm_pkg_get_name(loaded) + " " +
                    alpm_pkg_get_version(loaded) + ", not " + wanted.name + " " + wanted.version);
    return package;
}

// The file name a URL's download gets: libalpm names it after the URL's last segment.
std::string_view downloaded_name(std::string_view url)
{
    // "pool/a.pkg" gives "a.pkg". Without a slash rfind returns npos, npos + 1 wraps to 0 and the
    // whole text is the name.
    return url.substr(url.rfind('/') + 1);
}

// The files a download into the cache directories adds (a package and its signature): noted
// before it, removed again when what it brought is refused, so that no later run finds an
// unverified file in the cache and takes it for a file of the cache (at LocalFileSigLevel).
class AddedFiles {
public:
    // Has to run before the download, because it keeps just the names that do not exist yet; a
    // file that was already in the cache is thus left alone by remove(). Two directories and one
    // URL make four candidates, the package and its ".sig" in each.
    AddedFiles(const std::vector<std::string>& dirs, const std::vector<std::string>& urls)
    {
        for (const auto& dir : dirs)
            for (const auto& url : urls)
                for (const char* suffix : {"", ".sig"}) {
                    fs::path file = fs::path(dir) / (std::string(downloaded_name(url)) + suffix);
                    std::error_code error;
                    // The status of the entry itself, so a symbolic link counts as present even
                    // when its target is gone.
                    if (!fs::exists(fs::symlink_status(file, error)))
                        m_absent.push_back(std::move(file));
                }
    }

    void remove()
    {
        for (const auto& file : m_absent) {
            std::error_code ignored;
            // Many of the noted names were never created, as the download need not fill each
            // directory; removing a name that is not there is no error.
            fs::remove(file, ignored);
        }
    }

private:
    std::vector<fs::path> m_absent;
};

} // namespace

bool PackageSources::from_archive() const
{
    // Versions in `missing` do not count, and an empty `found` gives false.
    return std::ranges::any_of(
        found, [](const PackageSource& source) { return source.cached_file.empty(); });
}

Result<PackageSources> locate_package_versions(const AlpmHandle& handle, const Settings& settings,
                                               const std::vector<PackageVersion>& wanted)
{
    const auto dirs = cache_dirs_of(handle);
    const auto architectures = archive_architectures(handle.config());
    // Kept by package name for the length of the call, so two wanted versions of one package cost
    // a single request.
    std::map<std::string, std::vector<ArchiveFile>, std::less<>> listings;
    PackageSources sources;
    for (const auto& package : wanted) {
        auto cached = find_cached_package(dirs, package.name, package.version);
        if (!cached)
            return std::unexpected(std::move(cached.error()));
        if (!cached->empty()) {
            sources.found.push_back({.package = package, .cached_file = cached->front().path});
            continue;
        }
        auto listing = listings.find(package.name);
        if (listing == listings.end()) {
            auto files = read_archive_listing(settings, package.name, architectures);
            // A signal under a guard cancels the request: the interruption is the error.
            if (auto interrupted = SignalGuard::check(); !interrupted)
                return std::unexpected(std::move(interrupted.error()));
            if (!files)
                return std::unexpected(
                    std::move(files.error())
                        .with_context("no cached package " + package.name + " " + package.version));
            listing = listings.emplace(package.name, std::move(*files)).first;
        }
        // The listing's order puts the preferred file of a version first.
        const auto file =
            std::ranges::find(listing->second, package.version, &ArchiveFile::version);
        // A version in neither place is noted and the loop goes on, so the caller gets the whole
        // list of them; an interruption or an unreadable listing ends the call instead.
        if (file == listing->second.end())
            sources.missing.push_back("no cached package " + package.name + " " + package.version +
                                      " in the cache or the Archive");
        else
            sources.found.push_back({.package = package, .archive_url = file->url});
    }
    return sources;
}

Result<std::vector<LoadedPackage>> load_package_sources(const AlpmHandle& handle,
                                                        const std::vector<PackageSource>& found,
                                                        const PrivateCache* private_cache)
{
    // The Archive's files in one download, as pacman -U fetches its URLs.
    std::vector<std::string> urls;
    for (const auto& source : found)
        if (source.cached_file.empty())
            urls.push_back(source.archive_url);
    std::vector<std::string> fetched;
    std::optional<AddedFiles> added;
    if (!urls.empty()) {
        // Noted for the shared cache only: a private directory is removed as a whole by its owner.
        if (private_cache == nullptr)
            added.emplace(cache_dirs_of(handle), urls);
        auto paths = fetch_package_urls(handle, urls, private_cache);
        // A failed download may still have left some of its files behind, so they are removed here
        // too.
        if (!paths) {
            if (added)
                added->remove();
            return std::unexpected(std::move(paths.error()));
        }
        fetched = std::move(*paths);
    }
    // The way out for errors after the download. It takes back all that the download added, even
    // when the file refused is a cached one; packages loaded so far are freed with the vector.
    const auto refused = [&](Error error) -> Result<std::vector<LoadedPackage>> {
        if (added)
            added->remove();
        return std::unexpected(std::move(error));
    };
    std::vector<LoadedPackage> loaded;
    for (const auto& source : found) {
        fs::path file = source.cached_file;
        int level = alpm_option_get_local_file_siglevel(handle.get());
        if (file.empty()) {
            // Matched by file name, so nothing here depends on the order in which libalpm returns
            // its paths.
            const auto path = std::ranges::find_if(fetched, [&](const std::string& candidate) {
                return fs::path(candidate).filename() == downloaded_name(source.archive_url);
            });
            if (path == fetched.end())
                return refused(Error::failure("downloading '" + source.archive_url +
                                              "': libalpm gave no file"));
            file = *path;
            // A file just downloaded is held to the remote level, though it now lies on disk like
            // a cached one.
            level = alpm_option_get_remote_file_siglevel(handle.get());
        }
        auto package = load_package_file(handle, file, source.package, level);
        if (!package)
            return refused(std::move(package.error()));
        loaded.push_back(std::move(*package));
    }
    return loaded;
}

Result<std::vector<LoadedPackage>> load_found_packages(const AlpmHandle& handle,
                                                       const PackageSources& sources,
                                                       PreviewDownloads* preview)
{
    // With everything cached there is no download, so neither callbacks nor a private directory
    // are set up and `preview` stays as it was.
    if (!sources.from_archive())
        return load_package_sources(handle, sources.found, nullptr);
    if (preview == nullptr) {
        install_transaction_callbacks(handle.get());
        return load_package_sources(handle, sources.found, nullptr);
    }
    preview->guard.emplace();
    auto created = PrivateCache::create(handle);
    if (!created)
        return std::unexpected(std::move(created.error()));
    // Handed to `preview` before loading starts, so the directory has its owner even when the load
    // fails.
    preview->cache = std::move(*created);
    return load_package_sources(handle, sources.found, preview->cache.get());
}

} // namespace larkspur
