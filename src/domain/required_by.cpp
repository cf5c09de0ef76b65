/*
 * Builds a reverse index of dependencies and walks it breadth first. The constructor files each
 * parsed dependency under the name it asks for; dependents_of looks up a package's own name and
 * its provided names there, then has each hit checked in full. find_required_by repeats that
 * lookup level by level. Packages are referred to by their position in one vector, so that order
 * must not change once the index is built.
 */
#include "domain/required_by.hpp"

#include "alpm/satisfier.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace larkspur {

DependentsIndex::DependentsIndex(std::vector<LocalRelations> packages)
{
    m_packages.reserve(packages.size());
    for (auto& relations : packages) {
        Package package{.name = std::move(relations.name),
                        .version = std::move(relations.version),
                        .provides = {}};
        for (const auto& provision : relations.provides)
            if (alpm_depend_t* parsed = alpm_dep_from_string(provision.c_str()))
                package.provides.emplace_back(parsed);
        // The position this package will take when it is pushed below, after its dependencies have
        // been filed.
        const std::size_t index = m_packages.size();
        for (const bool optional : {false, true})
            for (const auto& text : optional ? relations.optdepends : relations.depends) {
                alpm_depend_t* parsed = alpm_dep_from_string(text.c_str());
                if (parsed == nullptr)
                    continue;
                // Keeps the parsed entry alive for the index: the map's key and the Want both
                // point into it. Growth of the vector moves only the owning pointers, not the
                // entries.
                m_dependencies.emplace_back(parsed);
                m_wanted[parsed->name].push_back({index, parsed, optional});
            }
        m_packages.push_back(std::move(package));
    }
    // Runs after the last push because the keys are views of the stored names. For a repeated
    // name, emplace keeps the first position.
    for (std::size_t i = 0; i < m_packages.size(); ++i)
        m_by_name.emplace(m_packages[i].name, i);
}

std::optional<std::size_t> DependentsIndex::find(std::string_view name) const
{
    const auto found = m_by_name.find(name);
    if (found == m_by_name.end())
        return std::nullopt;
    return found->second;
}

// A hit in the index matches by name only: foo>=2 is filed under foo, so the version still has to
// be checked here.
bool DependentsIndex::satisfies(const Package& package, const alpm_depend_t* dependency) const
{
    if (package.name == dependency->name && meets_constraint(package.version.c_str(), dependency))
        return true;
    return std::ranges::any_of(package.provides, [&](const Depend& provision) {
        return provision_meets(provision.get(), dependency);
    });
}

std::vector<DependentsIndex::Dependent> DependentsIndex::dependents_of(std::size_t package) const
{
    const Package& needed = m_packages[package];
    std::vector<Dependent> out;
    const auto collect = [&](std::string_view name) {
        const auto found = m_wanted.find(name);
        if (found == m_wanted.end())
            return;
        for (const Want& want : found->second)
            if (satisfies(needed, want.dependency))
                out.push_back({want.package, want.optional});
    };
    collect(needed.name);
    for (const auto& provision : needed.provides)
        // A package may provide its own name; its entries are in already.
        if (needed.name != provision->name)
            collect(provision->name);
    return out;
}

std::vector<RequiredByEntry> find_required_by(const DependentsIndex& index, std::size_t package,
                                              std::uint64_t max_depth)
{
    struct Reached {
        std::size_t entry;
        bool followed;
    };
    std::unordered_map<std::size_t, Reached> reached{{package, {0, true}}};
    std::vector<RequiredByEntry> entries;
    std::vector<std::size_t> frontier{package};
    // A depth of 0 gives no entries. Cycles end as well, since a package enters the frontier at
    // most once.
    for (std::uint64_t depth = 1; depth <= max_depth && !frontier.empty(); ++depth) {
        const std::size_t level_begin = entries.size();
        std::vector<std::size_t> next;
        for (const std::size_t needed : frontier)
            for (const auto& [dependent, optional] : index.dependents_of(needed)) {
                if (dependent == package)
                    continue;
                // The saved position is the one the entry gets from the push just below. The
                // comparison with level_begin lets a required path clear `optional` only for
                // entries of the current depth.
                auto [found, is_new] =
                    reached.try_emplace(dependent, Reached{entries.size(), false});
                if (is_new)
                    entries.push_back({.name = index.name_of(dependent),
                                       .depth = static_cast<std::uint32_t>(depth),
                                       .optional = optional});
                else if (!optional && found->second.entry >= level_begin)
                    entries[found->second.entry].optional = false;
                // Reached through a required dependency, at this depth or later (after an
                // optional one came first): what needs it needs the package too.
                if (!optional && !found->second.followed) {
                    // Say A needs P optionally and also requires B, which requires P. A is listed
                    // at depth 1 as optional; B leads to it again at depth 2, which leaves its
                    // entry alone but puts it in the frontier for depth 3.
                    found->second.followed = true;
                    next.push_back(dependent);
                }
            }
        // Sorting makes the positions saved for this depth inexact, but they stay within its
        // range. Later depths only test that they lie below their own level_begin, which still
        // holds.
        std::sort(
            entries.begin() + static_cast<std::ptrdiff_t>(level_begin), entries.end(),
            [](const RequiredByEntry& a, const RequiredByEntry& b) { return a.name < b.name; });
        frontier = std::move(next);
    }
    return entries;
}

} // namespace larkspur
