#pragma once

// The entries of a sync database archive, walked the way libarchive hands them to libalpm: a
// gzip database as ustar/pax entries of the inflated stream, read in place; any other format
// through libarchive itself. Anything libarchive might hand over differently (a damaged
// header, a link, a path with odd bytes, ...) is an error.

#include "core/error.hpp"
#include "records/gzip_window.hpp"

#include <cstddef>
#include <functional>
#include <string_view>

namespace larkspur {

// No entry of a sync database comes near this; one that does is left to libalpm.
inline constexpr std::size_t k_max_entry_size = std::size_t{16} << 20;

// One entry of the archive: its path, whether it is a directory, and its data (empty when the
// walk was asked not to read the data).
using EntryVisitor = std::function<Result<>(std::string_view, bool, std::string_view)>;

// Visits the entries of an inflated tar stream in archive order, stopping at the first error
// the visitor gives; at the end marker the stream must end, with its checksum.
Result<> walk_tar(GzipWindow& window, const EntryVisitor& visit, bool want_data);

// Visits the entries of a whole database file, whatever its compression, with their data.
Result<> walk_sync_db(const FileBytes& bytes, const EntryVisitor& visit);

} // namespace larkspur
