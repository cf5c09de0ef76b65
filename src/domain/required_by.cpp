#include "domain/required_by.hpp"

#include "alpm/satisfier.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace larkspur {

DependentsIndex::DependentsIndex(alpm_list_t* installed)
{
    for (alpm_list_t* item = installed; item != nullptr; item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        for (const bool optional : {false, true}) {
            alpm_list_t* list =
                optional ? alpm_pkg_get_optdepends(package) : alpm_pkg_get_depends(package);
            for (alpm_list_t* entry = list; entry != nullptr; entry = entry->next) {
                auto* dependency = static_cast<alpm_depend_t*>(entry->data);
                m_wanted[dependency->name].push_back({package, dependency, optional});
            }
        }
    }
}

std::vector<DependentsIndex::Dependent> DependentsIndex::dependents_of(alpm_pkg_t* package) const
{
    std::vector<Dependent> out;
    const auto collect = [&](std::string_view name) {
        const auto found = m_wanted.find(name);
        if (found == m_wanted.end())
            return;
        for (const Want& want : found->second)
            if (satisfies(package, want.dependency))
                out.push_back({want.package, want.optional});
    };
    collect(alpm_pkg_get_name(package));
    for (alpm_list_t* item = alpm_pkg_get_provides(package); item != nullptr; item = item->next) {
        const char* provided = static_cast<alpm_depend_t*>(item->data)->name;
        // A package may provide its own name; its entries are in already.
        if (std::strcmp(provided, alpm_pkg_get_name(package)) != 0)
            collect(provided);
    }
    return out;
}

std::vector<RequiredByEntry> find_required_by(const DependentsIndex& index, alpm_pkg_t* package,
                                              std::uint64_t max_depth)
{
    struct Reached {
        std::size_t entry;
        bool followed;
    };
    std::unordered_map<alpm_pkg_t*, Reached> reached{{package, {0, true}}};
    std::vector<RequiredByEntry> entries;
    std::vector<alpm_pkg_t*> frontier{package};
    for (std::uint64_t depth = 1; depth <= max_depth && !frontier.empty(); ++depth) {
        const std::size_t level_begin = entries.size();
        std::vector<alpm_pkg_t*> next;
        for (alpm_pkg_t* needed : frontier)
            for (const auto& [dependent, optional] : index.dependents_of(needed)) {
                auto [found, is_new] =
                    reached.try_emplace(dependent, Reached{entries.size(), false});
                if (is_new)
                    entries.push_back({.name = alpm_pkg_get_name(dependent),
                                       .depth = static_cast<std::uint32_t>(depth),
                                       .optional = optional});
                else if (!optional && found->second.entry >= level_begin && found->first != package)
                    entries[found->second.entry].optional = false;
                // Reached through a required dependency, at this depth or later (after an
                // optional one came first): what needs it needs the package too.
                if (!optional && !found->second.followed && found->first != package) {
                    found->second.followed = true;
                    next.push_back(dependent);
                }
            }
        std::sort(
            entries.begin() + static_cast<std::ptrdiff_t>(level_begin), entries.end(),
            [](const RequiredByEntry& a, const RequiredByEntry& b) { return a.name < b.name; });
        frontier = std::move(next);
    }
    return entries;
}

} // namespace larkspur
