/*
 * Writes the installed packages into one flat binary file, reads them back, and decides whether
 * such a file still matches the local database. Writing scans the directory first and reads the
 * packages second, then lays out tables of fixed-size records followed by the texts they refer to.
 * Reading maps the file, checks its layout and digest, compares the stored entries with a fresh
 * scan, and only then decodes packages. The decoded views point into the mapping, which the result
 * keeps alive as its owner. Encoder and decoder share no layout code beyond the record types, so a
 * change to the order of tables or lists has to be made in both.
 */
#include "records/local_index.hpp"

#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "records/index_parts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace larkspur {

namespace {

using namespace index_parts;

constexpr std::array<char, 8> k_magic = {'L', 'R', 'K', 'L', 'O', 'C', 'A', 'L'};
constexpr std::uint32_t k_version = 2;
// The highest bound a record may hold: `below` is declared last and has the value 5, so a stored 6
// counts as damage. An enumerator added after it needs this constant moved, or the decoder refuses
// the records that use it.
constexpr std::uint64_t k_last_bound = static_cast<std::uint64_t>(VersionBound::below);

// The fixed part at the start of the file. The digest covers every byte from `file_size` on.
// The tables follow in this order: entries, packages, the texts of the packages' lists
// (groups, licenses), dependencies; then the texts.
struct Header {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t byte_order;
    Digest digest;
    std::uint64_t file_size;
    std::uint64_t entry_count;
    std::uint64_t package_count;
    std::uint64_t group_count;
    std::uint64_t dependency_count;
    // Also the end of the tables: the reader requires it to equal the header's size plus that of
    // the four tables, so there is no gap before the texts.
    std::uint64_t texts_offset;
    Text reader;
};

// Stored in the order of the sources' entries, sorted by name, because the reader compares record
// i with entry i of its own scan.
struct EntryRecord {
    Text name;
    StoredIdentity identity;
    // 0 or 1; the decoder takes any other value as damage.
    std::uint64_t directory;
};

// Lists are kept as runs in shared tables. With first_group 4, groups 2 and licenses 1, the groups
// are items 4 and 5 and the license is item 6. The five dependency lists follow one another from
// first_dependency in the same way.
struct PackageRecord {
    Text name, version, description, url, packager, architecture;
    std::int64_t installed_size, install_date, build_date;
    std::uint64_t dependency, validation;
    std::uint64_t first_group, groups, licenses;
    std::uint64_t first_dependency, depends, optdepends, provides, conflicts, replaces;
};

struct DependencyRecord {
    Text name, version;
    std::uint64_t bound;
};

// The records go to the file and come back as raw bytes, which is defined only for trivially
// copyable types. A std::string member, for example, would store a pointer.
static_assert(std::is_trivially_copyable_v<Header> && std::is_trivially_copyable_v<EntryRecord> &&
              std::is_trivially_copyable_v<PackageRecord> &&
              std::is_trivially_copyable_v<DependencyRecord>);
// Magic, version, byte order and the digest itself lie before this point, so the digest can be
// filled in after hashing without changing what was hashed.
constexpr std::size_t k_digest_start = offsetof(Header, file_size);

// Copies the record out instead of casting the pointer, so the table needs no particular alignment
// in the file. There is no bounds check: the caller must know that record i lies within the table.
template <class Record> Record record_at(const char* table, std::uint64_t i)
{
    Record record{};
    std::memcpy(&record, table + i * sizeof record, sizeof record);
    return record;
}

// The tables of a file whose header has passed, and the texts area they point into.
class Decoder {
public:
    // Does plain pointer arithmetic on the header's counts, so they must already have been checked
    // against the file's size. Each table starts where the one before it ends.
    Decoder(std::string_view bytes, const Header& header)
        : m_bytes(bytes), m_header(header), m_entries(bytes.data() + sizeof(Header)),
          m_packages(m_entries + header.entry_count * sizeof(EntryRecord)),
          m_groups(m_packages + header.package_count * sizeof(PackageRecord)),
          m_dependencies(m_groups + header.group_count * sizeof(Text))
    {
    }

    // Passes on the range from texts_offset to the end of the file, where the encoder puts the
    // texts. A missing result means a bad reference, which the callers treat as damage.
    std::optional<std::string_view> text(const Text& text) const
    {
        return text_at(m_bytes, text, m_header.texts_offset, m_bytes.size());
    }

