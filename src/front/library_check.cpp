#include "front/library_check.hpp"

#include "core/file_io.hpp"
#include "protocol/events.hpp"
#include "protocol/models.hpp"
#include "protocol/output.hpp"

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace larkspur::front {

namespace {

namespace fs = std::filesystem;

using Header = ElfW(Ehdr);
using ProgramHeader = ElfW(Phdr);
using Dynamic = ElfW(Dyn);

// Far beyond any program's: what is larger is no program this reads.
constexpr std::size_t k_max_program_headers = 256;
constexpr std::size_t k_max_dynamic_entries = 4096;
constexpr std::size_t k_max_string = 4096;
constexpr std::size_t k_max_cache_bytes = 64u << 20;

constexpr std::string_view k_libalpm_stem = "libalpm.so";

bool read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset)
{
    auto* bytes = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The NUL-terminated string at `offset`, at most k_max_string bytes; none when it is longer or
// cannot be read.
std::optional<std::string> string_at(int fd, std::uint64_t offset)
{
    char buffer[k_max_string];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (got <= 0)
        return std::nullopt;
    const void* end = std::memchr(buffer, '\0', static_cast<std::size_t>(got));
    if (end == nullptr)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(static_cast<const char*>(end) - buffer));
}

// What the dynamic loader reads of a program to find libalpm.
struct Needs {
    std::string libalpm;                  // the soname, empty when it needs none
    std::vector<std::string> search_dirs; // RUNPATH, else RPATH, split at ':'
    bool search_dirs_known = true;        // false when a directory names $LIB or $PLATFORM
};

std::vector<std::string> split_path_list(std::string_view list)
{
    std::vector<std::string> parts;
    while (true) {
        const auto colon = list.find(':');
        // An empty entry is the working directory, to the dynamic loader.
        const std::string_view part = list.substr(0, colon);
        parts.emplace_back(part.empty() ? "." : part);
        if (colon == std::string_view::npos)
            return parts;
        list.remove_prefix(colon + 1);
    }
}

std::optional<Needs> read_needs(const fs::path& program)
{
    auto opened = open_for_reading(program);
    if (!opened)
        return std::nullopt;
    const int fd = opened->get();

    Header header;
    if (!read_at(fd, &header, sizeof header, 0) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
        header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0 ||
        header.e_phnum > k_max_program_headers)
        return std::nullopt;
    std::vector<ProgramHeader> segments(header.e_phnum);
    if (!read_at(fd, segments.data(), segments.size() * sizeof(ProgramHeader), header.e_phoff))
        return std::nullopt;

    const ProgramHeader* dynamic_segment = nullptr;
    for (const auto& segment : segments)
        if (segment.p_type == PT_DYNAMIC)
            dynamic_segment = &segment;
    if (dynamic_segment == nullptr)
        return Needs{}; // linked statically: it needs no library
    const std::size_t count = dynamic_segment->p_filesz / sizeof(Dynamic);
    if (count == 0 || count > k_max_dynamic_entries)
        return std::nullopt;
    std::vector<Dynamic> entries(count);
    if (!read_at(fd, entries.data(), count * sizeof(Dynamic), dynamic_segment->p_offset))
        return std::nullopt;

    std::optional<std::uint64_t> strings_address, runpath, rpath;
    std::vector<std::uint64_t> needed;
    for (const auto& entry : entries) {
        if (entry.d_tag == DT_NULL)
            break;
        switch (entry.d_tag) {
        case DT_STRTAB: strings_address = entry.d_un.d_ptr; break;
        case DT_NEEDED: needed.push_back(entry.d_un.d_val); break;
        case DT_RUNPATH: runpath = entry.d_un.d_val; break;
        case DT_RPATH: rpath = entry.d_un.d_val; break;
        default: break;
        }
    }
    if (!strings_address)
        return std::nullopt;
    // The string table's address, as a place in the file: through the segment that loads it.
    std::optional<std::uint64_t> strings_offset;
    for (const auto& segment : segments)
        if (segment.p_type == PT_LOAD && *strings_address >= segment.p_vaddr &&
            *strings_address < segment.p_vaddr + segment.p_filesz)
            strings_offset = *strings_address - segment.p_vaddr + segment.p_offset;
    if (!strings_offset)
        return std::nullopt;

    Needs needs;
    for (const auto name_offset : needed) {
        auto name = string_at(fd, *strings_offset + name_offset);
        if (!name)
            return std::nullopt;
        if (name->starts_with(k_libalpm_stem))
            needs.libalpm = std::move(*name);
    }
    if (needs.libalpm.empty())
        return needs;
    // The loader takes RPATH only where there is no RUNPATH.
    if (const auto list = runpath ? runpath : rpath) {
        auto text = string_at(fd, *strings_offset + *list);
        if (!text)
            return std::nullopt;
        const std::string origin = program.parent_path().string();
        for (auto dir : split_path_list(*text)) {
            for (const std::string_view name : {"$ORIGIN", "${ORIGIN}"})
                for (auto at = dir.find(name); at != std::string::npos; at = dir.find(name))
                    dir.replace(at, name.size(), origin);
            if (dir.find('$') != std::string::npos)
                needs.search_dirs_known = false;
            else
                needs.search_dirs.push_back(std::move(dir));
        }
    }
    return needs;
}

bool is_file_in(const std::string& dir, const std::string& name)
{
    struct stat status;
    const std::string path = dir + "/" + name;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

enum class Cache { lists_it, lists_it_not, unreadable };

// ld.so.cache (glibc's format "glibc-ld.so.cache1.1"): whether it names `soname` with a file
// that is there. String offsets count from the start of the file.
Cache look_up_in_cache(const std::string& soname)
{
    const auto text = read_file("/etc/ld.so.cache", k_max_cache_bytes);
    if (!text)
        return text.error() == ENOENT ? Cache::lists_it_not : Cache::unreadable;
    constexpr std::string_view k_magic = "glibc-ld.so.cache1.1";
    constexpr std::size_t k_header = 48; // magic, nlibs, len_strings, flags, extension, unused
    constexpr std::size_t k_entry = 24;  // flags, key, value, osversion, hwcap
    if (text->size() < k_header || !std::string_view(*text).starts_with(k_magic))
        return Cache::unreadable;
    std::uint32_t count = 0;
    std::memcpy(&count, text->data() + k_magic.size(), sizeof count);
    if (count > (text->size() - k_header) / k_entry)
        return Cache::unreadable;
    const auto string_at_offset = [&text](std::uint32_t offset) -> std::optional<std::string_view> {
        if (offset >= text->size())
            return std::nullopt;
        const std::string_view rest = std::string_view(*text).substr(offset);
        const auto end = rest.find('\0');
        if (end == std::string_view::npos)
            return std::nullopt;
        return rest.substr(0, end);
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* entry = text->data() + k_header + i * k_entry;
        std::uint32_t key = 0, value = 0;
        std::memcpy(&key, entry + 4, sizeof key);
        std::memcpy(&value, entry + 8, sizeof value);
        const auto name = string_at_offset(key);
        const auto path = string_at_offset(value);
        if (!name || !path)
            return Cache::unreadable;
        struct stat status;
        if (*name == soname && ::stat(std::string(*path).c_str(), &status) == 0 &&
            S_ISREG(status.st_mode))
            return Cache::lists_it;
    }
    return Cache::lists_it_not;
}

// The directories the dynamic loader searches after the cache (Arch's /usr/lib, Debian's
// multiarch directories, the 64-bit ones of other distributions): any of them will do.
constexpr const char* k_system_dirs[] = {
    "/usr/lib",   "/lib",   "/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu",
    "/usr/lib64", "/lib64",
};

// Words that answer with a stream; `version` lists the same.
constexpr std::string_view k_stream_words[] = {
    "sync-database",  "upgrade",      "remove-orphans",   "keyring-init",      "keyring-refresh",
    "install",        "remove",       "downgrade",        "scheduled-upgrade", "clean-cache",
    "undo",           "unlock-stale", "set-reason",       "write-mirrorlist",  "install-file",
    "resolve-pacnew", "trust-key",    "prefetch-upgrade",
};

} // namespace

std::optional<std::string> missing_libalpm(const fs::path& program)
{
    const auto needs = read_needs(program);
    if (!needs || needs->libalpm.empty() || !needs->search_dirs_known)
        return std::nullopt;
    const std::string& soname = needs->libalpm;
    for (const auto& dir : needs->search_dirs)
        if (is_file_in(dir, soname))
            return std::nullopt;
    // The front runs the full program with its own environment; the loader ignores the variable
    // for a program that gains rights, which this one does not.
    if (const char* list = std::getenv("LD_LIBRARY_PATH"); list != nullptr && *list != '\0')
        for (const auto& dir : split_path_list(list))
            if (dir.find('$') != std::string::npos || is_file_in(dir, soname))
                return std::nullopt;
    for (const char* dir : k_system_dirs)
        if (is_file_in(dir, soname))
            return std::nullopt;
    if (look_up_in_cache(soname) != Cache::lists_it_not)
        return std::nullopt;
    return soname;
}

bool is_stream_command(std::string_view word)
{
    for (const auto stream : k_stream_words)
        if (stream == word)
            return true;
    return false;
}

int refuse_missing_libalpm(const char* word, const std::string& soname, const fs::path& program)
{
    const std::string message = "cannot find " + soname + ", which " + program.filename().string() +
                                " was built against: the back end must be rebuilt for the "
                                "installed pacman";
    if (word != nullptr && is_stream_command(word))
        emit_complete(Outcome::failure, message);
    else
        (void)write_document(ErrorResponse{message});
    std::fprintf(stderr, "larkspur-backend: %s\n", message.c_str());
    return 1;
}

} // namespace larkspur::front
