#include "dependency_graph.hpp"

#include "alpm/compat.hpp"
#include "alpm/handle.hpp"
#include "alpm/satisfier.hpp"
#include "protocol/output.hpp"
#include "records/record_fields.hpp"

#include <alpm.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace larkspur {

namespace {

constexpr std::uint32_t k_default_graph_depth = 8;

constexpr std::string_view k_depends_edge = "depends";
constexpr std::string_view k_optional_edge = "optional";

// Packages by the names they provide, in the order of the lists given. Built only when a
// dependency is first not met by a package's own name: most are.
class ProviderIndex {
public:
    void add(alpm_list_t* packages)
    {
        for (alpm_list_t* item = packages; item != nullptr; item = item->next) {
            auto* package = static_cast<alpm_pkg_t*>(item->data);
            for (alpm_list_t* provision = alpm_pkg_get_provides(package); provision != nullptr;
                 provision = provision->next)
                m_providers[static_cast<const alpm_depend_t*>(provision->data)->name].push_back(
                    package);
        }
    }

    alpm_pkg_t* find(const alpm_depend_t* dependency) const
    {
        const auto found = m_providers.find(dependency->name);
        if (found == m_providers.end())
            return nullptr;
        for (alpm_pkg_t* package : found->second)
            if (satisfies_by_provision(package, dependency))
                return package;
        return nullptr;
    }

private:
    // The keys point into libalpm's package data, which lives as long as the handle.
    std::unordered_map<std::string_view, std::vector<alpm_pkg_t*>> m_providers;
};

// Finds the package that meets a dependency: an installed one first, then one of the sync
// databases. Among each, a package of the dependency's own name before a provider, and the
// sync databases in their configuration order, as pacman's resolver goes.
class Resolver {
public:
    Resolver(alpm_db_t* local_db, const std::vector<SyncDatabase>& sync_dbs)
        : m_local_db(local_db), m_sync_dbs(sync_dbs)
    {
    }

    alpm_pkg_t* installed(const char* name) const { return alpm_db_get_pkg(m_local_db, name); }

    alpm_pkg_t* in_sync_dbs(const char* name) const
    {
        for (const auto& database : m_sync_dbs)
            if (alpm_pkg_t* package = alpm_db_get_pkg(database.db, name))
                return package;
        return nullptr;
    }

    std::optional<std::string> repository_of(const char* name) const
    {
        for (const auto& database : m_sync_dbs)
            if (alpm_db_get_pkg(database.db, name) != nullptr)
                return *database.name;
        return std::nullopt;
    }

    alpm_pkg_t* resolve(const alpm_depend_t* dependency)
    {
        if (alpm_pkg_t* package = installed(dependency->name);
            package != nullptr && satisfies_by_name(package, dependency))
            return package;
        if (alpm_pkg_t* package = local_providers().find(dependency))
            return package;
        for (const auto& database : m_sync_dbs)
            if (alpm_pkg_t* package = alpm_db_get_pkg(database.db, dependency->name);
                package != nullptr && satisfies_by_name(package, dependency))
                return package;
        return sync_providers().find(dependency);
    }

private:
    const ProviderIndex& local_providers()
    {
        if (!m_local_providers) {
            m_local_providers.emplace();
            m_local_providers->add(alpm_db_get_pkgcache(m_local_db));
        }
        return *m_local_providers;
    }

    const ProviderIndex& sync_providers()
    {
        if (!m_sync_providers) {
            m_sync_providers.emplace();
            for (const auto& database : m_sync_dbs)
                m_sync_providers->add(database.packages);
        }
        return *m_sync_providers;
    }

    alpm_db_t* m_local_db;
    const std::vector<SyncDatabase>& m_sync_dbs;
    std::optional<ProviderIndex> m_local_providers;
    std::optional<ProviderIndex> m_sync_providers;
};

// The graph under construction: its nodes and edges, the package behind each node and the
// names already taken into it.
class GraphBuilder {
public:
    explicit GraphBuilder(Resolver& resolver) : m_resolver(resolver) {}

    void add_root(alpm_pkg_t* package) { add_node(alpm_pkg_get_name(package), package, 0); }

    // One construction step: the edge from node `from` to what `dependency` resolves to, and
    // that target's node unless the graph holds one of its name already. Gives the index of a
    // node made here, so that the caller can follow it.
    std::optional<std::size_t> add_dependency(std::size_t from, const alpm_depend_t* dependency,
                                              std::string_view edge_type)
    {
        alpm_pkg_t* target = m_resolver.resolve(dependency);
        const std::string target_name = target ? alpm_pkg_get_name(target) : dependency->name;
        std::optional<std::size_t> added;
        if (!m_taken.contains(target_name))
            added = add_node(target_name, target, m_graph.nodes[from].depth + 1);
        add_edge(m_graph.nodes[from].id, target_name, edge_type);
        return added;
    }

