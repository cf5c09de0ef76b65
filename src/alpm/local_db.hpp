#pragma once

// The installed packages as the read-only queries take them: from the local database's query
// index where it is valid, else from libalpm's reading of the local database, whose records
// then make the index (written when the process exits).

#include "alpm/handle.hpp"
#include "records/local_index.hpp"

#include <alpm.h>

#include <optional>
#include <vector>

namespace larkspur {

// One installed package's record, its views pointing into libalpm's package (reading its desc).
LocalPackage local_package_of(alpm_pkg_t* package, Dependencies dependencies = Dependencies::read);

// The records of libalpm's installed packages, in the list's order.
std::vector<LocalPackage> local_packages_of(alpm_list_t* installed,
                                            Dependencies dependencies = Dependencies::read);

// The installed packages through the local index, in libalpm's package-cache order: none when
// `reader` is not SyncReader::index, the setting `query_index` is off or the index cannot be
// used. In that last case the index is written when the process exits, from a libalpm handle of
// its own on the same root and database path, so that this request reads no more than it needs.
std::optional<LocalPackages> indexed_local_packages(const AlpmHandle& handle, SyncReader reader,
                                                    Dependencies dependencies);

// indexed_local_packages where it gives them, else libalpm's (every desc read), valid as long as
// the handle.
LocalPackages load_local_packages(const AlpmHandle& handle, SyncReader reader,
                                  Dependencies dependencies);

} // namespace larkspur
