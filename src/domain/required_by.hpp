#pragma once

// What needs an installed package: the installed packages whose dependencies it satisfies, by
// its name or a provision, under the one rule of alpm/satisfier that the orphan test
// (domain/orphans) asks too.

#include "domain/local_files.hpp"
#include "protocol/models.hpp"

#include <alpm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace larkspur {

// The installed packages' depends and optdepends entries, indexed once by the name they ask
// for.
class DependentsIndex {
public:
    explicit DependentsIndex(std::vector<LocalRelations> packages);

    std::optional<std::size_t> find(std::string_view name) const;
    const std::string& name_of(std::size_t package) const { return m_packages[package].name; }

    struct Dependent {
        std::size_t package;
        bool optional;
    };
    // Every entry that `package` satisfies, once per entry: a package that asks twice is
    // listed twice.
    std::vector<Dependent> dependents_of(std::size_t package) const;

private:
    struct DependFree {
        void operator()(alpm_depend_t* dependency) const { alpm_dep_free(dependency); }
    };
    using Depend = std::unique_ptr<alpm_depend_t, DependFree>;
    struct Package {
        std::string name;
        std::string version;
        std::vector<Depend> provides;
    };
    struct Want {
        std::size_t package;
        const alpm_depend_t* dependency;
        bool optional;
    };
    bool satisfies(const Package& package, const alpm_depend_t* dependency) const;

    std::vector<Package> m_packages;
    std::unordered_map<std::string_view, std::size_t> m_by_name;
    std::vector<Depend> m_dependencies;
    std::unordered_map<std::string_view, std::vector<Want>> m_wanted;
};

// The packages that need `package`, breadth first up to `max_depth` (pactree -r): depth 1 for
// those that depend on it, 2 for those that depend on them, and so on; each package once, at
// the first depth that reaches it. A package that reaches it only through an optional
// dependency is `optional` and not followed further; reached both ways at the same depth it
// is required. Within a depth, by name.
std::vector<RequiredByEntry> find_required_by(const DependentsIndex& index, std::size_t package,
                                              std::uint64_t max_depth);

} // namespace larkspur