    std::size_t size() const { return m_graph.nodes.size(); }
    std::uint32_t depth_of(std::size_t node) const { return m_graph.nodes[node].depth; }
    // Null for the node of a dependency that nothing satisfies.
    alpm_pkg_t* package_of(std::size_t node) const { return m_packages[node]; }

    DependencyGraphResponse take() && { return std::move(m_graph); }

private:
    std::size_t add_node(const std::string& name, alpm_pkg_t* package, std::uint32_t depth)
    {
        DependencyNode node{.id = name, .name = name, .depth = depth};
        if (package != nullptr) {
            node.version = alpm_pkg_get_version(package);
            if (alpm_pkg_t* installed = m_resolver.installed(name.c_str())) {
                node.installed = true;
                node.reason = reason_word(alpm_compat::is_dependency(installed));
            }
            node.repository = m_resolver.repository_of(name.c_str());
        }
        m_taken.emplace(name, m_graph.nodes.size());
        m_graph.nodes.push_back(std::move(node));
        m_packages.push_back(package);
        return m_graph.nodes.size() - 1;
    }

    // Two dependencies of one package can resolve to the same target ("sh" and "bash"): the
    // relation is still one edge.
    void add_edge(const std::string& source, const std::string& target, std::string_view type)
    {
        std::string key = source;
        key.append(1, '\0').append(target).append(1, '\0').append(type);
        if (m_edges.insert(std::move(key)).second)
            m_graph.edges.push_back(
                DependencyEdge{.source = source, .target = target, .edge_type = std::string(type)});
    }

    Resolver& m_resolver;
    DependencyGraphResponse m_graph;
    std::vector<alpm_pkg_t*> m_packages;
    // A hash map rather than a list of names to scan: a large graph checks thousands of names.
    std::unordered_map<std::string, std::size_t> m_taken;
    std::unordered_set<std::string> m_edges;
};

void for_each_dependency(alpm_list_t* list, const auto& visit)
{
    for (alpm_list_t* item = list; item != nullptr; item = item->next)
        visit(static_cast<const alpm_depend_t*>(item->data));
}

DependencyGraphResponse build_graph(Resolver& resolver, alpm_pkg_t* root, std::uint32_t max_depth)
{
    GraphBuilder graph(resolver);
    graph.add_root(root);
    // The plain dependencies first, all of them, so that a package that is both a dependency
    // and an optional one is followed whatever the order of the lists.
    std::deque<std::size_t> queue{0};
    while (!queue.empty()) {
        const std::size_t node = queue.front();
        queue.pop_front();
        if (graph.depth_of(node) >= max_depth)
            continue;
        for_each_dependency(
            alpm_pkg_get_depends(graph.package_of(node)), [&](const alpm_depend_t* dependency) {
                if (auto added = graph.add_dependency(node, dependency, k_depends_edge);
                    added && graph.package_of(*added) != nullptr)
                    queue.push_back(*added);
            });
    }
    const std::size_t reached = graph.size();
    for (std::size_t node = 0; node < reached; ++node) {
        alpm_pkg_t* package = graph.package_of(node);
        if (package == nullptr || graph.depth_of(node) >= max_depth)
            continue;
        for_each_dependency(alpm_pkg_get_optdepends(package), [&](const alpm_depend_t* dependency) {
            graph.add_dependency(node, dependency, k_optional_edge);
        });
    }
    return std::move(graph).take();
}

} // namespace

Result<DependencyGraphResponse> dependency_graph_of(const Settings& settings, std::string_view name,
                                                    std::uint32_t max_depth)
{
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // The local database loads on a handle and thread of its own while the sync databases load
    // here: both are needed, and the sync ones take longest.
    auto local = open_local_handle(*handle);
    if (!local)
        return std::unexpected(std::move(local.error()));
    alpm_db_t* local_db = local->local_db();
    std::jthread local_loader([local_db] { alpm_db_get_pkgcache(local_db); });
    const SyncDatabases databases = load_sync_databases(*handle);
    local_loader.join();

    Resolver resolver(local_db, databases.usable);
    const std::string root_name(name);
    // Found as pacman -Qi finds it (by name, else an installed package that provides it), then
    // as pacman -Si does (by name).
    alpm_pkg_t* root = resolver.installed(root_name.c_str());
    if (root == nullptr)
        root = alpm_find_satisfier(alpm_db_get_pkgcache(local_db), root_name.c_str());
    if (root == nullptr)
        root = resolver.in_sync_dbs(root_name.c_str());
    if (root == nullptr)
        return fail("Package '" + root_name + "' not found");
    return build_graph(resolver, root, max_depth);
}

Result<> run_dependency_graph(const Operands& operands)
{
    auto name = operands.package_name(2, "package name");
    if (!name)
        return std::unexpected(std::move(name.error()));
    // Depths are 32-bit; a larger bound is no bound at all.
    const auto max_depth = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(operands.count(3, k_default_graph_depth), UINT32_MAX));
    return with_settings([&](const Settings& settings) {
        return write_document(dependency_graph_of(settings, *name, max_depth));
    });
}

} // namespace larkspur
