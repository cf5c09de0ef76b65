/*
 * Lays out a sync database's packages as one flat file and reads them back through a read-only
 * mapping. Reading checks the offsets first, then the digest, then the recorded sources, and
 * follows the records last. Writing is deferred: queue_index_write collects closures in a list
 * guarded by a mutex, and an exit handler forks a child that encodes and writes them.
 * read_sync_index and encode_sync_index share the structs below, so they have to change together.
 * A lock file in the directory lets writers_done wait for the children.
 */
#include "records/index.hpp"

#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "core/file_replace.hpp"
#include "records/index_parts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace larkspur {

namespace {

using namespace index_parts;

constexpr std::array<char, 8> k_magic = {'L', 'R', 'K', 'S', 'Y', 'N', 'C', 'X'};
// Raise this whenever the layout or meaning of the structs below changes; files written before
// then no longer match and are made again.
constexpr std::uint32_t k_version = 2;
constexpr const char* k_writers_lock = ".writers";

// The on-disk form of SyncIndexSources. `validated` is written as 0 or 1, and restored() takes any
// value but 1 as false.
struct StoredSources {
    StoredIdentity database, signature;
    StoredIdentity keyring[3];
    std::int64_t sig_level;
    std::uint64_t validated;
};

// The fixed part at the start of the file. The digest covers the bytes from `file_size` up to
// `descs_offset`.
struct Header {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t byte_order;
    // A digest cannot cover itself, so the hashed range starts at the field after it. A field
    // added above this one would go unhashed; one added below `file_size` is covered.
    Digest digest;
    std::uint64_t file_size;
    std::uint64_t package_count;
    std::uint64_t name_count;
    std::uint64_t texts_offset;
    std::uint64_t descs_offset;
    StoredSources sources;
};

// Offsets count from the start of the file. The name, version, description and base lie in the
// texts area, while `desc` lies behind it, outside the header's digest, which is why it carries a
// digest of its own.
struct PackageRecord {
    Text name, version, description, desc;
    Digest desc_digest;
    Text base; // k_no_text: the package is its own base
};

// Both structs go to and from the file as raw bytes, which is defined only for trivially copyable
// types.
static_assert(std::is_trivially_copyable_v<Header> && std::is_trivially_copyable_v<PackageRecord>);
constexpr std::size_t k_digest_start = offsetof(Header, file_size);

StoredSources stored(const SyncIndexSources& sources)
{
    StoredSources out{};
    out.database = index_parts::stored(sources.database);
    out.signature = index_parts::stored(sources.signature);
    for (std::size_t i = 0; i < sources.keyring.size(); ++i)
        out.keyring[i] = index_parts::stored(sources.keyring[i]);
    out.sig_level = sources.sig_level;
    out.validated = sources.validated ? 1 : 0;
    return out;
}

SyncIndexSources restored(const StoredSources& sources)
{
    SyncIndexSources out;
    out.database = index_parts::restored(sources.database);
    out.signature = index_parts::restored(sources.signature);
    for (std::size_t i = 0; i < out.keyring.size(); ++i)
        out.keyring[i] = index_parts::restored(sources.keyring[i]);
    out.sig_level = sources.sig_level;
    out.validated = sources.validated == 1;
    return out;
}

// 1700000000 seconds and 5 nanoseconds become 1700000000000000005; 64 bits hold such values until
// the year 2262.
std::int64_t nanoseconds(const struct timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

} // namespace

namespace index_parts {

std::filesystem::path index_file_for(const std::filesystem::path& directory,
                                     const std::filesystem::path& source, std::string_view suffix)
{
    // Different spellings of a path have to give one index: /a/../b/x.db and /b/x.db both hash as
    // /b/x.db. The normalizing is purely lexical, so a symbolic link and its target get separate
    // indexes.
    const std::string key = std::filesystem::absolute(source).lexically_normal().string();
    const auto digest = sha256_text(key);
    // The empty path tells queue_index_write to drop the request.
    if (!digest)
        return {};
    return directory / (digest->substr(0, 32) + std::string(suffix));
}

FileIdentity identity_from(const struct stat& info)
{
    // The values are matched by position to the members of FileIdentity, so reordering that struct
    // means reordering this list and the ones in stored() and restored().
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
            nanoseconds(info.st_ctim)};
}

StoredIdentity stored(const FileIdentity& identity)
{
    return {identity.device, identity.inode, identity.size, identity.mtime_ns, identity.ctime_ns};
}

FileIdentity restored(const StoredIdentity& identity)
{
    return {identity.device, identity.inode, identity.size, identity.mtime_ns, identity.ctime_ns};
}

Mapping::~Mapping()
{
    ::munmap(m_data, m_size);
}

// Gives back the pages that lie wholly inside the range; the start is rounded up and the end down.
// With 4096-byte pages, offset 100 and size 8192 give 4096 to 8192, so one page goes. The bytes
// stay readable: a later access brings the page in from the file again.
void Mapping::release(std::size_t offset, std::size_t size) const
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t begin = (offset + page - 1) / page * page;
    const std::size_t end = std::min(offset + size, m_size) / page * page;
    if (begin < end)
        ::madvise(static_cast<char*>(m_data) + begin, end - begin, MADV_DONTNEED);
}

