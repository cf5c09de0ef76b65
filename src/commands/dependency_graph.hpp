#pragma once

// The dependency graph of one package: what it depends on, directly and through further
// dependencies, as nodes and edges for a front end to draw. Reads the databases only.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <cstdint>
#include <string_view>

namespace larkspur {

// The graph of `name`: the installed package of that name, else an installed package that
// provides it, else the package of that name in the first sync database that has one.
// The root has depth 0. Its dependencies are followed breadth first (edge type "depends") as
// far as `max_depth`; then every package reached so far above that depth gets its optional
// dependencies as nodes of their own (edge type "optional"), which are not followed further. A
// dependency goes to the installed package that satisfies it (by name, else as a provider),
// else to the sync package that does, in the order pacman resolves it; one that nothing
// satisfies becomes a node of the dependency's name that is not installed and has no version.
// Every relation is one edge, also where its target was reached before; every node is there
// once. Fails with "Package 'NAME' not found" when there is no such package.
Result<DependencyGraphResponse> dependency_graph_of(const Settings& settings, std::string_view name,
                                                    std::uint32_t max_depth);

// dependency-graph NAME [max_depth], the depth 8 when it is not given.
Result<> run_dependency_graph(const Operands& operands);

} // namespace larkspur
