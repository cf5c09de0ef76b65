#pragma once

// The pending updates: installed packages with a newer version in the sync databases, left out
// where the upgrade leaves them out.

#include "alpm/handle.hpp"
#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

namespace larkspur {

Result<UpdatesResponse> pending_updates(const Settings& settings,
                                        SyncReader reader = SyncReader::index);
// The same check on a handle already open, against whatever sync databases it has registered.
Result<UpdatesResponse> pending_updates(const AlpmHandle& handle,
                                        SyncReader reader = SyncReader::index);
// How the fresh check downloads: quietly, libalpm's errors gathered into its own error (a query's
// document); or streamed as a refresh of the system's databases streams its lines and downloads
// (a streamed command's, whose handle is then gone before this returns).
enum class FreshDownload { quiet, streamed };

// The same check against sync databases freshly downloaded into a private directory, which is
// removed afterwards: the system's databases and its lock stay untouched.
Result<UpdatesResponse> fresh_pending_updates(const Settings& settings,
                                              FreshDownload download = FreshDownload::quiet);

} // namespace larkspur
