#include "records/sync_packages.hpp"

#include "records/text_arena.hpp"

#include <utility>

// Apart from the reader, so that a program that only reads the index links no decompressor.

namespace larkspur {

SyncDbPackages::SyncDbPackages() : m_storage(std::make_unique<Storage>()) {}
SyncDbPackages::SyncDbPackages(std::shared_ptr<const void> owner, std::vector<SyncEntry> entries)
    : m_storage(std::make_unique<Storage>()), m_entries(std::move(entries))
{
    m_storage->owner = std::move(owner);
}
SyncDbPackages::SyncDbPackages(SyncDbPackages&&) noexcept = default;
SyncDbPackages& SyncDbPackages::operator=(SyncDbPackages&&) noexcept = default;
SyncDbPackages::~SyncDbPackages() = default;

} // namespace larkspur
