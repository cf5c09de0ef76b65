/*
 * Downloads package files through libalpm, optionally into a temporary directory that lasts as
 * long as its owning object. That object must be created before the fetch, because creating it
 * changes the handle's cache directory list, which is where libalpm takes its target from. The
 * fetch itself uses the object only to choose what an interrupted download deletes. Destroying it
 * removes the directory but leaves its path in the handle's list.
 */
#include "domain/package_urls.hpp"

#include "alpm/courses.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/package_text.hpp"
#include "alpm/private_db_dir.hpp"
#include "core/file_io.hpp"

#include <alpm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

namespace larkspur {

namespace fs = std::filesystem;

Result<std::unique_ptr<PrivateCache>> PrivateCache::create(const AlpmHandle& handle)
{
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so from then on this
    // string is the real path.
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                          "/larkspur-fetch-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(errno_error("creating the download directory " + pattern, errno));
    // Owned from here on, so each later error return also deletes the directory.
    std::unique_ptr<PrivateCache> cache(new PrivateCache(pattern));
    if (const auto owner = download_owner(handle.config().download_user))
        if (::chown(pattern.c_str(), owner->uid, owner->gid) != 0)
            return std::unexpected(
                errno_error("handing " + pattern + " to the download user", errno));
    const std::string first = pattern + "/";
    alpm_list_t* dirs = alpm_list_add(nullptr, const_cast<char*>(first.c_str()));
    // Copied first, since setting the new list frees the one these strings come from.
    const std::vector<std::string> others = strings_of(alpm_option_get_cachedirs(handle.get()));
    for (const auto& dir : others)
        dirs = alpm_list_add(dirs, const_cast<char*>(dir.c_str()));
    const int status = alpm_option_set_cachedirs(handle.get(), dirs);
    // Frees the nodes only; the strings belong to `first` and `others`, and libalpm has made its
    // own copies.
    alpm_list_free(dirs);
    if (status != 0)
        return std::unexpected(alpm_failure(handle.get(), "setting the download directory"));
    return cache;
}

PrivateCache::~PrivateCache()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(m_path, error);
}

Result<std::vector<std::string>> fetch_package_urls(const AlpmHandle& handle,
                                                    const std::vector<std::string>& urls,
                                                    const PrivateCache* private_cache)
{
    alpm_list_t* list = nullptr;
    for (const auto& url : urls)
        list = alpm_list_add(list, const_cast<char*>(url.c_str()));
    // Must start null: libalpm rejects a result list that is already set.
    alpm_list_t* fetched = nullptr;
    int status = 0;
    {
        // Declared before the download guard, so it is destroyed after it and covers the whole
        // download.
        std::optional<AbandonStep> remove;
        if (private_cache != nullptr) {
            // Removed at once, on the abandoning thread: the private directory is ours alone,
            // and what the stopped download could still add there is gone with the process.
            remove.emplace([path = private_cache->path()](const Error&) -> AbandonFinish {
                std::error_code error;
                fs::remove_all(path, error);
                return {};
            });
        } else {
            // The cache is shared with every other download: only the partial files of these
            // names go, once the downloading thread stands still. libalpm names a download after
            // the URL's last segment.
            std::vector<std::string> names;
            // "x/foo.pkg" gives "foo.pkg"; without a slash, npos + 1 wraps to 0 and the whole text
            // is the name.
            for (const auto& url : urls)
                names.push_back(url.substr(url.rfind('/') + 1));
            remove.emplace([files = package_download_files(handle.get(), names)](
                               const Error&) -> AbandonFinish {
                return [&files] { abandon_package_files(files); };
            });
        }
        const AbandonableDownload abandonable("downloading the package files");
        status = alpm_fetch_pkgurl(handle.get(), list, &fetched);
    }
    alpm_list_free(list);
    // Copied out and freed before the status check, so a failed download leaks nothing.
    std::vector<std::string> paths = strings_of(fetched);
    alpm_list_free_inner(fetched, std::free);
    alpm_list_free(fetched);
    if (status != 0)
        return std::unexpected(alpm_failure(handle.get(), "downloading the package files"));
    return paths;
}

} // namespace larkspur
