#pragma once

// Orphans: packages installed as dependencies that nothing installed needs any more.

#include "alpm/local_db.hpp"

#include <alpm.h>

#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspur {

// The orphan test over the installed packages: an orphan is installed as a dependency, required
// by no installed package and listed as an optional dependency by none (what pacman -Qdt lists).
// The orphan removal uses the same test. It asks what alpm_pkg_compute_requiredby and
// alpm_pkg_compute_optionalfor ask, with the installed packages' dependencies indexed once by
// name instead of walked for every package. Borrows the records' strings.
class OrphanTest {
public:
    // Over records read with their dependencies: valid as long as they are.
    explicit OrphanTest(const std::vector<LocalPackage>& installed);
    // Over libalpm's list of installed packages: valid as long as the list.
    explicit OrphanTest(alpm_list_t* installed);
    OrphanTest(const OrphanTest&) = delete;
    OrphanTest& operator=(const OrphanTest&) = delete;
    bool operator()(const LocalPackage& package) const;
    // The part of the test that does not look at the install reason: an installed package
    // depends on it or lists it as an optional dependency.
    bool is_wanted(const LocalPackage& package) const;
    bool is_wanted(alpm_pkg_t* package) const;

private:
    // Dependency name -> every depends and optdepends entry of the installed packages that
    // names it.
    std::unordered_map<std::string_view, std::vector<const LocalDependency*>> m_wanted;
    std::vector<LocalPackage> m_own; // the records of libalpm's list, when made from one

    void add_wanted(const std::vector<LocalPackage>& installed);
};

} // namespace larkspur
