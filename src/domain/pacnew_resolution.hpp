#pragma once

// Acting on a .pacnew or .pacsave file that list_pacnew_files lists, as pacdiff does: its
// difference from the file beside it, removing it (the file stays as it is), or putting it in
// the file's place with the old file kept as FILE.bak.

#include "alpm/handle.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace larkspur {

enum class PacnewAction {
    keep,    // the .pacnew or .pacsave goes, the file stays
    replace, // the .pacnew or .pacsave becomes the file, the old file is kept as FILE.bak
    remove,  // a .pacsave goes (its package's file is usually gone)
};

std::string_view action_word(PacnewAction action);

// One listed .pacnew or .pacsave and the file it belongs to (its path without the suffix).
struct PacnewTarget {
    std::string path;
    std::string kind; // "pacnew", "pacsave"
    std::string other;
};

// The entry of list_pacnew_files for exactly `path`. Error: it lists no such file.
Result<PacnewTarget> find_listed_pacnew(const AlpmHandle& handle, const std::string& path);

// At most this much of either file is compared.
inline constexpr std::size_t k_max_compared_bytes = std::size_t{1024} * 1024;

// `diff -u` (GNU diffutils) from `other` to `path`, labelled with their paths; a missing
// `other` compares as an empty file labelled /dev/null. Both are read once, bounded, and diff
// is given private copies of what was read. Errors: either file is not a regular file, cannot
// be read, is over 1 MiB or holds a NUL byte (not text); diff fails.
Result<PacnewDiffResponse> diff_pacnew(const PacnewTarget& target);

// What `action` would change and its plan: the SHA-256 of the action and of the contents (or
// absence) of every file it involves, so that a change confirmed by that plan meets the files
// as they were shown. Errors: a file involved that is there but no regular file, or cannot be
// read.
Result<PacnewResolutionResponse> plan_pacnew_resolution(const PacnewTarget& target,
                                                        PacnewAction action);

// Carries out a resolution planned by plan_pacnew_resolution, calling `changed` once for each
// file changed. Replacing makes FILE.bak a second name of the old file first (an older FILE.bak
// goes, as pacdiff's backup replaces it), gives the new one the old one's owner and mode and
// renames it over FILE, so that FILE is always either the old or the new file. Errors name the
// step; what was done before it stays done.
Result<> apply_pacnew_resolution(const PacnewResolutionResponse& resolution,
                                 const std::function<void(const std::string&)>& changed);

} // namespace larkspur
