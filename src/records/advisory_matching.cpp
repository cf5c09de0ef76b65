/*
 * Joins the tracker's groups with the installed packages and builds the sorted advisories and
 * their warnings. match_advisories indexes the groups by package name, looks those names and the
 * installed ones up in the sync databases, then uses the pkgbases found to build a second index.
 * Each installed package collects its groups from both indices, and state_of decides which are
 * listed and how. The indices hold string views and pointers into the inputs, which must stay
 * unchanged during the call, while the resulting records own their text. advisories_answer then
 * merges findings and tracker copy into the reply.
 */
#include "records/advisory_matching.hpp"

#include "core/file_io.hpp"
#include "core/vercmp.hpp"
#include "records/desc.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <unordered_map>

namespace larkspur {

namespace {

// Compared as exact text with a group's status; another spelling would leave the group in.
constexpr std::string_view k_not_affected = "Not affected";

// The rank is the word's place in the list, 0 for "Critical" to 4 for "Unknown". A word not listed
// gives 5, the end of the array, and so sorts last.
int severity_rank(std::string_view severity)
{
    static constexpr std::array<std::string_view, 5> k_order = {"Critical", "High", "Medium", "Low",
                                                                "Unknown"};
    return static_cast<int>(std::ranges::find(k_order, severity) - k_order.begin());
}

using Installed = InstalledRelease;
using GroupIndices = std::vector<std::size_t>;
using GroupsByName = std::unordered_map<std::string_view, GroupIndices>;

// Looking at the last index alone prevents duplicates because callers add groups in ascending
// order. A group 4 that names two packages of one pkgbase is added twice in a row and kept once,
// as [4]. Adding out of order would break this.
void add_group(GroupsByName& map, std::string_view key, std::size_t group)
{
    auto& indices = map[key];
    if (indices.empty() || indices.back() != group)
        indices.push_back(group);
}

// The package of each name asked about in each database (null where one has none), found once
// for all: the names, sorted as the databases' packages are, are walked beside each database's
// packages.
class OffersByName {
public:
    OffersByName(std::span<const std::vector<const SyncEntry*>> databases,
                 std::vector<std::string_view> names)
        : m_databases(databases.size())
    {
        // The walk below needs sorted names, and one table row per name needs them unique.
        std::ranges::sort(names);
        const auto [end, last] = std::ranges::unique(names);
        names.erase(end, last);
        // A flat table, one row per name and one column per database: with 2 databases, name 3 in
        // database 1 sits in slot 3 * 2 + 1 = 7.
        m_offers.assign(names.size() * m_databases, nullptr);
        m_index.reserve(names.size());
        for (std::size_t i = 0; i < names.size(); ++i)
            m_index.emplace(names[i], i);
        for (std::size_t d = 0; d < m_databases; ++d) {
            const std::vector<const SyncEntry*>& packages = databases[d];
            auto at = packages.begin();
            // Neither side ever steps back, so one pass serves a whole database. This relies on
            // its packages being sorted by name: one out of order could be skipped and look
            // absent.
            for (std::size_t i = 0; i < names.size() && at != packages.end(); ++i) {
                while (at != packages.end() && (*at)->name < names[i])
                    ++at;
                if (at != packages.end() && (*at)->name == names[i])
                    m_offers[i * m_databases + d] = *at;
            }
        }
    }

    // In database order; empty for a name not asked about.
    std::span<const SyncEntry* const> of(std::string_view name) const
    {
        const auto found = m_index.find(name);
        if (found == m_index.end())
            return {};
        return std::span(m_offers).subspan(found->second * m_databases, m_databases);
    }

