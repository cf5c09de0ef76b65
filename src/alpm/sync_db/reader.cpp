#include "alpm/sync_db/reader.hpp"

#include "core/file_io.hpp"
#include "core/package_name.hpp"
#include "records/gzip_window.hpp"
#include "records/tar.hpp"
#include "records/text_arena.hpp"

#include <alpm.h>
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace larkspur {

namespace {

// "name-pkgver-pkgrel" as libalpm splits it, with the checks libalpm makes of both parts (and
// a few more, for names pacman never writes).
std::optional<NameVersion> entry_directory(std::string_view directory)
{
    const auto split = split_name_version(directory);
    if (!split || split->name.front() == '-' || split->name.front() == '.' ||
        directory.size() > NAME_MAX || !is_package_name(split->name))
        return std::nullopt;
    return split;
}

// Calls `on_entry` with the path of every entry of a gzip database, in archive order, until it
// gives an error. Non-gzip files and anything unusual give an error: the caller reads those
// with libarchive.
Result<> walk_gzip_sync_db_paths(const std::filesystem::path& file,
                                 const std::function<Result<>(std::string_view)>& on_entry)
{
    auto bytes = map_whole_file(file);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    if (!is_gzip(*bytes))
        return fail("not a gzip file");
    GzipWindow window(*bytes);
    return walk_tar(
        window, [&](std::string_view path, bool, std::string_view) { return on_entry(path); },
        false);
}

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
    // Opened by us, so that a FIFO or a device in its place is refused instead of read for ever.
    const auto fd = open_for_reading(file);
    if (!fd)
        return fail(std::string(alpm_strerror(ALPM_ERR_DB_OPEN)) + ": " + error_text(fd.error()));
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader)
        return fail("out of memory");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_fd(reader.get(), fd->get(), std::size_t{128} * 1024) != ARCHIVE_OK)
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

Result<SyncDbPackages> read_sync_db_packages(const std::filesystem::path& file,
                                             const std::function<bool(std::string_view)>& keep_desc,
                                             std::vector<std::string>* names)
{
    auto bytes = map_whole_file(file);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    SyncDbPackages packages;
    TextArena& text = packages.m_storage->text;
    EntryNames entry_names;
    const auto visit = [&](std::string_view path, bool directory,
                           std::string_view data) -> Result<> {
        if (names != nullptr)
            if (auto added = entry_names.add(path); !added)
                return added;
        // libalpm reads only the files; a directory alone makes no package.
        if (directory)
            return {};
        const std::size_t slash = path.find('/');
        if (slash == std::string_view::npos || path.substr(slash + 1) != "desc")
            return fail("database file '" + std::string(path) + "'");
        const auto split = entry_directory(path.substr(0, slash));
        if (!split)
            return fail("database entry '" + std::string(path) + "'");
        auto description = check_sync_desc(data);
        if (!description)
            return std::unexpected(std::move(description.error()).with_context(std::string(path)));
        SyncEntry entry;
        entry.name = text.store(split->name);
        entry.version = text.store(split->version);
        if (*description)
            entry.description = text.store(**description);
        if (keep_desc && keep_desc(entry.name))
            entry.desc = text.store(data);
        const auto base = sync_desc_base(data);
        entry.base = base ? text.store(*base) : entry.name;
        packages.m_entries.push_back(entry);
        return {};
    };
    if (auto walked = walk_sync_db(*bytes, visit); !walked)
        return std::unexpected(std::move(walked.error()));
    const auto by_name = [](const SyncEntry& a, const SyncEntry& b) { return a.name < b.name; };
    if (!std::ranges::is_sorted(packages.m_entries, by_name))
        std::ranges::sort(packages.m_entries, by_name);
    // libalpm would merge a second entry of the same name into the first.
    const auto twice =
        std::ranges::adjacent_find(packages.m_entries, [](const SyncEntry& a, const SyncEntry& b) {
            return a.name == b.name;
        });
    if (twice != packages.m_entries.end())
        return fail("package '" + std::string(twice->name) + "' twice");
    if (names != nullptr)
        *names = entry_names.take();
    return packages;
}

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
