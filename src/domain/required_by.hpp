#pragma once

// What needs an installed package: the installed packages whose dependencies it satisfies, by
// its name or a provision, the way the orphan test asks it (domain/orphans).

#include "protocol/models.hpp"

#include <alpm.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspur {

// The installed packages' depends and optdepends entries, indexed once by the name they ask
// for. Borrows libalpm's packages and strings: valid as long as the package list.
class DependentsIndex {
public:
    explicit DependentsIndex(alpm_list_t* installed);

    struct Dependent {
        alpm_pkg_t* package;
        bool optional;
    };
    // Every entry that `package` satisfies (alpm/satisfier), once per entry: a package that
    // asks twice is listed twice.
    std::vector<Dependent> dependents_of(alpm_pkg_t* package) const;

private:
    struct Want {
        alpm_pkg_t* package;
        alpm_depend_t* dependency;
        bool optional;
    };
    std::unordered_map<std::string_view, std::vector<Want>> m_wanted;
};

// The packages that need `package`, breadth first up to `max_depth` (pactree -r): depth 1 for
// those that depend on it, 2 for those that depend on them, and so on; each package once, at
// the first depth that reaches it. A package that reaches it only through an optional
// dependency is `optional` and not followed further; reached both ways at the same depth it
// is required. Within a depth, by name.
std::vector<RequiredByEntry> find_required_by(const DependentsIndex& index, alpm_pkg_t* package,
                                              std::uint64_t max_depth);

} // namespace larkspur