// Hashes from `offset` to the end in parts of 64 KiB and releases each part once it is hashed, so
// that a large index does not stay resident as a whole.
Result<Digest> sha256_releasing(const Mapping& mapping, std::size_t offset)
{
    constexpr std::size_t k_part = 64 * 1024;
    auto hasher = Sha256Hasher::start();
    if (!hasher)
        return std::unexpected(std::move(hasher.error()));
    const std::string_view bytes = mapping.bytes();
    for (std::size_t released = 0; offset < bytes.size(); offset += k_part) {
        const std::size_t size = std::min(k_part, bytes.size() - offset);
        if (auto added = hasher->add(bytes.substr(offset, size)); !added)
            return std::unexpected(std::move(added.error()));
        // The first round releases from byte 0, so it also takes the pages before `offset`.
        mapping.release(released, offset + size - released);
        released = offset + size;
    }
    return hasher->finish();
}

Result<std::shared_ptr<const Mapping>> map_trusted(const std::filesystem::path& file,
                                                   std::size_t minimum_size)
{
    // Opened as every file is: a FIFO or a device planted there is refused without blocking.
    const auto opened = open_for_reading(file, Links::refused);
    if (!opened)
        return fail(error_text(opened.error()));
    // Owner, mode and size are read from the open descriptor, not the path, so they describe the
    // very file that gets mapped even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0)
        return fail("cannot stat the index");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return fail("owned by another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("writable by others");
    const auto size = static_cast<std::size_t>(info.st_size);
    // Callers can read a header of `minimum_size` bytes without another check, and a minimum above
    // zero also keeps an empty file away from mmap, which would reject it.
    if (size < minimum_size)
        return fail("too short");
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened->get(), 0);
    if (data == MAP_FAILED)
        return fail("cannot map the index");
    return std::make_shared<const Mapping>(data, size);
}

// Gives the text only if it and its closing NUL lie between `begin` and `end`; `end` must not
// exceed the size of `bytes`. With end 110 and offset 105, size 4 passes, its NUL being byte 109,
// and size 5 fails. Subtracting from `end` rather than adding offset and size keeps a huge size
// from wrapping round.
std::optional<std::string_view> text_at(std::string_view bytes, const Text& text,
                                        std::uint64_t begin, std::uint64_t end)
{
    if (text.offset < begin || text.offset > end || text.size >= end - text.offset ||
        bytes[text.offset + text.size] != '\0')
        return std::nullopt;
    return bytes.substr(text.offset, text.size);
}

} // namespace index_parts

FileIdentity identity_of(const std::filesystem::path& file)
{
    struct stat info {};
    // Any failure of stat, not just a missing file, gives the default identity. Its size of -1
    // sets it apart from an empty file.
    if (::stat(file.c_str(), &info) != 0)
        return {};
    return identity_from(info);
}

