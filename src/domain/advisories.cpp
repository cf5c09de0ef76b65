#include "domain/advisories.hpp"

#include "alpm/local_db.hpp"
#include "core/file_io.hpp"
#include "core/vercmp.hpp"
#include "domain/package_records.hpp"
#include "records/desc.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>

namespace larkspur {

namespace {

constexpr std::string_view k_not_affected = "Not affected";

int severity_rank(std::string_view severity)
{
    static constexpr std::array<std::string_view, 5> k_order = {"Critical", "High", "Medium", "Low",
                                                                "Unknown"};
    return static_cast<int>(std::ranges::find(k_order, severity) - k_order.begin());
}

// A package's pkgbase as libalpm gives it; a package without one is its own base, as makepkg
// names a package that is not split. The readers of the database file and of the index take it
// from the desc.
std::string_view base_of(const SyncPackage& package)
{
    if (package.package != nullptr) {
        const char* base = alpm_pkg_get_base(package.package);
        return base != nullptr ? std::string_view(base) : package.name;
    }
    return package.base;
}

using Installed = InstalledVersion;

std::vector<Installed> installed_packages(const AlpmHandle& handle,
                                          std::optional<LocalPackages>& indexed)
{
    std::vector<Installed> installed;
    indexed = indexed_local_packages(handle, SyncReader::index, Dependencies::skipped);
    if (indexed) {
        installed.reserve(indexed->packages.size());
        for (const LocalPackage& package : indexed->packages)
            installed.push_back({package.name, package.version});
        return installed;
    }
    for (alpm_list_t* item = alpm_db_get_pkgcache(handle.local_db()); item != nullptr;
         item = item->next) {
        auto* package = static_cast<alpm_pkg_t*>(item->data);
        installed.push_back({alpm_pkg_get_name(package), alpm_pkg_get_version(package)});
    }
    return installed;
}

// The pkgbase the local database records for an installed package, read from its desc where
// libalpm keeps it (DBPath/local/NAME-VERSION/desc): asking libalpm would load its whole cache
// of the local database for a few packages. A desc that cannot be read gives the name.
std::string local_base_of(const AlpmHandle& handle, const Installed& package)
{
    constexpr std::size_t k_max_desc_bytes = std::size_t{16} << 20;
    std::filesystem::path desc(handle.config().db_path);
    desc /= "local";
    desc /= std::string(package.name) + "-" + std::string(package.version);
    desc /= "desc";
    const auto text = read_file(desc, k_max_desc_bytes);
    if (!text)
        return std::string(package.name);
    return std::string(sync_desc_base(*text).value_or(package.name));
}

using GroupIndices = std::vector<std::size_t>;
using GroupsByName = std::unordered_map<std::string_view, GroupIndices>;

void add_group(GroupsByName& map, std::string_view key, std::size_t group)
{
    auto& indices = map[key];
    if (indices.empty() || indices.back() != group)
        indices.push_back(group);
}

// The package of each name asked about in each usable database (null where one has none),
// found once for all: the names, sorted as the databases' packages are, are walked beside each
// database's packages.
class OffersByName {
public:
    OffersByName(const SyncPackageLists& databases, std::vector<std::string_view> names)
        : m_databases(databases.usable.size())
    {
        std::ranges::sort(names);
        const auto [end, last] = std::ranges::unique(names);
        names.erase(end, last);
        m_offers.assign(names.size() * m_databases, nullptr);
        m_index.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            m_index.emplace(names[i], i);
        for (std::size_t d = 0; d < m_databases; ++d) {
            const std::vector<SyncPackage>& packages = databases.usable[d].packages;
            auto at = packages.begin();
            for (std::size_t i = 0; i < names.size() && at != packages.end(); ++i) {
                while (at != packages.end() && at->name < names[i])
                    ++at;
                if (at != packages.end() && at->name == names[i])
                    m_offers[i * m_databases + d] = &*at;
            }
        }
    }

    // In database order; empty for a name not asked about.
    std::span<const SyncPackage* const> of(std::string_view name) const
    {
        const auto found = m_index.find(name);
        if (found == m_index.end())
            return {};
        return std::span(m_offers).subspan(found->second * m_databases, m_databases);
    }

