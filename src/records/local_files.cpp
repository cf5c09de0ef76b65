#include "records/local_files.hpp"

#include "core/file_io.hpp"
#include "core/package_name.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace larkspur {
namespace {

// The lines of one "%NAME%" section of a database file, up to the empty line that ends it.
std::string_view section_of(std::string_view text, std::string_view header)
{
    std::size_t at = 0;
    while (true) {
        at = text.find(header, at);
        if (at == std::string_view::npos)
            return {};
        const bool line_start = at == 0 || text[at - 1] == '\n';
        const std::size_t after = at + header.size();
        if (line_start && (after == text.size() || text[after] == '\n')) {
            const std::size_t begin = std::min(after + 1, text.size());
            const std::size_t end = text.find("\n\n", begin);
            return text.substr(begin, end == std::string_view::npos ? std::string_view::npos
                                                                    : end + 1 - begin);
        }
        at = after;
    }
}

template <class Each> void for_each_line(std::string_view lines, Each each)
{
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        if (!line.empty())
            each(line);
        if (end == std::string_view::npos)
            break;
        lines.remove_prefix(end + 1);
    }
}

// The whole file, through the one bounded reader, into `buffer`, whose storage is kept from file
// to file: for scans of every entry.
std::expected<std::string_view, int> read_entry_file(int dir_fd, const char* file,
                                                     std::string& buffer)
{
    return read_file_at(dir_fd, file, buffer, k_max_entry_file_bytes);
}

// Calls `each` with the name of every directory in `dir`, as libalpm walks the local database
// (readdir order; "." and ".." left out).
template <class Each> Result<> for_each_directory(const std::string& dir, Each each)
{
    auto stream = DirectoryStream::open(dir);
    if (!stream)
        return std::unexpected(errno_error("reading the local database " + dir, stream.error()));
    while (const dirent* entry = stream->next())
        if (stream->is_directory(*entry))
            each(std::string_view(entry->d_name));
    return {};
}

// The entry of the directory `dir_name` of `local_dir`, when the name splits as libalpm splits
// it.
std::optional<LocalPackageDir> entry_of(const std::filesystem::path& local_dir,
                                   std::string_view dir_name)
{
    const auto split = split_name_version(dir_name);
    if (!split)
        return std::nullopt;
    return LocalPackageDir{.name = std::string(split->name),
                      .version = std::string(split->version),
                      .dir = local_dir.native() + "/" + std::string(dir_name)};
}

} // namespace

LocalPaths local_paths(const PacmanConfig& config)
{
    return {.root = with_trailing_slash(config.root_dir),
            .local_dir = std::filesystem::path(config.db_path) / "local"};
}

