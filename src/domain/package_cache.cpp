#include "domain/package_cache.hpp"

#include "core/package_name.hpp"

#include <alpm.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>
#include <utility>

namespace larkspur {

namespace {

namespace fs = std::filesystem;

bool is_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The compressions makepkg writes packages with (PKGEXT), and none at all.
bool is_package_compression(std::string_view extension)
{
    static constexpr std::string_view k_extensions[] = {"",     ".gz",  ".bz2", ".xz",  ".zst",
                                                        ".lrz", ".lzo", ".Z",   ".lz4", ".lz"};
    return std::ranges::find(k_extensions, extension) != std::end(k_extensions);
}

// makepkg's pkgrel: a positive integer with at most one ".N" subrelease.
bool is_pkgrel(std::string_view pkgrel)
{
    const auto dot = pkgrel.find('.');
    if (dot == std::string_view::npos)
        return is_digits(pkgrel);
    return is_digits(pkgrel.substr(0, dot)) && is_digits(pkgrel.substr(dot + 1));
}

// "[epoch:]pkgver": the epoch is a number, the pkgver has no colon of its own.
bool is_epoch_pkgver(std::string_view version)
{
    const auto colon = version.find(':');
    if (colon != std::string_view::npos) {
        if (!is_digits(version.substr(0, colon)))
            return false;
        version.remove_prefix(colon + 1);
    }
    return !version.empty() && version.find(':') == std::string_view::npos;
}

using FileFilter = std::function<bool(const PackageFileName&)>;

// Identifies a directory however its path is spelt, so that one named twice is read once.
using DirectoryId = std::pair<dev_t, ino_t>;

Error cache_dir_error(const std::string& dir, const std::error_code& error)
{
    return Error::failure(error.message())
        .with_context("reading package cache directory '" + dir + "'");
}

// Appends the package files of one directory that `keep` accepts, ordered by file name.
Result<> scan_cache_dir(const std::string& dir, const FileFilter& keep, std::vector<CacheFile>& out)
{
    const auto first = static_cast<std::ptrdiff_t>(out.size());
    std::error_code error;
    fs::directory_iterator entries(dir, error);
    // pacman makes its cache directory when it first downloads: none yet is an empty cache.
    if (error == std::errc::no_such_file_or_directory)
        return {};
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::string filename = entries->path().filename().string();
        auto parsed = parse_package_file_name(filename);
        if (!parsed || !keep(*parsed))
            continue;
        // stat, not the entry's own type: a link into another directory counts as the file it
        // names. A file that vanished since the listing, a dangling link or a directory with a
        // package's name is no package file.
        struct stat info {};
        if (::stat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        out.push_back(CacheFile{
            .name = std::move(parsed->name),
            .version = std::move(parsed->version),
            .filename = std::move(filename),
            .path = entries->path(),
            .size = static_cast<std::int64_t>(info.st_size),
        });
    }
    if (error)
        return std::unexpected(cache_dir_error(dir, error));
    std::ranges::sort(out.begin() + first, out.end(), {}, &CacheFile::filename);
    return {};
}

// The package files of every directory of `cache_dirs` that `keep` accepts, directory by
// directory in configuration order: the order in which pacman looks for a package file.
Result<std::vector<CacheFile>> scan_cache_dirs(const std::vector<std::string>& cache_dirs,
                                               const FileFilter& keep)
{
    std::vector<CacheFile> files;
    std::set<DirectoryId> seen;
    for (const auto& dir : cache_dirs) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0 && !seen.emplace(info.st_dev, info.st_ino).second)
            continue;
        if (auto scanned = scan_cache_dir(dir, keep, files); !scanned)
            return std::unexpected(std::move(scanned.error()));
    }
    return files;
}

Result<std::vector<CacheFile>> sorted_cache(const std::vector<std::string>& cache_dirs,
                                            const FileFilter& keep)
{
    auto files = scan_cache_dirs(cache_dirs, keep);
    if (!files)
        return files;
    // Stable, so that the same file name in two directories keeps the configuration's order.
    std::ranges::stable_sort(*files, [](const CacheFile& a, const CacheFile& b) {
        if (a.name != b.name)
            return a.name < b.name;
        if (const int order = alpm_pkg_vercmp(a.version.c_str(), b.version.c_str()); order != 0)
            return order < 0;
        return a.filename < b.filename;
    });
    return files;
}

bool every_file(const PackageFileName& /*file*/)
{
    return true;
}

} // namespace

std::optional<PackageFileName> parse_package_file_name(std::string_view filename)
{
    constexpr std::string_view k_marker = ".pkg.tar";
    const auto marker = filename.rfind(k_marker);
    if (marker == std::string_view::npos)
        return std::nullopt;
    if (!is_package_compression(filename.substr(marker + k_marker.size())))
        return std::nullopt;

    std::string_view stem = filename.substr(0, marker);
    const auto arch = stem.rfind('-');
    if (arch == std::string_view::npos || arch + 1 == stem.size())
        return std::nullopt;
    const auto split = split_name_version(stem.substr(0, arch));
    if (!split)
        return std::nullopt;
    const auto rel = split->version.rfind('-');
    if (!is_pkgrel(split->version.substr(rel + 1)) ||
        !is_epoch_pkgver(split->version.substr(0, rel)))
        return std::nullopt;
    // makepkg lets a name start with neither '-' nor '.'.
    if (split->name.front() == '-' || split->name.front() == '.')
        return std::nullopt;
    return PackageFileName{std::string(split->name), std::string(split->version)};
}

Result<std::vector<CacheFile>> read_package_cache(const std::vector<std::string>& cache_dirs)
{
    return sorted_cache(cache_dirs, every_file);
}

Result<std::vector<CacheFile>> find_cached_package(const std::vector<std::string>& cache_dirs,
                                                   std::string_view name, std::string_view version)
{
    return scan_cache_dirs(cache_dirs, [&](const PackageFileName& file) {
        return file.name == name && file.version == version;
    });
}

Result<std::vector<CacheFile>> read_cached_package(const std::vector<std::string>& cache_dirs,
                                                   std::string_view name)
{
    return sorted_cache(cache_dirs, [&](const PackageFileName& file) { return file.name == name; });
}

} // namespace larkspur