SyncIndexSources current_sources(const std::filesystem::path& database_file, std::int64_t sig_level,
                                 const std::string& gpg_dir, bool validated)
{
    SyncIndexSources sources;
    sources.database = identity_of(database_file);
    sources.signature = identity_of(database_file.string() + ".sig");
    sources.sig_level = sig_level;
    const char* const keyring_files[] = {"pubring.gpg", "pubring.kbx", "trustdb.gpg"};
    for (std::size_t i = 0; i < sources.keyring.size(); ++i)
        sources.keyring[i] = identity_of(gpg_dir + keyring_files[i]);
    sources.validated = validated;
    return sources;
}

std::filesystem::path query_index_directory()
{
    // A variable set to the empty string counts as unset, so the search goes on to the next place.
    const auto set = [](const char* name) -> const char* {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0' ? value : nullptr;
    };
    if (const char* dir = set("LARKSPUR_CACHE_DIR"))
        return dir;
    if (::geteuid() == 0)
        return "/var/cache/larkspur-backend";
    if (const char* cache = set("XDG_CACHE_HOME"))
        return std::filesystem::path(cache) / "larkspur-backend";
    if (const char* home = set("HOME"))
        return std::filesystem::path(home) / ".cache" / "larkspur-backend";
    return {};
}

Result<> index_directory_trusted(const std::filesystem::path& directory)
{
    struct stat info {};
    // stat follows symbolic links, so the owner and mode judged are those of the directory a link
    // leads to.
    if (::stat(directory.c_str(), &info) != 0)
        return errno == ENOENT ? Result<>() : fail(error_text(errno));
    if (!S_ISDIR(info.st_mode))
        return fail("not a directory");
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return fail("owned by another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("writable by others");
    return {};
}

Result<> make_index_directory(const std::filesystem::path& directory)
{
    const mode_t mode = ::geteuid() == 0 ? 0755 : 0700;
    std::vector<std::filesystem::path> missing;
    // Walks up to the first path that exists, collecting the missing ones deepest first; the loop
    // below runs backwards to make parents before children. For /a/b/c with only /a there, it
    // collects /a/b/c and /a/b, then creates /a/b and /a/b/c. A relative path ends the walk when
    // its parent becomes empty.
    for (std::filesystem::path dir = directory; !dir.empty() && dir != dir.root_path();
         dir = dir.parent_path()) {
        struct stat info {};
        if (::lstat(dir.c_str(), &info) == 0)
            break;
        missing.push_back(dir);
    }
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
        // Another process may create it at the same moment: then it is checked as it stands.
        if (::mkdir(dir->c_str(), mode) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(dir->string() + ": " + error_text(errno));
        }
        // The umask may have taken bits away; this sets the mode exactly, on what was created.
        const FileDescriptor made(
            ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.is_open() || ::fchmod(made.get(), mode) != 0)
            return fail(dir->string() + ": " + error_text(errno));
    }
    // Run even when nothing was created, since a directory that already existed, or that another
    // process just made, has not been checked yet.
    return index_directory_trusted(directory);
}

TrustedIndexDirectory trusted_query_index_directory()
{
    TrustedIndexDirectory out;
    std::filesystem::path directory = query_index_directory();
    if (directory.empty())
        return out;
    if (auto trusted = index_directory_trusted(directory); !trusted) {
        out.refused = "the query index directory " + directory.string() +
                      " is not used: " + trusted.error().message;
        return out;
    }
    out.path = std::move(directory);
    return out;
}

std::filesystem::path sync_index_file(const std::filesystem::path& directory,
                                      const std::filesystem::path& database_file)
{
    return index_file_for(directory, database_file, ".sync-index");
}