    // Registration order decides: when databases 0 and 2 both hold the name, the entry of 0 is
    // given, and with it the pkgbase that match_advisories uses.
    const SyncEntry* first(std::string_view name) const
    {
        for (const SyncEntry* offer : of(name))
            if (offer != nullptr)
                return offer;
        return nullptr;
    }

private:
    std::size_t m_databases;
    std::unordered_map<std::string_view, std::size_t> m_index;
    std::vector<const SyncEntry*> m_offers; // m_databases per name
};

// Looks in all databases, not just the first that has the name, so a high enough version in a
// later one counts too.
bool offered_at_least(const OffersByName& offers, std::string_view name, std::string_view version)
{
    return std::ranges::any_of(offers.of(name), [&](const SyncEntry* offer) {
        return offer != nullptr && vercmp(offer->version, version) >= 0;
    });
}

// The state of `group` for the installed `package`; none when it is not to be listed.
std::optional<std::string_view> state_of(const TrackerGroup& group, const Installed& package,
                                         const OffersByName& offers)
{
    // With `fixed` 1.0-3 and 1.0-2 installed, a database offering 1.0-3 gives update_available,
    // and one offering 1.0-2 gives fix_not_in_repos. With 1.0-3 installed nothing is listed.
    if (group.fixed) {
        if (vercmp(package.version, *group.fixed) >= 0)
            return std::nullopt;
        return offered_at_least(offers, package.name, *group.fixed) ? k_state_update_available
                                                                    : k_state_fix_not_in_repos;
    }
    // Without a `fixed` version, an installed version newer than `affected` suggests the group was
    // not kept up to date; the same or an older one is still affected.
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

std::string local_desc_base(std::string_view db_path, const InstalledRelease& package)
{
    // 16 MiB, the limit handed to read_file.
    constexpr std::size_t k_max_desc_bytes = std::size_t{16} << 20;
    std::filesystem::path desc(db_path);
    desc /= "local";
    desc /= std::string(package.name) + "-" + std::string(package.version);
    desc /= "desc";
    const auto text = read_file(desc, k_max_desc_bytes);
    if (!text)
        return std::string(package.name);
    // A desc that reads well but yields no pkgbase also falls back to the name.
    return std::string(sync_desc_base(*text).value_or(package.name));
}

AdvisoryFindings match_advisories(const AdvisoryInputs& inputs,
                                  const std::vector<TrackerGroup>& groups)
{
    // Keys are views of the names inside `groups`. Going through the groups by index keeps each
    // list ascending, as add_group requires.
    GroupsByName by_name;
    for (std::size_t index = 0; index < groups.size(); ++index)
        if (groups[index].status != k_not_affected)
            for (const auto& name : groups[index].packages)
                add_group(by_name, name, index);

    const std::span<const Installed> installed = inputs.installed;

    // Both sets are needed: the groups' names to find pkgbases for by_base, the installed names
    // for the first offer and for state_of. A name left out here would look like one no database
    // holds. OffersByName removes the duplicates.
    std::vector<std::string_view> asked;
    asked.reserve(by_name.size() + installed.size());
    for (const auto& [name, indices] : by_name)
        asked.push_back(name);
    for (const Installed& package : installed)
        asked.push_back(package.name);
    const OffersByName offers(inputs.databases, std::move(asked));

    // Lets a group reach packages it does not name: if it names only "linux", an installed
    // "linux-headers" whose pkgbase is "linux" is found through this index.
    GroupsByName by_base;
    for (std::size_t index = 0; index < groups.size(); ++index) {
        if (groups[index].status == k_not_affected)
            continue;
        for (const auto& name : groups[index].packages)
            for (const SyncEntry* offer : offers.of(name))
                if (offer != nullptr)
                    add_group(by_base, offer->base, index);
    }

    AdvisoryFindings findings;
    for (const Installed& package : installed) {
        const auto direct = by_name.find(package.name);
        const SyncEntry* offer = offers.first(package.name);
        // Read from the local database only when no repository has the name.
        const std::string local_base = offer == nullptr ? inputs.local_base(package) : "";
        // May be a view of local_base, which is therefore a named variable living as long as this
        // iteration.
        const std::string_view base = offer != nullptr ? offer->base : local_base;
        const auto by_pkgbase = by_base.find(base);
        if (direct == by_name.end() && by_pkgbase == by_base.end())
            continue;
        // A copy, since the index entry must stay as it is. Direct groups [2, 5] joined with
        // pkgbase groups [1, 5] give [2, 5, 1], which the sort below turns into [1, 2, 5].
        GroupIndices concerned;
        if (direct != by_name.end())
            concerned = direct->second;
        if (by_pkgbase != by_base.end())
            for (const std::size_t index : by_pkgbase->second)
                if (std::ranges::find(concerned, index) == concerned.end())
                    concerned.push_back(index);
        // Only the bare name matches here, so versions are not compared. When the pkgbase does
        // match, the package goes on although no database offers it, and a group with a newer
        // `fixed` can then only give fix_not_in_repos.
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
    // Each place views a package name inside findings.advisories, so that vector must not change
    // until the sort is done.
    std::vector<Place> places;
    places.reserve(findings.advisories.size());
    for (std::size_t i = 0; i < findings.advisories.size(); ++i)
        places.push_back(
            {severity_rank(findings.advisories[i].severity), findings.advisories[i].package, i});
    // Stability keeps the groups of one package with equal severity in the order they were pushed,
    // which is the tracker's.
    std::ranges::stable_sort(places, [](const Place& a, const Place& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.package < b.package;
    });
    std::vector<Advisory> sorted;
    sorted.reserve(places.size());
    // Moving empties the names the places view, but from here only their indices are read, each
    // once.
    for (const Place& place : places)
        sorted.push_back(std::move(findings.advisories[place.index]));
    findings.advisories = std::move(sorted);
    return findings;
}

AdvisoriesResponse advisories_answer(AdvisoryFindings findings, TrackerCopy tracker)
{
    // Moves single members out of the by-value parameters; findings.warnings is untouched by this
    // and is still there for the loop, which appends it after the tracker's.
    AdvisoriesResponse response{.advisories = std::move(findings.advisories),
                                .fetched = std::move(tracker.fetched),
                                .warnings = std::move(findings.database_warnings)};
    for (auto* more : {&tracker.warnings, &findings.warnings})
        response.warnings.insert(response.warnings.end(), std::make_move_iterator(more->begin()),
                                 std::make_move_iterator(more->end()));
    return response;
}

} // namespace larkspur
