#pragma once

// The system's mirror list file: its server entries, enabled and switched off.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <string_view>

namespace larkspur {

// The entries of a mirror list file's text, in file order. `Server = URL` is an enabled entry;
// the same behind any run of '#' and white space is a switched-off one. A comment line directly
// above an entry (not itself an entry) gives it its comment, without the '#'s. As in pacman,
// what follows a '#' after the URL is a comment and not part of it.
MirrorListResponse parse_mirror_list(std::string_view text);

// The entries of the settings' mirror list file; the one place that reads it. The error names
// the file.
Result<MirrorListResponse> read_mirror_list(const Settings& settings);

} // namespace larkspur