    // The name is copied into a string because the result is compared with an entry of a directory
    // scan, which owns its name.
    std::optional<LocalDbEntry> entry(std::uint64_t i) const
    {
        const auto record = record_at<EntryRecord>(m_entries, i);
        const auto name = text(record.name);
        if (!name || record.directory > 1)
            return std::nullopt;
        return LocalDbEntry{std::string(*name), record.directory == 1, restored(record.identity)};
    }

    // Returns the fields as stored, with offsets and counts not yet checked.
    PackageRecord package_record(std::uint64_t i) const
    {
        return record_at<PackageRecord>(m_packages, i);
    }

    // Works in two rounds: the first fills the name, version, description and groups, the second,
    // with Dependencies::read, adds the remaining texts, the licenses and the dependency lists.
    // When they are skipped, a bad reference in those later parts goes unnoticed, since nothing
    // looks at it.
    std::optional<LocalPackage> package(std::uint64_t i, Dependencies dependencies) const
    {
        const auto record = package_record(i);
        const auto name = text(record.name);
        const auto version = text(record.version);
        // The 64-bit validation is checked before it is narrowed to 32 bits. Otherwise 4294967296
        // would turn into 0 and pass for "unknown".
        if (!name || !version || record.dependency > 1 ||
            record.validation > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
        LocalPackage package{.name = *name,
                             .version = *version,
                             .installed_size = record.installed_size,
                             .install_date = record.install_date,
                             .dependency = record.dependency == 1,
                             .build_date = record.build_date,
                             .validation = static_cast<std::uint32_t>(record.validation)};
        if (!optional_texts(package, record, Dependencies::skipped) ||
            !text_lists(package, record, Dependencies::skipped))
            return std::nullopt;
        if (dependencies == Dependencies::skipped)
            return package;
        if (!optional_texts(package, record, Dependencies::read) ||
            !text_lists(package, record, Dependencies::read))
            return std::nullopt;
        // Runs on through all five lists, in the order the encoder wrote them. With
        // first_dependency 10, depends 2 and optdepends 1, depends takes records 10 and 11,
        // optdepends takes 12, and provides starts at 13.
        std::uint64_t next = record.first_dependency;
        for (const auto& [list, count] : {std::pair{&package.depends, record.depends},
                                          std::pair{&package.optdepends, record.optdepends},
                                          std::pair{&package.provides, record.provides},
                                          std::pair{&package.conflicts, record.conflicts},
                                          std::pair{&package.replaces, record.replaces}}) {
            // Compares by subtraction because `next + count` could wrap; the first test keeps the
            // subtraction from going below zero. With 10 dependencies and next at 8, a count of 3
            // exceeds the 2 left and fails. This also bounds the reserve below.
            if (next > m_header.dependency_count || count > m_header.dependency_count - next)
                return std::nullopt;
            list->reserve(count);
            for (std::uint64_t d = 0; d < count; ++d, ++next) {
                const auto stored = record_at<DependencyRecord>(m_dependencies, next);
                const auto dependency_name = text(stored.name);
                const auto dependency_version = text(stored.version);
                // Checked before the cast, so that the result holds a named VersionBound.
                if (!dependency_name || !dependency_version || stored.bound > k_last_bound)
                    return std::nullopt;
                list->push_back({*dependency_name, static_cast<VersionBound>(stored.bound),
                                 *dependency_version});
            }
        }
        return package;
    }

private:
    // The description with Dependencies::skipped, the texts only package-info prints with
    // Dependencies::read.
    bool optional_texts(LocalPackage& package, const PackageRecord& record, Dependencies part) const
    {
        using Field = std::pair<std::optional<std::string_view>*, Text>;
        const std::vector<Field> fields =
            part == Dependencies::skipped
                ? std::vector<Field>{{&package.description, record.description}}
                : std::vector<Field>{{&package.url, record.url},
                                     {&package.packager, record.packager},
                                     {&package.architecture, record.architecture}};
        for (const auto& [field, stored] : fields) {
            // Marks a value the package did not have, so the field stays empty. An empty text that
            // was present has a real offset and comes back as an empty view.
            if (stored.offset == k_no_text)
                continue;
            *field = text(stored);
            // The offset was a real one, so a missing text here means a damaged file, not an
            // absent value.
            if (!*field)
                return false;
        }
        return true;
    }

    // The groups with Dependencies::skipped, the licenses, stored after them, with
    // Dependencies::read.
    bool text_lists(LocalPackage& package, const PackageRecord& record, Dependencies part) const
    {
        const bool groups = part == Dependencies::skipped;
        std::vector<std::string_view>& list = groups ? package.groups : package.licenses;
        const std::uint64_t count = groups ? record.groups : record.licenses;
        // This sum may wrap for a damaged record, so `next` is not used until the tests below have
        // passed.
        std::uint64_t next = groups ? record.first_group : record.first_group + record.groups;
        // The first two tests prove that first_group + groups stays within the table, and so that
        // the sum above did not wrap. With 7 items, first_group 4 and groups 2, the licenses start
        // at 6 and may number at most 1.
        if (record.first_group > m_header.group_count ||
            record.groups > m_header.group_count - record.first_group ||
            next > m_header.group_count || count > m_header.group_count - next)
            return false;
        list.reserve(count);
        for (std::uint64_t g = 0; g < count; ++g, ++next) {
            const auto item = text(record_at<Text>(m_groups, next));
            if (!item)
                return false;
            list.push_back(*item);
        }
        return true;
    }

    std::string_view m_bytes;
    // A reference, so the header has to outlive the decoder.
    const Header& m_header;
    // The declaration order of these pointers matters: members are initialized in that order, and
    // each one is computed from the one before it.
    const char* m_entries;
    const char* m_packages;
    const char* m_groups;
    const char* m_dependencies;
};

// Follows symlinks, as the flags are 0. When the stat fails, the identity is a default one, so a
// directory without a desc still has an entry, and it changes once a desc appears.
FileIdentity identity_at(int dir_fd, const char* name)
{
    struct stat info {};
    if (::fstatat(dir_fd, name, &info, 0) != 0)
        return {};
    return identity_from(info);
}

} // namespace

// The writer and the reader of an index both call this, so the same database state gives equal
// results on both sides.
LocalIndexSources local_index_sources(const std::filesystem::path& local_dir,
                                      std::string_view reader)
{
    LocalIndexSources sources{.reader = std::string(reader), .entries = {}};
    auto dir = DirectoryStream::open(local_dir);
    if (!dir)
        return sources;
    const int dir_fd = dir->fd();
    std::string desc;
    while (const struct dirent* entry = dir->next()) {
        const std::string_view name = entry->d_name;
        LocalDbEntry recorded{.name = std::string(name),
                              .directory = dir->is_directory(*entry),
                              .identity = {}};
        if (recorded.directory) {
            // Relative to the open directory: for "foo-1.0-1" the path is "foo-1.0-1/desc". The
            // assign drops the previous name while the buffer is reused.
            desc.assign(name).append("/desc");
            recorded.identity = identity_at(dir_fd, desc.c_str());
        } else {
            recorded.identity = identity_at(dir_fd, entry->d_name);
        }
        sources.entries.push_back(std::move(recorded));
    }
    // A directory is read in no defined order. Without the sort, an unchanged database could look
    // stale, because the entries are compared by position.
    std::ranges::sort(sources.entries, {}, &LocalDbEntry::name);
    return sources;
}

std::filesystem::path local_index_file(const std::filesystem::path& directory,
                                       const std::filesystem::path& local_dir)
{
    return index_file_for(directory, local_dir, ".local-index");
}

// Errors tell two cases apart after the file is mapped: "damaged" is for contents that contradict
// themselves, "stale" for a sound file made by another reader or from another state of the
// directory.
Result<LocalPackages> read_local_index(const std::filesystem::path& index_file,
                                       const std::filesystem::path& local_dir,
                                       std::string_view reader_now, Dependencies dependencies)
{
    auto mapped = map_index<Header>(index_file, k_magic, k_version);
    if (!mapped)
        return std::unexpected(std::move(mapped.error()));
    // A reference, so that the move at the end takes the mapping out of `mapped`, where the header
    // used until then also lives.
    std::shared_ptr<const Mapping>& mapping = mapped->mapping;
    const Header& header = mapped->header;
    const std::string_view bytes = mapping->bytes();
    if (header.texts_offset > bytes.size())
        return fail("truncated");
    const std::uint64_t limit = bytes.size();
    // No table can have more records than the file has bytes. Testing that first keeps the
    // products small: a count of 2^61 with a record size divisible by 8 would add a multiple of
    // 2^64, which is 0, and the sum could still match. The exact match then puts all four tables
    // inside the file, as the decoder requires.
    if (header.entry_count > limit || header.package_count > limit || header.group_count > limit ||
        header.dependency_count > limit ||
        sizeof header + header.entry_count * sizeof(EntryRecord) +
                header.package_count * sizeof(PackageRecord) + header.group_count * sizeof(Text) +
                header.dependency_count * sizeof(DependencyRecord) !=
            header.texts_offset)
        return fail("damaged");
    const auto digest = sha256_releasing(*mapping, k_digest_start);
    if (!digest)
        return fail(digest.error().message);
    if (*digest != header.digest)
        return fail("checksum mismatch");

    const Decoder decoder(bytes, header);
    const auto reader = decoder.text(header.reader);
    if (!reader)
        return fail("damaged");
    // Compared before the directory is scanned, which spares a stat for each entry when another
    // reader made the file.
    if (*reader != reader_now)
        return fail("stale");
    const LocalIndexSources sources = local_index_sources(local_dir, reader_now);
    // Equal sizes also keep the index into the fresh entries below in range.
    if (header.entry_count != sources.entries.size())
        return fail("stale");
    for (std::uint64_t i = 0; i < header.entry_count; ++i) {
        const auto entry = decoder.entry(i);
        if (!entry)
            return fail("damaged");
        if (*entry != sources.entries[i])
            return fail("stale");
    }
    // The entries and their names, the first texts, are done with.
    mapping->release(sizeof header, header.entry_count * sizeof(EntryRecord));
    if (header.package_count > 0) {
        const auto first = decoder.package_record(0);
        // Package names follow the entry names in the texts, so what lies before the first
        // package's name is no longer needed. That offset has not been checked yet, and one below
        // texts_offset would make the unsigned difference wrap to a huge length.
        if (first.name.offset >= header.texts_offset)
            mapping->release(header.texts_offset, first.name.offset - header.texts_offset);
    }
    LocalPackages out;
    out.packages.reserve(header.package_count);
    for (std::uint64_t i = 0; i < header.package_count; ++i) {
        auto package = decoder.package(i, dependencies);
        if (!package)
            return fail("damaged");
        out.packages.push_back(std::move(*package));
    }
    // The packages' views point into the mapped bytes. Moving the shared pointer leaves those
    // bytes where they are, and the views are valid as long as the owner is held.
    out.owner = std::move(mapping);
    return out;
}

// Collects the records with text offsets counted from the start of the texts, since the tables'
// final size is not known yet, then shifts them all to file offsets before anything is written
// out.
std::optional<std::string> encode_local_index(const LocalIndexSources& sources,
                               const std::vector<LocalPackage>& packages)
{
    TextWriter texts;
    std::vector<EntryRecord> entries;
    entries.reserve(sources.entries.size());
    // The entries' names have to be the first texts written: the reader releases everything before
    // the first package's name as theirs.
    for (const LocalDbEntry& entry : sources.entries)
        entries.push_back(
            {texts.text(entry.name), stored(entry.identity), entry.directory ? 1u : 0u});
    std::vector<PackageRecord> records;
    std::vector<Text> groups;
    std::vector<DependencyRecord> dependencies;
    records.reserve(packages.size());
    for (const LocalPackage& package : packages) {
        PackageRecord record{};
        record.name = texts.text(package.name);
        record.version = texts.text(package.version);
        // Keeps an absent value apart from an empty one, which is written as a real text of length
        // 0.
        const auto optional_text = [&](const std::optional<std::string_view>& value) {
            return value ? texts.text(*value) : Text{k_no_text, 0};
        };
        record.description = optional_text(package.description);
        record.url = optional_text(package.url);
        record.packager = optional_text(package.packager);
        record.architecture = optional_text(package.architecture);
        record.installed_size = package.installed_size;
        record.install_date = package.install_date;
        record.build_date = package.build_date;
        record.dependency = package.dependency ? 1 : 0;
        record.validation = package.validation;
        // Taken before this package's items are added, so it is the index of the first one.
        record.first_group = groups.size();
        record.groups = package.groups.size();
        record.licenses = package.licenses.size();
        // Groups before licenses, as the decoder finds the licenses by skipping the groups.
        for (const auto* list : {&package.groups, &package.licenses})
            for (std::string_view item : *list)
                groups.push_back(texts.text(item));
        record.first_dependency = dependencies.size();
        record.depends = package.depends.size();
        record.optdepends = package.optdepends.size();
        record.provides = package.provides.size();
        record.conflicts = package.conflicts.size();
        record.replaces = package.replaces.size();
        // The decoder walks the lists in this same order with nothing in the file to tell them
        // apart, so swapping two here would swap their contents on reading.
        for (const auto* list : {&package.depends, &package.optdepends, &package.provides,
                                 &package.conflicts, &package.replaces})
            for (const LocalDependency& dependency : *list)
                dependencies.push_back({texts.text(dependency.name), texts.text(dependency.version),
                                        static_cast<std::uint64_t>(dependency.bound)});
        records.push_back(record);
    }

    Header header{};
    header.magic = k_magic;
    header.version = k_version;
    header.byte_order = k_byte_order;
    header.entry_count = entries.size();
    header.package_count = records.size();
    header.group_count = groups.size();
    header.dependency_count = dependencies.size();
    // Has to be added before file_size is computed below, which counts the texts written so far.
    header.reader = texts.text(sources.reader);
    header.texts_offset = sizeof header + entries.size() * sizeof(EntryRecord) +
                          records.size() * sizeof(PackageRecord) + groups.size() * sizeof(Text) +
                          dependencies.size() * sizeof(DependencyRecord);
    header.file_size = header.texts_offset + texts.texts().size();
    // With texts_offset 1000, a text at 24 moves to 1024. The mark for an absent text must stay as
    // it is, or the decoder would take it for a real offset. Each reference is shifted exactly
    // once.
    const auto shift = [&](Text& text) {
        if (text.offset != k_no_text)
            text.offset += header.texts_offset;
    };
    shift(header.reader);
    for (EntryRecord& entry : entries)
        shift(entry.name);
    for (PackageRecord& record : records) {
        shift(record.name);
        shift(record.version);
        for (Text* text :
             {&record.description, &record.url, &record.packager, &record.architecture})
            shift(*text);
    }
    for (Text& group : groups)
        shift(group);
    for (DependencyRecord& dependency : dependencies) {
        shift(dependency.name);
        shift(dependency.version);
    }

    std::string out;
    out.reserve(header.file_size);
    const auto append = [&](const auto& table) {
        out.append(reinterpret_cast<const char*>(table.data()),
                   table.size() * sizeof(*table.data()));
    };
    // The order of these appends is the one from which the decoder computes where each table
    // starts.
    out.append(reinterpret_cast<const char*>(&header), sizeof header);
    append(entries);
    append(records);
    append(groups);
    append(dependencies);
    out.append(texts.texts());
    // Hashed from file_size on, with the offsets already shifted. The digest field lies before
    // that range, so writing it below leaves the hash valid.
    const auto digest = sha256(std::string_view(out).substr(k_digest_start));
    if (!digest)
        return std::nullopt;
    std::memcpy(out.data() + offsetof(Header, digest), digest->data(), digest->size());
    return out;
}

// The function queued here runs later, so it holds its own copies of the directory and of the
// reader, which arrives as a view that may be gone by then.
void queue_local_index_write(const std::filesystem::path& index_file,
                             const std::filesystem::path& local_dir, std::string_view reader,
                             std::function<std::optional<std::vector<LocalPackage>>()> read)
{
    queue_index_write(index_file,
                      [local_dir, reader = std::string(reader),
                       read = std::move(read)]() -> std::optional<std::string> {
                          // Taken before a desc is read: a desc that changes while it is read
                          // makes the index stale at once, never one of a state not read.
                          const LocalIndexSources sources = local_index_sources(local_dir, reader);
                          const auto packages = read();
                          if (!packages)
                              return std::nullopt;
                          return encode_local_index(sources, *packages);
                      });
}

} // namespace larkspur
