/*
 * Compares the files of installed packages with what the local database records of them. For each
 * package a PackageCheck makes two passes: check_listed goes through the files list for missing
 * entries and directories that are none, and check_mtree compares the attributes recorded in the
 * mtree. Both feed add_missing and add_difference, which key on the path on disk, so a file that
 * both passes complain about is reported once. run() finally turns the gathered bits into words,
 * and check_package_files spreads the packages over threads.
 */
#include "domain/file_check.hpp"

#include "core/file_io.hpp"
#include "core/parallel.hpp"
#include "records/local_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace larkspur {
namespace {

// One bit each, so that findings on one file can be merged with |: size and checksum together are
// 1 | 16 = 17.
enum Difference : unsigned {
    k_size = 1U << 0U,
    k_mtime = 1U << 1U,
    k_mode = 1U << 2U,
    k_owner = 1U << 3U,
    k_checksum = 1U << 4U,
    k_type = 1U << 5U,
};

// The order here is the order of the words in the result, whatever order the differences were
// found in: 17 becomes "size", "checksum".
constexpr std::array<std::pair<Difference, std::string_view>, 6> k_words{{
    {k_size, "size"},
    {k_mtime, "mtime"},
    {k_mode, "mode"},
    {k_owner, "owner"},
    {k_checksum, "checksum"},
    {k_type, "type"},
}};

// lstat that takes "dir/" for the entry itself, as pacman's llstat does: with the slash,
// lstat would follow a symlink that stands where the directory was.
int llstat(std::string path, struct stat* st)
{
    // The size test keeps "/" itself from becoming an empty path.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return ::lstat(path.c_str(), st);
}

// Two digits a byte, high half first: 0xaf gives "af". Lower case, because same_checksum compares
// the result with libalpm's text as it stands.
std::string hex_of(const unsigned char* bytes, std::size_t size)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += k_digits[bytes[i] >> 4U];
        out += k_digits[bytes[i] & 0xfU];
    }
    return out;
}

// False also when the file cannot be hashed or the entry records no digest, so both show up as a
// checksum difference. libalpm allocates the text, and free releases it.
bool same_checksum(const std::string& file, archive_entry* entry)
{
    const std::unique_ptr<char, decltype(&std::free)> computed(alpm_compute_sha256sum(file.c_str()),
                                                               &std::free);
    if (!computed)
        return false;
    const auto* recorded = archive_entry_digest(entry, ARCHIVE_ENTRY_DIGEST_SHA256);
    return recorded != nullptr && hex_of(recorded, 32) == computed.get();
}

bool same_link(const std::string& file, const struct stat& st, archive_entry* entry)
{
    // One byte more than lstat reported: if a 5-byte target has grown since, readlink returns 6,
    // the lengths differ and the link is refused instead of being compared cut short. readlink
    // adds no terminator, hence the resize below.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t length = ::readlink(file.c_str(), target.data(), target.size());
    if (length < 0 || length != st.st_size)
        return false;
    target.resize(static_cast<std::size_t>(length));
    const char* recorded = archive_entry_symlink(entry);
    return recorded != nullptr && target == recorded;
}

bool type_matches(mode_t recorded, mode_t found)
{
    return (recorded == AE_IFREG && S_ISREG(found)) || (recorded == AE_IFDIR && S_ISDIR(found)) ||
           (recorded == AE_IFLNK && S_ISLNK(found));
}

// The check of one package, good for a single run: run() is callable on an rvalue only, because it
// moves the results out of the members.
class PackageCheck {
public:
    PackageCheck(alpm_handle_t* handle, alpm_pkg_t* package)
        : m_handle(handle), m_package(package), m_root(alpm_option_get_root(handle)),
          m_entry_dir(std::string(alpm_option_get_dbpath(handle)) + "local/" +
                      alpm_pkg_get_name(package) + "-" + alpm_pkg_get_version(package))
    {
        m_record.name = alpm_pkg_get_name(package);
    }

    PackageFileCheck run() &&
    {
        // A files file that cannot be read is an empty list, as libalpm reads it.
        auto list = read_file_list(m_entry_dir);
        // The backup paths have to be in place before either pass, as add_difference looks them up
        // when it first records a file.
        if (list) {
            for (const BackupEntry& backup : list->backup)
                m_backup.insert(backup.path);
            check_listed(list->files);
        }
        check_mtree();
        // The map has no order of its own, but each file's index leads back to its record, so
        // `modified` keeps the order of discovery. add_difference fills both maps together, so
        // at() finds its key.
        for (auto& [path, differences] : m_differences) {
            auto& what = m_record.modified[m_modified_index.at(path)].what;
            for (const auto& [bit, word] : k_words)
                if ((differences & bit) != 0)
                    what.emplace_back(word);
        }
        return {std::move(m_record), std::move(m_unchecked)};
    }

private:
    bool extraction_skipped(std::string_view path) const
    {
        // libalpm returns 0 for a path that a NoExtract pattern matches. Such a file is absent on
        // purpose and is not reported as missing.
        return alpm_option_match_noextract(m_handle, std::string(path).c_str()) == 0;
    }

    void add_missing(std::string file)
    {
        // insert copies the path, which leaves `file` intact for the move; a path missing in both
        // passes is added the first time only.
        if (m_missing.insert(file).second)
            m_record.missing.push_back(std::move(file));
    }

    // `path` as the package lists it, `file` on disk.
    void add_difference(std::string_view path, const std::string& file, unsigned differences)
    {
        if (differences == 0)
            return;
        // The index is taken before the push_back, so it is the position the new record is about
        // to get. A file already known keeps its record and just gains bits.
        if (m_modified_index.try_emplace(file, m_record.modified.size()).second)
            m_record.modified.push_back(
                {.path = file, .what = {}, .backup = m_backup.contains(std::string(path))});
        m_differences[file] |= differences;
    }

