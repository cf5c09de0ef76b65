#pragma once

// Orphans: packages installed as dependencies that nothing installed needs any more, found from
// the installed packages' records alone, and the answer of list-orphans, for the full program
// and the front alike.

#include "protocol/models.hpp"
#include "records/dependency_rule.hpp"
#include "records/installed_answers.hpp"
#include "records/local_index.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspur {

// The orphan test over the installed packages: an orphan is installed as a dependency, required
// by no installed package and listed as an optional dependency by none (what pacman -Qdt lists).
// It asks what alpm_pkg_compute_requiredby and alpm_pkg_compute_optionalfor ask, with the
// installed packages' dependencies indexed once by name instead of walked for every package.
// Points into the records.
class OrphanRule {
public:
    // Over records read with their dependencies: valid as long as they are.
    explicit OrphanRule(const std::vector<LocalPackage>& installed);
    OrphanRule(const OrphanRule&) = delete;
    OrphanRule& operator=(const OrphanRule&) = delete;
    bool operator()(const LocalPackage& package) const;
    // The part of the test that does not look at the install reason: an installed package
    // depends on it or lists it as an optional dependency.
    bool is_wanted(const LocalPackage& package) const;

protected:
    // For a rule over records it holds itself, added once they are in place.
    OrphanRule() = default;
    void add_wanted(const std::vector<LocalPackage>& installed);

private:
    // Dependency name -> every depends and optdepends entry of the installed packages that
    // names it.
    std::unordered_map<std::string_view, std::vector<const LocalDependency*>> m_wanted;
};

// The orphans among the installed packages, in their order.
std::vector<const LocalPackage*> orphans_of(const std::vector<LocalPackage>& installed);

// The list-orphans answer for those orphans.
OrphanListResponse orphan_answer(const std::vector<const LocalPackage*>& orphans,
                                 const RepositoryOf& repository_of);

} // namespace larkspur