Result<std::vector<LocalPackageDir>> list_package_dirs(const std::filesystem::path& local_dir)
{
    std::vector<LocalPackageDir> found;
    auto listed = for_each_directory(local_dir.native(), [&](std::string_view dir_name) {
        if (auto entry = entry_of(local_dir, dir_name))
            found.push_back(std::move(*entry));
    });
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    std::ranges::sort(found, [](const LocalPackageDir& a, const LocalPackageDir& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return found;
}

bool has_desc(const LocalPackageDir& dir)
{
    return ::access((dir.dir + "/desc").c_str(), F_OK) == 0;
}

Result<std::optional<LocalPackageDir>> find_package_dir(const std::filesystem::path& local_dir,
                                                        std::string_view name)
{
    std::optional<LocalPackageDir> found;
    auto listed = for_each_directory(local_dir.native(), [&](std::string_view dir_name) {
        // Only the version parts follow the name, so a prefix test skips nearly every entry.
        if (found || !dir_name.starts_with(name) || dir_name.size() <= name.size() ||
            dir_name[name.size()] != '-')
            return;
        auto entry = entry_of(local_dir, dir_name);
        if (entry && entry->name == name && has_desc(*entry))
            found = std::move(*entry);
    });
    if (!listed)
        return std::unexpected(std::move(listed.error()));
    return found;
}

std::unexpected<Error> not_installed(std::string_view name)
{
    return fail("package '" + std::string(name) + "' is not installed");
}

Result<FileList> read_file_list(const std::filesystem::path& entry_dir)
{
    const auto file = entry_dir / "files";
    auto text = read_file(file, k_max_entry_file_bytes);
    if (!text) {
        if (text.error() == ENOENT)
            return FileList{};
        return std::unexpected(errno_error("reading " + file.string(), text.error()));
    }
    FileList list;
    for_each_line(section_of(*text, "%FILES%"),
                  [&](std::string_view line) { list.files.emplace_back(line); });
    // libalpm sorts a list that is not in byte order as it reads it, and pacman -Ql prints it so.
    if (!std::ranges::is_sorted(list.files))
        std::ranges::sort(list.files);
    for_each_line(section_of(*text, "%BACKUP%"), [&](std::string_view line) {
        const std::size_t tab = line.find('\t');
        list.backup.push_back({.path = std::string(line.substr(0, tab)),
                               .hash = tab == std::string_view::npos
                                           ? std::string()
                                           : std::string(line.substr(tab + 1))});
    });
    return list;
}

bool file_list_contains(std::string_view text, std::string_view path)
{
    const std::string_view files = section_of(text, "%FILES%");
    if (files.empty() || path.empty())
        return false;
    // Each line of the section, the first included, follows a '\n'.
    const char* begin = files.data() - 1;
    const char* const end = files.data() + files.size();
    std::string needle;
    needle.reserve(path.size() + 2);
    needle.append(1, '\n').append(path).append(1, '\n');
    if (::memmem(begin, static_cast<std::size_t>(end - begin), needle.data(), needle.size()) !=
        nullptr)
        return true;
    // The last line of a file that ends without its newline.
    needle.pop_back();
    return files.back() != '\n' && std::string_view(begin, end).ends_with(needle);
}

Result<std::vector<LocalPackageDir>> dirs_listing(const std::vector<LocalPackageDir>& entries,
                                                  std::string_view path, Owners owners,
                                                  unsigned threads)
{
    if (entries.empty())
        return std::vector<LocalPackageDir>();
    // Opened relative to the database directory: the kernel walks two names per file, not the
    // whole path.
    const std::string& first_dir = entries.front().dir;
    const std::string local_dir = first_dir.substr(0, first_dir.rfind('/'));
    const FileDescriptor dir(::open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    constexpr std::size_t k_none = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> first{k_none};
    std::vector<char> lists(entries.size(), 0);
    std::vector<int> refused(entries.size(), 0); // why a files file could not be read
    for_each_index(entries.size(), threads, [&](std::size_t i) {
        // Past an owner found already, nothing can come first any more.
        if (owners == Owners::first && i > first.load())
            return;
        thread_local std::string buffer;
        const std::string& entry_dir = entries[i].dir;
        const std::string files = entry_dir.substr(entry_dir.rfind('/') + 1) + "/files";
        const auto text = read_entry_file(dir.get(), files.c_str(), buffer);
        if (!text) {
            // Of a directory libalpm does not read, not even a files file that cannot be read
            // counts.
            if (text.error() != ENOENT && has_desc(entries[i]))
                refused[i] = text.error();
            return;
        }
        if (!file_list_contains(*text, path) || !has_desc(entries[i]))
            return;
        lists[i] = 1;
        for (std::size_t seen = first.load(); i < seen && !first.compare_exchange_weak(seen, i);)
            ;
    });
    // Only a files file that had to be read for the answer fails it: one after the first owner
    // may or may not have been read.
    const std::size_t needed = owners == Owners::first ? first.load() : k_none;
    for (std::size_t i = 0; i < entries.size() && i < needed; ++i)
        if (refused[i] != 0)
            return std::unexpected(errno_error("reading " + entries[i].dir + "/files", refused[i]));
    std::vector<LocalPackageDir> found;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (lists[i] != 0 && (owners == Owners::all || i == first.load()))
            found.push_back(entries[i]);
    return found;
}

} // namespace larkspur