Result<IndexedSyncDb> read_sync_index(const std::filesystem::path& index_file,
                                      const SyncIndexSources& sources,
                                      const std::function<bool(std::string_view)>& keep_desc)
{
    auto mapped = map_index<Header>(index_file, k_magic, k_version);
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    std::shared_ptr<const Mapping>& mapping = mapped->mapping;
    const Header& header = mapped->header;
    const std::string_view bytes = mapping->bytes();
    // These bounds come before the digest because the hashed range is cut out with descs_offset.
    if (header.descs_offset > bytes.size() || header.texts_offset > header.descs_offset)
        return fail("truncated");
    const std::uint64_t table_bytes =
        header.package_count * sizeof(PackageRecord) + header.name_count * sizeof(Text);
    // The product above may wrap for absurd counts, but unsigned wrapping is harmless and the two
    // count limits reject such a header first. The exact sum then proves that both tables fit
    // before texts_offset, so the loops below need no bounds check for them.
    if (header.package_count > bytes.size() || header.name_count > bytes.size() ||
        sizeof header + table_bytes != header.texts_offset)
        return fail("damaged");
    const auto digest = sha256(bytes.substr(k_digest_start, header.descs_offset - k_digest_start));
    if (!digest)
        return fail(digest.error().message);
    if (*digest != header.digest)
        return fail("checksum mismatch");
    // Compares every identity, the signature level and the validation result, so a change in any
    // one of them makes the index stale.
    if (restored(header.sources) != sources)
        return fail("stale");

    const std::uint64_t texts_end = header.descs_offset;
    std::vector<SyncEntry> entries;
    entries.reserve(header.package_count);
    const char* record_bytes = bytes.data() + sizeof header;
    for (std::uint64_t i = 0; i < header.package_count; ++i) {
        PackageRecord record{};
        // Copied out instead of cast, so reading needs neither a suitably aligned address nor a
        // live PackageRecord in the mapping.
        std::memcpy(&record, record_bytes + i * sizeof record, sizeof record);
        const auto name = text_at(bytes, record.name, header.texts_offset, texts_end);
        const auto version = text_at(bytes, record.version, header.texts_offset, texts_end);
        if (!name || !version)
            return fail("damaged");
        SyncEntry entry{
            .name = *name, .version = *version, .description = {}, .desc = {}, .base = *name};
        if (record.base.offset != k_no_text) {
            const auto base = text_at(bytes, record.base, header.texts_offset, texts_end);
            if (!base)
                return fail("damaged");
            entry.base = *base;
        }
        if (record.description.offset != k_no_text) {
            const auto description =
                text_at(bytes, record.description, header.texts_offset, texts_end);
            if (!description)
                return fail("damaged");
            entry.description = *description;
        }
        // Without a callback, or when it declines the name, `desc` stays empty and the desc's
        // pages are not touched. Only a desc that is taken pays for its hash.
        if (keep_desc && keep_desc(entry.name)) {
            const auto desc = text_at(bytes, record.desc, header.descs_offset, bytes.size());
            if (!desc)
                return fail("damaged");
            const auto digest = sha256(*desc);
            if (!digest)
                return fail(digest.error().message);
            if (*digest != record.desc_digest)
                return fail("damaged");
            entry.desc = *desc;
        }
        entries.push_back(entry);
    }
    std::vector<std::string_view> names;
    names.reserve(header.name_count);
    const char* name_bytes = record_bytes + header.package_count * sizeof(PackageRecord);
    for (std::uint64_t i = 0; i < header.name_count; ++i) {
        Text text{};
        std::memcpy(&text, name_bytes + i * sizeof text, sizeof text);
        const auto name = text_at(bytes, text, header.texts_offset, texts_end);
        if (!name)
            return fail("damaged");
        names.push_back(*name);
    }
    // The names are views into the mapping. Moving the shared pointer leaves the mapped address as
    // it was, but the names may be used only while something still holds the mapping.
    return IndexedSyncDb{SyncDbPackages(std::move(mapping), std::move(entries)), std::move(names)};
}