    void check_listed(const std::vector<std::string>& files)
    {
        for (const auto& path : files) {
            // Plain concatenation: libalpm keeps its root with a trailing slash and listed paths
            // have no leading one.
            std::string file = m_root + path;
            struct stat st {};
            if (llstat(file, &st) != 0) {
                if (!extraction_skipped(path))
                    add_missing(std::move(file));
                continue;
            }
            // The list marks a directory with a trailing slash, so this finds a directory where a
            // file belongs and the reverse. Telling a link from a regular file is left to the
            // mtree pass.
            if (path.ends_with('/') != S_ISDIR(st.st_mode))
                add_difference(path, file, k_type);
        }
    }

    void check_mtree()
    {
        // Read as every file is (a FIFO or a device there is not read, a huge one not held), then
        // handed to libarchive as libalpm opens it: any compression, the mtree format. One that
        // cannot be read is no mtree, as pacman -Qkk says of it.
        const std::string file = m_entry_dir + "/mtree";
        const auto bytes = read_file(file, k_max_entry_file_bytes);
        const std::unique_ptr<archive, decltype(&archive_read_free)> mtree(
            bytes ? archive_read_new() : nullptr, &archive_read_free);
        if (!mtree || archive_read_support_filter_all(mtree.get()) != ARCHIVE_OK ||
            archive_read_support_format_mtree(mtree.get()) != ARCHIVE_OK ||
            archive_read_open_memory(mtree.get(), bytes->data(), bytes->size()) != ARCHIVE_OK) {
            // Just the mtree pass is given up; what the files list showed stays in the record.
            m_unchecked = "no mtree file"; // pacman -Qkk's words
            return;
        }
        archive_entry* entry = nullptr;
        // The entry belongs to the archive and is reused by the next read, so check_entry must not
        // keep it. Any result but ARCHIVE_OK ends the loop.
        while (archive_read_next_header(mtree.get(), &entry) == ARCHIVE_OK)
            check_entry(entry);
    }

    void check_entry(archive_entry* entry)
    {
        std::string_view path = archive_entry_pathname(entry);
        // "./usr/bin/ls" becomes "usr/bin/ls", the form the files list uses, and "./.INSTALL"
        // becomes ".INSTALL" for the test below.
        if (path.starts_with("./"))
            path.remove_prefix(2);
        std::string file;
        bool in_root = true;
        if (path.starts_with('.')) {
            // The scriptlet and the changelog live in the package's database entry.
            if (path == ".INSTALL")
                file = m_entry_dir + "/install";
            else if (path == ".CHANGELOG")
                file = m_entry_dir + "/changelog";
            else
                return;
            in_root = false;
        } else {
            file = m_root + std::string(path);
            // Named as the files list names a directory, so that both passes agree.
            if (archive_entry_filetype(entry) == AE_IFDIR)
                file += '/';
        }
        struct stat st {};
        if (llstat(file, &st) != 0) {
            // NoExtract speaks of paths under the root, so it does not excuse a missing scriptlet
            // or changelog.
            if (!in_root || !extraction_skipped(path))
                add_missing(std::move(file));
            return;
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK)
            return;
        if (!type_matches(type, st.st_mode)) {
            // With another type in its place, the remaining comparisons would say nothing useful,
            // so the type is the sole difference added.
            add_difference(path, file, k_type);
            return;
        }
        unsigned differences = 0;
        if (st.st_uid != static_cast<uid_t>(archive_entry_uid(entry)) ||
            st.st_gid != static_cast<gid_t>(archive_entry_gid(entry)))
            differences |= k_owner;
        const mode_t permissions =
            st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO);
        // The recorded mode includes the file type, which is masked off first: 0100644 becomes
        // 0644.
        if (permissions != (archive_entry_mode(entry) & ~static_cast<mode_t>(AE_IFMT)))
            differences |= k_mode;
        // A link has no checksum of its own; a changed target is reported under that word.
        if (type == AE_IFLNK && !same_link(file, st, entry))
            differences |= k_checksum;
        // A directory's mtime moves whenever an entry in it is created or removed, so it is not
        // compared.
        if (type != AE_IFDIR && st.st_mtime != archive_entry_mtime(entry))
            differences |= k_mtime;
        if (type == AE_IFREG) {
            if (st.st_size != archive_entry_size(entry))
                differences |= k_size;
            if (!same_checksum(file, entry))
                differences |= k_checksum;
        }
        add_difference(path, file, differences);
    }

    alpm_handle_t* m_handle;
    alpm_pkg_t* m_package;
    std::string m_root;
    std::string m_entry_dir;
    FileCheckPackage m_record;
    std::optional<std::string> m_unchecked;
    std::unordered_set<std::string> m_backup;
    std::unordered_set<std::string> m_missing;
    // Positions in m_record.modified by path on disk; they stay valid because that vector only
    // grows until run() moves it out.
    std::unordered_map<std::string, std::size_t> m_modified_index;
    std::unordered_map<std::string, unsigned> m_differences;
};

} // namespace

std::vector<PackageFileCheck>
check_package_files(alpm_handle_t* handle, std::span<alpm_pkg_t* const> packages, unsigned threads)
{
    std::vector<PackageFileCheck> records(packages.size());
    // Each call writes just its own element of a vector already at full size, so the results need
    // no lock and come out in the order of `packages`.
    for_each_index(packages.size(), threads,
                   [&](std::size_t i) { records[i] = PackageCheck(handle, packages[i]).run(); });
    return records;
}

} // namespace larkspur