    const SyncPackage* first(std::string_view name) const
    {
        for (const SyncPackage* offer : of(name))
            if (offer != nullptr)
                return offer;
        return nullptr;
    }

private:
    std::size_t m_databases;
    std::unordered_map<std::string_view, std::size_t> m_index;
    std::vector<const SyncPackage*> m_offers; // m_databases per name
};

bool offered_at_least(const OffersByName& offers, std::string_view name, std::string_view version)
{
    return std::ranges::any_of(offers.of(name), [&](const SyncPackage* offer) {
        return offer != nullptr && vercmp(offer->version, version) >= 0;
    });
}

// The state of `group` for the installed `package`; none when it is not to be listed.
std::optional<std::string_view> state_of(const TrackerGroup& group, const Installed& package,
                                         const OffersByName& offers)
{
    if (group.fixed) {
        if (vercmp(package.version, *group.fixed) >= 0)
            return std::nullopt;
        return offered_at_least(offers, package.name, *group.fixed) ? k_state_update_available
                                                                    : k_state_fix_not_in_repos;
    }
    return vercmp(package.version, group.affected) > 0 ? k_state_likely_stale
                                                       : k_state_no_fix_known;
}

Advisory advisory_of(const TrackerGroup& group, const Installed& package, std::string_view state)
{
    return {.package = std::string(package.name),
            .installed_version = std::string(package.version),
            .group = group.name,
            .severity = group.severity,
            .type = group.type,
            .issues = group.issues,
            .advisories = group.advisories,
            .fixed = group.fixed,
            .state = std::string(state)};
}

std::string names_of(const std::vector<TrackerGroup>& groups, const GroupIndices& indices)
{
    std::string names;
    for (const std::size_t index : indices)
        names += (names.empty() ? "" : ", ") + groups[index].name;
    return names;
}

} // namespace

AdvisoryTargets read_advisory_targets(const AlpmHandle& handle,
                                      const std::function<void()>& meanwhile)
{
    AdvisoryTargets targets;
    // No desc is kept: the readers give each package's pkgbase beside its version.
    targets.databases = load_sync_packages(handle, SyncReader::index, {}, [&] {
        targets.installed = installed_packages(handle, targets.local);
        if (meanwhile)
            meanwhile();
    });
    return targets;
}

AdvisoryFindings find_advisories(const AlpmHandle& handle, const std::vector<TrackerGroup>& groups)
{
    return find_advisories(handle, read_advisory_targets(handle), groups);
}

AdvisoryFindings find_advisories(const AlpmHandle& handle, const AdvisoryTargets& targets,
                                 const std::vector<TrackerGroup>& groups)
{
    GroupsByName by_name;
    for (std::size_t index = 0; index < groups.size(); ++index)
        if (groups[index].status != k_not_affected)
            for (const auto& name : groups[index].packages)
                add_group(by_name, name, index);

    const std::vector<Installed>& installed = targets.installed;
    const SyncPackageLists& databases = targets.databases;

    std::vector<std::string_view> asked;
    asked.reserve(by_name.size() + installed.size());
    for (const auto& [name, indices] : by_name)
        asked.push_back(name);
    for (const Installed& package : installed)
        asked.push_back(package.name);
    const OffersByName offers(databases, std::move(asked));

    GroupsByName by_base;
    for (std::size_t index = 0; index < groups.size(); ++index) {
        if (groups[index].status == k_not_affected)
            continue;
        for (const auto& name : groups[index].packages)
            for (const SyncPackage* offer : offers.of(name))
                if (offer != nullptr)
                    add_group(by_base, base_of(*offer), index);
    }

    AdvisoryFindings findings;
    findings.database_warnings = warnings_of(handle, databases.warnings);
    for (const Installed& package : installed) {
        const auto direct = by_name.find(package.name);
        const SyncPackage* offer = offers.first(package.name);
        // Read from the local database only when no repository has the name.
        const std::string local_base = offer == nullptr ? local_base_of(handle, package) : "";
        const std::string_view base = offer != nullptr ? base_of(*offer) : local_base;
        const auto by_pkgbase = by_base.find(base);
        if (direct == by_name.end() && by_pkgbase == by_base.end())
            continue;
        GroupIndices concerned;
        if (direct != by_name.end())
            concerned = direct->second;
        if (by_pkgbase != by_base.end())
            for (const std::size_t index : by_pkgbase->second)
                if (std::ranges::find(concerned, index) == concerned.end())
                    concerned.push_back(index);
        if (offer == nullptr && by_pkgbase == by_base.end()) {
            findings.warnings.push_back(
                std::string(package.name) + " " + std::string(package.version) +
                " is not the distribution's build (no configured repository has a package of "
                "that name): the security tracker's " +
                (concerned.size() == 1 ? "group " : "groups ") + names_of(groups, concerned) +
                (concerned.size() == 1 ? " is" : " are") + " not checked against it");
            continue;
        }
        std::ranges::sort(concerned);
        for (const std::size_t index : concerned)
            if (const auto state = state_of(groups[index], package, offers))
                findings.advisories.push_back(advisory_of(groups[index], package, *state));
    }
    // Sorted by their places, which are cheap to move, then moved once into that order.
    struct Place {
        int rank;
        std::string_view package;
        std::size_t index;
    };
    std::vector<Place> places;
    places.reserve(findings.advisories.size());
    for (std::size_t i = 0; i < findings.advisories.size(); ++i)
        places.push_back(
            {severity_rank(findings.advisories[i].severity), findings.advisories[i].package, i});
    std::ranges::stable_sort(places, [](const Place& a, const Place& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.package < b.package;
    });
    std::vector<Advisory> sorted;
    sorted.reserve(places.size());
    for (const Place& place : places)
        sorted.push_back(std::move(findings.advisories[place.index]));
    findings.advisories = std::move(sorted);
    return findings;
}

} // namespace larkspur
