#pragma once

// The packages of one sync database as the readers give them: the fast reader of the database
// file (alpm/sync_db/reader.hpp) and the query index (index.hpp), which hands out views into
// its own mapping.

#include "core/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// One package of a sync database: name and version as libalpm takes them from the entry's
// directory, the description, the whole desc text when the caller asked to keep it, and the
// pkgbase (sync_desc_base of the desc, or the name where it has none). Each view is followed by
// a NUL, as a C string.
struct SyncEntry {
    std::string_view name;
    std::string_view version;
    std::optional<std::string_view> description;
    std::string_view desc;
    std::string_view base;
};

// The packages of one database file. The views point into storage this object owns.
class SyncDbPackages {
public:
    SyncDbPackages();
    SyncDbPackages(SyncDbPackages&&) noexcept;
    SyncDbPackages& operator=(SyncDbPackages&&) noexcept;
    ~SyncDbPackages();

    // Entries whose views point into storage `owner` keeps alive.
    SyncDbPackages(std::shared_ptr<const void> owner, std::vector<SyncEntry> entries);

    // In libalpm's package-cache order: by name.
    const std::vector<SyncEntry>& entries() const { return m_entries; }

    struct Storage;

private:
    friend Result<SyncDbPackages>
    read_sync_db_packages(const std::filesystem::path&,
                          const std::function<bool(std::string_view)>&, std::vector<std::string>*);
    std::unique_ptr<Storage> m_storage;
    std::vector<SyncEntry> m_entries;
};

// Defined by the fast reader, which fills the storage itself.
Result<SyncDbPackages> read_sync_db_packages(const std::filesystem::path& file,
                                             const std::function<bool(std::string_view)>& keep_desc,
                                             std::vector<std::string>* names);

} // namespace larkspur
