/*
 * Reads pacman's local database, where each installed package has a directory named after its name
 * and version that holds a "desc" and a "files" file. Directory scans produce LocalEntry values,
 * and the later functions open the files of those entries and cut out the "%NAME%" sections they
 * need. The two functions that go through many entries spread the work over threads: each index
 * writes only its own slot, and the slots are gathered in input order afterwards. Their file
 * buffers are reused per thread, so text taken from one must be copied before the next read.
 */
#include "domain/local_files.hpp"

#include "core/file_io.hpp"
#include "core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <system_error>
#include <unistd.h>

namespace larkspur {
namespace {

// The lines of one "%NAME%" section of a database file, up to the empty line that ends it.
std::string_view section_of(std::string_view text, std::string_view header)
{
    // A header counts only when it fills a whole line; otherwise the search resumes behind the
    // match. In "%FILES%\nusr/\nusr/bin/\n\n" the section begins at 8 and the blank line is found
    // at 21, so 14 characters are returned, with the last line's newline included. A missing
    // header gives an empty view.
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
    // Empty lines are skipped, and a last line without a newline is still passed on. Each view
    // points into the caller's text, so a callback that keeps a line must copy it.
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

// The file into `text`, reusing its storage: one open, as few reads as the size needs (a short
// read of a regular file is its end) and a close per file, for scans of every entry.
bool read_whole(int dir_fd, const char* file, std::string& text)
{
    const FileDescriptor fd(::openat(dir_fd, file, O_RDONLY | O_CLOEXEC));
    if (!fd.is_open())
        return false;
    constexpr std::size_t k_chunk = std::size_t{64} * 1024;
    std::size_t used = 0;
    for (;;) {
        // The buffer always has room for a full chunk behind the bytes read so far. A file of 100
        // KiB takes two reads, 64 and 36 KiB; one of exactly 64 KiB needs a second read that
        // returns 0. The final resize cuts off leftovers of an earlier, longer file but keeps the
        // capacity.
        if (text.size() < used + k_chunk)
            text.resize(used + k_chunk);
        const ssize_t got = ::read(fd.get(), text.data() + used, k_chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        used += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < k_chunk)
            break;
    }
    text.resize(used);
    return true;
}

} // namespace

LocalPaths local_paths(const PacmanConfig& config)
{
    LocalPaths paths{.root = config.root_dir,
                     .local_dir = std::filesystem::path(config.db_path) / "local"};
    // The root ends in a slash so that the relative paths of a file list can be appended directly:
    // "/mnt" becomes "/mnt/", and an empty root becomes "/".
    if (paths.root.empty() || paths.root.back() != '/')
        paths.root += '/';
    return paths;
}

// Splits from the right, because a package name may contain hyphens while the version and release
// may not. "gcc-libs-12.2.0-1" has its last two hyphens at 8 and 15, giving "gcc-libs" and
// "12.2.0-1". All three parts must be non-empty, and the test for rel == 0 also keeps rel - 1 from
// wrapping. The caller fills in dir.
std::optional<LocalEntry> split_entry_name(std::string_view dir_name)
{
    const std::size_t rel = dir_name.rfind('-');
    if (rel == std::string_view::npos || rel == 0)
        return std::nullopt;
    const std::size_t ver = dir_name.rfind('-', rel - 1);
    if (ver == std::string_view::npos || ver == 0 || ver + 1 == rel || rel + 1 == dir_name.size())
        return std::nullopt;
    return LocalEntry{.name = std::string(dir_name.substr(0, ver)),
                      .version = std::string(dir_name.substr(ver + 1)),
                      .dir = {}};
}

Result<std::vector<LocalEntry>> list_local_entries(const std::filesystem::path& local_dir)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(local_dir, error);
    if (error)
        return std::unexpected(
            errno_error("reading the local database " + local_dir.string(), error.value()));
    std::vector<LocalEntry> found;
    for (const auto& entry : entries) {
        auto split = split_entry_name(entry.path().filename().native());
        // Other names in the directory, such as ALPM_DB_VERSION, do not split and are passed over,
        // as is a file whose name happens to fit.
        if (!split || !entry.is_directory(error))
            continue;
        split->dir = entry.path();
        found.push_back(std::move(*split));
    }
    // Sorted by the bytes of the name, independent of locale. The order also matters to
    // entries_listing, where the lowest index decides which owner is first.
    std::ranges::sort(found, [](const LocalEntry& a, const LocalEntry& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return found;
}

// find_local_entry and entries_listing accept an entry only with this file present;
// list_local_entries does not check it.
bool has_desc(const LocalEntry& entry)
{
    return ::access((entry.dir / "desc").c_str(), F_OK) == 0;
}

Result<std::optional<LocalEntry>> find_local_entry(const std::filesystem::path& local_dir,
                                                   std::string_view name)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(local_dir, error);
    if (error)
        return std::unexpected(
            errno_error("reading the local database " + local_dir.string(), error.value()));
    for (const auto& entry : entries) {
        // The path is kept in a named variable because dir_name refers to the string inside it.
        const std::filesystem::path file_name = entry.path().filename();
        const std::string& dir_name = file_name.native();
        // Only the version parts follow the name, so a prefix test skips nearly every entry.
        if (!dir_name.starts_with(name) || dir_name.size() <= name.size() ||
            dir_name[name.size()] != '-')
            continue;
        // The prefix test alone is not enough: a search for "gcc" also lets "gcc-libs-12.2.0-1"
        // through, and only the split shows that its name differs.
        auto split = split_entry_name(dir_name);
        if (!split || split->name != name || !entry.is_directory(error))
            continue;
        split->dir = entry.path();
        // A directory without "desc" does not end the search, since another one of the same name
        // may follow. Finding none is a success with an empty optional, distinct from an
        // unreadable database.
        if (has_desc(*split))
            return std::optional<LocalEntry>(std::move(*split));
    }
    return std::optional<LocalEntry>();
}

Result<FileList> read_file_list(const std::filesystem::path& entry_dir)
{
    const auto file = entry_dir / "files";
    auto text = read_file(file);
    if (!text) {
        // An entry without a "files" file is treated as owning no files rather than as an error.
        if (text.error() == ENOENT)
            return FileList{};
        return std::unexpected(errno_error("reading " + file.string(), text.error()));
    }
    FileList list;
    for_each_line(section_of(*text, "%FILES%"),
                  [&](std::string_view line) { list.files.emplace_back(line); });
    for_each_line(section_of(*text, "%BACKUP%"), [&](std::string_view line) {
        // A backup line holds a path, a tab and a hash; only the path is kept. Without a tab the
        // whole line is taken.
        list.backup.emplace_back(line.substr(0, line.find('\t')));
    });
    return list;
}

// Looks for the path as one complete line without splitting the section, which spares an
// allocation per line. The path must be spelled as the list has it: "usr/bin" does not match the
// line "usr/bin/". The check for an empty section must come first, because stepping back one
// character is valid only when a header line precedes the data.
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

// The entries must all lie in the same database directory, as only the parent of the first one is
// opened. The result keeps the input order and has at most one entry for Owners::first.
std::vector<LocalEntry> entries_listing(const std::vector<LocalEntry>& entries,
                                        std::string_view path, Owners owners, unsigned threads)
{
    if (entries.empty())
        return {};
    // Opened relative to the database directory: the kernel walks two names per file, not the
    // whole path.
    const std::filesystem::path local_dir = entries.front().dir.parent_path();
    const FileDescriptor dir(::open(local_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    constexpr std::size_t k_none = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> first{k_none};
    // One char per entry rather than vector<bool>, whose packed bits would make writes to
    // neighbouring indices a data race.
    std::vector<char> lists(entries.size(), 0);
    for_each_index(entries.size(), threads, [&](std::size_t i) {
        // Past an owner found already, nothing can come first any more.
        if (owners == Owners::first && i > first.load())
            return;
        thread_local std::string text;
        const std::string files = entries[i].dir.filename().native() + "/files";
        // The check for "desc" comes last, so its extra system call is made only for entries that
        // list the path.
        if (!read_whole(dir.get(), files.c_str(), text) || !file_list_contains(text, path) ||
            !has_desc(entries[i]))
            return;
        lists[i] = 1;
        // Lowers first to the smallest matching index. A failed exchange reloads seen, so the loop
        // ends once the value is stored or a smaller one is there. If 7 is found and then 3, first
        // becomes 3; a worker still busy with 5 marks its slot but leaves first alone, and the
        // gathering loop ignores it.
        for (std::size_t seen = first.load(); i < seen && !first.compare_exchange_weak(seen, i);)
            ;
    });
    std::vector<LocalEntry> found;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (lists[i] != 0 && (owners == Owners::all || i == first.load()))
            found.push_back(entries[i]);
    return found;
}

// Entries whose "desc" cannot be read are left out, so the result may be shorter than the input
// and its indices need not match. Name and version come from the directory name, not from the
// file.
std::vector<LocalRelations> read_local_relations(const std::vector<LocalEntry>& entries,
                                                 unsigned threads)
{
    std::vector<std::optional<LocalRelations>> read(entries.size());
    for_each_index(entries.size(), threads, [&](std::size_t i) {
        thread_local std::string text;
        if (!read_whole(AT_FDCWD, (entries[i].dir / "desc").c_str(), text))
            return;
        LocalRelations relations{.name = entries[i].name, .version = entries[i].version};
        // The table points into relations, which is therefore moved into its slot only after every
        // section has been read. A section that is absent leaves its list empty.
        const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
            {"%PROVIDES%", &relations.provides},
            {"%DEPENDS%", &relations.depends},
            {"%OPTDEPENDS%", &relations.optdepends},
        };
        for (const auto& [header, list] : lists)
            for_each_line(section_of(text, header),
                          [&](std::string_view line) { list->emplace_back(line); });
        read[i] = std::move(relations);
    });
    std::vector<LocalRelations> out;
    out.reserve(entries.size());
    for (auto& relations : read)
        if (relations)
            out.push_back(std::move(*relations));
    return out;
}

} // namespace larkspur
