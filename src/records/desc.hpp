#pragma once

// The "desc" file of a sync database entry, read the way libalpm reads it.

#include "core/error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace larkspur {

// Checks that libalpm reads `desc` as this reader does and would not refuse the database over
// it, and gives its description (%DESC%, the last one where it is given twice). The error says
// what libalpm might read otherwise.
Result<std::optional<std::string_view>> check_sync_desc(std::string_view desc);

// The pkgbase a desc names: the line after its first %BASE% line; none when it has none (the
// package is its own base, as makepkg names a package that is not split).
std::optional<std::string_view> sync_desc_base(std::string_view desc);

// Every field of a desc the read-only queries show, as libalpm reads them.
struct SyncDescFields {
    std::optional<std::string_view> description;
    std::optional<std::string_view> url;
    std::optional<std::string_view> filename;
    std::optional<std::string_view> packager;
    std::optional<std::string_view> architecture;
    std::vector<std::string_view> licenses;
    std::vector<std::string_view> groups;
    std::vector<std::string_view> provides;
    std::vector<std::string_view> depends;
    std::vector<std::string_view> optdepends;
    std::vector<std::string_view> conflicts;
    std::vector<std::string_view> replaces;
    std::int64_t download_size = 0;  // %CSIZE%; -1 where libalpm cannot read the number
    std::int64_t installed_size = 0; // %ISIZE%, the same way
    std::int64_t build_date = 0;     // 0 where libalpm cannot read it
};

// The fields of a desc that check_sync_desc has passed. Dependency entries are whole lines
// ("foo>=1", "bar: why"), as in the file.
SyncDescFields parse_sync_desc(std::string_view desc);

} // namespace larkspur