std::optional<std::string> encode_sync_index(const SyncIndexSources& sources,
                                             const SyncDbPackages& packages,
                              const std::vector<std::string>& names)
{
    const auto& entries = packages.entries();
    const std::uint64_t texts_offset =
        sizeof(Header) + entries.size() * sizeof(PackageRecord) + names.size() * sizeof(Text);
    TextWriter texts;
    std::vector<PackageRecord> records;
    records.reserve(entries.size());
    for (const SyncEntry& entry : entries) {
        PackageRecord record{};
        record.name = texts.text(entry.name);
        record.version = texts.text(entry.version);
        // An absent description is marked by k_no_text, which keeps it apart from an empty one.
        record.description =
            entry.description ? texts.text(*entry.description) : Text{k_no_text, 0};
        record.base = entry.base == entry.name ? Text{k_no_text, 0} : texts.text(entry.base);
        records.push_back(record);
    }
    std::vector<Text> name_texts;
    name_texts.reserve(names.size());
    for (const std::string& name : names)
        name_texts.push_back(texts.text(name));
    const std::uint64_t descs_offset = texts_offset + texts.texts().size();
    std::string descs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The offset is taken before the append, and the size leaves out the NUL that text_at
        // looks for. With descs_offset 5000 and a first desc of 300 bytes, the second starts at
        // 5301.
        records[i].desc = {descs_offset + descs.size(), entries[i].desc.size()};
        const auto digest = sha256(entries[i].desc);
        if (!digest)
            return std::nullopt;
        records[i].desc_digest = *digest;
        descs.append(entries[i].desc);
        descs.push_back('\0');
    }
    // The writer's offsets count from the start of the texts, and this makes them count from the
    // start of the file: with texts_offset 1000, offset 24 becomes 1024. The marker for no text
    // must stay as it is. `desc` offsets already include descs_offset, so they are not shifted.
    const auto shift = [&](Text& text) {
        if (text.offset != k_no_text)
            text.offset += texts_offset;
    };
    for (PackageRecord& record : records) {
        shift(record.name);
        shift(record.version);
        shift(record.description);
        shift(record.base);
    }
    for (Text& text : name_texts)
        shift(text);

    Header header{};
    header.magic = k_magic;
    header.version = k_version;
    header.byte_order = k_byte_order;
    header.package_count = records.size();
    header.name_count = name_texts.size();
    header.texts_offset = texts_offset;
    header.descs_offset = descs_offset;
    header.file_size = descs_offset + descs.size();
    header.sources = stored(sources);

    std::string out;
    out.reserve(header.file_size);
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    out.append(reinterpret_cast<const char*>(records.data()),
               records.size() * sizeof(PackageRecord));
    out.append(reinterpret_cast<const char*>(name_texts.data()), name_texts.size() * sizeof(Text));
    out.append(texts.texts());
    out.append(descs);
    // Hashed over the finished bytes, so it has to follow the last change to the header and
    // tables. It covers the same range that read_sync_index checks; writing the digest into its
    // slot afterwards does not disturb it, as the slot lies before that range.
    const auto digest =
        sha256(std::string_view(out).substr(k_digest_start, descs_offset - k_digest_start));
    if (!digest)
        return std::nullopt;
    std::memcpy(out.data() + offsetof(Header, digest), digest->data(), digest->size());
    return out;
}

