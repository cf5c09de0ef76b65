#pragma once

// The system's mirror list file: its server entries, enabled and switched off.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The entries of a mirror list file's text, in file order. `Server = URL` is an enabled entry;
// the same behind any run of '#' and white space is a switched-off one. A comment line directly
// above an entry (not itself an entry) gives it its comment, without the '#'s. As in pacman,
// what follows a '#' after the URL is a comment and not part of it.
MirrorListResponse parse_mirror_list(std::string_view text);

// The entries of the settings' mirror list file; the one place that reads it. The error names
// the file.
Result<MirrorListResponse> read_mirror_list(const Settings& settings);

// The servers of a comma-separated list, each an http(s) URL with a host, $repo and $arch, and
// none of white space, control characters or '#' (a comment in the file). Else a usage error
// naming the entry; an empty list or entry is one too.
Result<std::vector<std::string>> parse_server_list(std::string_view list);

// The mirror list file for `servers`: a header line saying what wrote it and on which day
// (UTC) of `now`, a blank line, then one `Server = URL` line each.
std::string mirror_list_text(const std::vector<std::string>& servers, std::int64_t now);

// The plan that confirms writing `text` to `path`. Fails only where SHA-256 does (sha256_text).
Result<std::string> mirror_list_plan(const std::filesystem::path& path, std::string_view text);

// Writes `text` to `path`: the current file, if any, is kept as PATH.bak first, then the new
// one is written beside it and renamed over it, with the current file's owner and mode (a new
// file is 0644). `step` is called after each file written with its path, and before each the
// stop check, whose error ends the write there. Either file is whole at every moment.
Result<> write_mirror_list(const std::filesystem::path& path, std::string_view text,
                           const std::function<Result<>()>& stop_check,
                           const std::function<void(const std::filesystem::path&)>& step);

} // namespace larkspur
