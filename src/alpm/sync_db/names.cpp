#include "alpm/sync_db/names.hpp"

#include "alpm/sync_db/reader.hpp"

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
    if (rel == std::string_view::npos || rel == 0)
        return {};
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

// The package names of a stream of entry paths, in archive order.
class EntryNames {
public:
    Result<> add(std::string_view path)
    {
        std::string_view directory = path.substr(0, path.find('/'));
        // The directory entry and its "desc" (and old "depends") files name the same package.
        if (directory.empty() || directory == m_last_directory)
            return {};
        const std::string_view name = name_of_entry(directory);
        if (name.empty())
            return fail("invalid name for database entry '" + std::string(directory) + "'");
        m_last_directory = directory;
        if (m_names.empty() || m_names.back() != name)
            m_names.emplace_back(name);
        return {};
    }
    std::vector<std::string> take() { return std::move(m_names); }

private:
    std::vector<std::string> m_names;
    std::string m_last_directory;
};

Result<std::vector<std::string>> read_names_with_libarchive(const std::filesystem::path& file)
{
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader)
        return fail("out of memory");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_filename(reader.get(), file.c_str(), std::size_t{128} * 1024) !=
        ARCHIVE_OK)
        return fail(archive_failure(reader.get(), ALPM_ERR_DB_OPEN));

    EntryNames names;
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
        const char* path = archive_entry_pathname(entry);
        if (path == nullptr)
            continue;
        if (auto added = names.add(path); !added)
            return std::unexpected(std::move(added.error()));
    }
    if (status != ARCHIVE_EOF)
        return fail(archive_failure(reader.get(), ALPM_ERR_LIBARCHIVE));
    return names.take();
}

} // namespace

Result<std::vector<std::string>> read_sync_db_names(const std::filesystem::path& file,
                                                    SyncReader reader)
{
    if (reader == SyncReader::fast) {
        EntryNames names;
        if (walk_gzip_sync_db_paths(file, [&](std::string_view path) { return names.add(path); }))
            return names.take();
    }
    // Not gzip, or something the fast walk does not vouch for: libarchive reads it, and its
    // words describe what is wrong.
    return read_names_with_libarchive(file);
}

} // namespace larkspur
