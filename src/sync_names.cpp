/*
 * Lists the package names in a sync database archive by walking its entry headers, without parsing
 * file contents. Each path is cut to its first component, name_of_entry strips version and
 * release, and the name is appended unless it repeats the one before. A failure at any point
 * returns an error and no partial list.
 */
#include "sync_names.hpp"

#include <alpm.h>
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>

namespace larkspur {

namespace {

struct ArchiveFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

// "name-pkgver-pkgrel" -> "name": the name ends before the second-to-last '-'.
std::string_view name_of_entry(std::string_view directory)
{
    const std::size_t rel = directory.rfind('-');
    // An empty result marks a malformed entry. Position 0 has to be caught here, or rel - 1 below
    // would wrap round.
    if (rel == std::string_view::npos || rel == 0)
        return {};
    // For "gcc-libs-14-1", rel is 11 and ver is 8, which leaves "gcc-libs".
    const std::size_t ver = directory.rfind('-', rel - 1);
    if (ver == std::string_view::npos || ver == 0)
        return {};
    return directory.substr(0, ver);
}

// libalpm's own words for the step that failed, then libarchive's detail, as pacman logs it.
std::string archive_failure(archive* handle, alpm_errno_t step)
{
    const char* detail = archive_error_string(handle);
    return std::string(alpm_strerror(step)) + ": " + (detail != nullptr ? detail : "unknown error");
}

} // namespace

Result<std::vector<std::string>> read_sync_db_names(const std::filesystem::path& file)
{
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader)
        return fail("out of memory");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_filename(reader.get(), file.c_str(), std::size_t{128} * 1024) !=
        ARCHIVE_OK)
        return fail(archive_failure(reader.get(), ALPM_ERR_DB_OPEN));

    std::vector<std::string> names;
    // The path belongs to an entry that the next header read reuses, so the directory is copied
    // and this view refers to the copy.
    std::string_view last_directory;
    std::string last_directory_storage;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        if (path == nullptr)
            continue;
        std::string_view directory(path);
        directory = directory.substr(0, directory.find('/'));
        // The directory entry and its "desc" (and old "depends") files name the same package.
        if (directory.empty() || directory == last_directory)
            continue;
        const std::string_view name = name_of_entry(directory);
        if (name.empty())
            return fail("invalid name for database entry '" + std::string(directory) + "'");
        last_directory_storage.assign(directory);
        // Taken again after each assign, which may move the storage.
        last_directory = last_directory_storage;
        // Only neighbours are merged; a name that returns later is listed again.
        if (names.empty() || names.back() != name)
            names.emplace_back(name);
    }
    // Any status but ARCHIVE_OK ends the loop, so even a warning is reported as a failure.
    if (status != ARCHIVE_EOF)
        return fail(archive_failure(reader.get(), ALPM_ERR_LIBARCHIVE));
    return names;
}

} // namespace larkspur