namespace {

constexpr std::string_view k_temporary_prefix = ".index-";

// Whether `name` is one of our temporary files: .index- and mkstemp's six letters or digits.
bool is_temporary_name(std::string_view name)
{
    if (!name.starts_with(k_temporary_prefix) || name.size() != k_temporary_prefix.size() + 6)
        return false;
    return std::ranges::all_of(name.substr(k_temporary_prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// What a writer that was killed (SIGKILL, a power cut) left: temporary files of our naming that
// nobody has touched for a minute. A writer at work writes its file in far less.
void remove_stale_temporaries(const std::filesystem::path& directory)
{
    constexpr auto k_stale_after = std::chrono::minutes(1);
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code error;
    // A directory that cannot be opened gives an iterator already at its end, so nothing is
    // removed and the write goes on.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (!is_temporary_name(entry.path().filename().string()))
            continue;
        std::error_code ignored;
        // is_regular_file follows links, so links are ruled out separately.
        if (!entry.is_regular_file(ignored) || entry.is_symlink(ignored))
            continue;
        const auto written = entry.last_write_time(ignored);
        // A file whose age cannot be read is left in place.
        if (!ignored && now - written > k_stale_after)
            std::filesystem::remove(entry.path(), ignored);
    }
}

// Holds SIGINT, SIGTERM and SIGHUP while alive: none ends the process between the temporary
// file's creation and its rename or removal (one that comes takes effect afterwards).
class HeldSignals {
public:
    HeldSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, signal_number);
        // The earlier mask is saved and put back by the destructor, so a signal the caller had
        // already blocked stays blocked.
        pthread_sigmask(SIG_BLOCK, &held, &m_previous);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

private:
    sigset_t m_previous{};
};

} // namespace

Result<> write_index_file(const std::filesystem::path& index_file, std::string_view bytes)
{
    const std::filesystem::path directory = index_file.parent_path();
    if (auto made = make_index_directory(directory); !made)
        return std::unexpected(std::move(made.error()));
    remove_stale_temporaries(directory);
    const HeldSignals held;
    if (auto replaced = replace_file(index_file, bytes, std::nullopt, k_temporary_prefix);
        !replaced)
        return fail("cannot write " + index_file.string() + ": " + replaced.error().message);
    return {};
}

namespace {

struct PendingIndex {
    std::filesystem::path index_file;
    std::function<std::optional<std::string>()> bytes;
};

std::mutex g_pending_mutex;
std::vector<PendingIndex> g_pending;

// At the end of the process, once the answer is out: the writing goes to a child of its own, so
// that the request that found the index stale costs no more than one without an index.
void write_pending_detached()
{
    std::filesystem::path directory;
    {
        // The lock covers only this look at the list. Held across the fork, it would deadlock the
        // child, which takes the same mutex in write_pending_sync_indexes.
        const std::scoped_lock lock(g_pending_mutex);
        if (g_pending.empty())
            return;
        directory = g_pending.front().index_file.parent_path();
    }
    // Nothing is written into a directory this process may not trust.
    if (!make_index_directory(directory))
        return;
    // Held, shared, by the writer until it is done: whoever must know that every writer has
    // finished takes it exclusively (writers_done).
    const FileDescriptor writers(::open((directory / k_writers_lock).c_str(),
                                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    // Taken before the fork, so there is no moment when a child exists but its lock does not. The
    // lock belongs to the open file that parent and child share, so it outlasts the parent's exit
    // and goes when the child ends. Being shared, it lets several writers work at once.
    if (writers.is_open())
        ::flock(writers.get(), LOCK_SH);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        // Replacing the standard streams lets go of the caller's pipes; otherwise a program
        // reading our output to its end would wait for the child too.
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2 && null >= 0; ++fd)
            ::dup2(null, fd);
        // The child then leaves by _exit, which neither runs the exit handlers a second time nor
        // flushes output buffers copied from the parent.
        write_pending_sync_indexes();
        ::_exit(0);
    }
    // Without a child, the indexes are written here, and the process ends a little later.
    if (child < 0)
        write_pending_sync_indexes();
}

} // namespace

// `bytes` is not called here but when the indexes are written, normally in the child at exit, so
// whatever it captures must stay valid until then.
void index_parts::queue_index_write(const std::filesystem::path& index_file,
                                    std::function<std::optional<std::string>()> bytes)
{
    // No name, no index: SHA-256 is not available.
    if (index_file.empty())
        return;
    const std::scoped_lock lock(g_pending_mutex);
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(write_pending_detached); });
    // One entry per index file: a later request for the same file is dropped, and the first
    // closure is the one that runs.
    if (std::ranges::find(g_pending, index_file, &PendingIndex::index_file) == g_pending.end())
        g_pending.push_back({index_file, std::move(bytes)});
}

void write_pending_sync_indexes()
{
    std::vector<PendingIndex> pending;
    {
        const std::scoped_lock lock(g_pending_mutex);
        // Emptying the list under the lock lets the slow encoding and writing run without it, and
        // a second call, such as the exit handler's, finds nothing left to do.
        pending.swap(g_pending);
    }
    // A closure that gives no bytes is skipped, and a failed write is ignored: the index only
    // saves time, and queries can still read the database.
    for (const PendingIndex& index : pending)
        if (const auto bytes = index.bytes())
            (void)write_index_file(index.index_file, *bytes);
}

void writers_done(const std::filesystem::path& directory)
{
    const FileDescriptor writers(::open((directory / k_writers_lock).c_str(),
                                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // The exclusive lock is granted once no writer holds the shared one. If the lock file cannot
    // be opened, for instance because it was never created, this returns at once. O_NONBLOCK
    // affects only the open, so flock still waits.
    if (writers.is_open())
        ::flock(writers.get(), LOCK_EX);
}

} // namespace larkspur
