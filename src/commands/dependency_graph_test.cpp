// dependency-graph run as the real program on a fixture system: shared dependencies, a cycle,
// providers installed and in a repository, dependencies nothing satisfies, the depth bound, and
// the reached set against a closure walked over pacman's own -Qi / -Si answers.

#include "fixture.hpp"
#include "json_check.hpp"
#include "pacman_output.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace larkspur {
namespace {

using fixture::PackageSpec;
using fixture::Reason;
using fixture::RepoSpec;

// app needs a library that tool needs too, a virtual "sh" that the installed bash provides, a
// virtual "awk" that an installed package and an earlier repository provide, something nothing
// satisfies and the library again with a version; tool leads into a cycle.
// Optional: one package only a repository has (its own dependency is not followed) and two
// that are plain dependencies already. The repositories add a provider that is not installed.
fixture::System graph_system()
{
    // Takes the spec by value, so it can be wrapped around a braced temporary and hand back the
    // altered copy. Specs left unwrapped show up as "explicit" in the graphs expected below.
    const auto dependency = [](PackageSpec spec) {
        spec.reason = Reason::dependency;
        return spec;
    };
    // Some versions differ on purpose between the installed set and the repositories. libshared is
    // 1.5-1 installed but 1.6-1 in core, so an expected 1.5-1 shows that the installed package was
    // chosen. In the same way gawk, not core's mawk, has to answer for "awk". Changing a version,
    // a provision or the order of a list here changes the exact output that the tests compare.
    return fixture::SystemBuilder()
        .installed(
            {.name = "app",
             .version = "1.0-1",
             .depends = {"libshared", "tool", "sh", "awk", "missing-lib>=2", "libshared>=1.0"},
             .optdepends = {"extra-opt: for the extras", "libshared: twice", "tool"}})
        .installed(
            dependency({.name = "tool", .version = "2.0-1", .depends = {"libshared", "cyc-a"}}))
        .installed(dependency({.name = "libshared", .version = "1.5-1"}))
        .installed(dependency({.name = "cyc-a", .version = "1-1", .depends = {"cyc-b"}}))
        .installed(dependency({.name = "cyc-b", .version = "1-1", .depends = {"cyc-a"}}))
        .installed({.name = "bash", .version = "5.2-1", .provides = {"sh=5.2"}})
        .installed(dependency({.name = "gawk", .version = "5.3-1", .provides = {"awk"}}))
        .installed({.name = "lonely", .version = "1-1"})
        .installed({.name = "chain0", .version = "1-1", .depends = {"chain1"}})
        .installed(dependency({.name = "chain1", .version = "1-1", .depends = {"chain2"}}))
        .installed(dependency({.name = "chain2", .version = "1-1", .depends = {"chain3"}}))
        .installed(dependency({.name = "chain3", .version = "1-1"}))
        .installed({.name = "vuser",
                    .version = "1-1",
                    .depends = {"virt>=1.0", "virt-unversioned>=1", "virt-any", "sh>=6"}})
        .repo(RepoSpec{.name = "core",
                       .packages = {{.name = "bash", .version = "5.2-1", .provides = {"sh=5.2"}},
                                    {.name = "mawk", .version = "1.3-1", .provides = {"awk"}},
                                    {.name = "libshared", .version = "1.6-1"},
                                    {.name = "tool", .version = "2.0-1"}}})
        .repo(RepoSpec{.name = "extra",
                       .packages = {{.name = "extra-opt", .version = "1-1", .depends = {"deep"}},
                                    {.name = "deep", .version = "1-1"},
                                    {.name = "prov",
                                     .version = "1-1",
                                     .provides = {"virt=1.5", "virt-unversioned", "virt-any"}},
                                    {.name = "syncroot",
                                     .version = "3-1",
                                     .depends = {"libshared", "extra-opt"},
                                     .optdepends = {"lonely"}}}})
        .build();
}

// The tests of this suite share one fixture system, built once before the first of them and
// dropped after the last, so no test may change it.
class DependencyGraph : public testing::Test {
protected:
    static void SetUpTestSuite() { s_system.emplace(graph_system()); }
    // Destroys the system when the suite ends instead of leaving it to the destruction of statics
    // at program exit.
    static void TearDownTestSuite() { s_system.reset(); }
    // Valid only between SetUpTestSuite and TearDownTestSuite, because it dereferences the
    // optional without a check.
    static const fixture::System& system() { return *s_system; }

    // Runs the command and gives its output parsed, for tests that compare contents rather than
    // exact text. `operands` must hold at least the package name, since the failure message reads
    // its first element.
    static boost::json::object graph_of(const std::vector<std::string>& operands)
    {
        auto arguments = operands;
        arguments.insert(arguments.begin(), "dependency-graph");
        const auto run = fixture::run_backend(system(), arguments);
        EXPECT_EQ(run.exit_code, 0) << operands.front() << ": " << run.err;
        // A successful run must leave stderr empty as well, so a stray warning fails the test even
        // when the graph is right.
        EXPECT_EQ(run.err, "");
        return fixture::parse_object(run.out);
    }

private:
    // An optional, so that the system is built in SetUpTestSuite and not during static
    // initialization.
    static inline std::optional<fixture::System> s_system;
};

// The text of one node with its keys in the order the program writes them, as the result is
// compared character by character. `reason` also decides "installed": without one the node reads
// false and null, which matches add_node setting both fields together. Names and versions are not
// escaped, so they must hold no quotes or backslashes.
std::string node_json(std::string_view name, std::string_view version, int depth,
                      std::optional<std::string_view> reason, std::optional<std::string_view> repo)
{
    // An absent value becomes the bare word null and a present one a quoted string, so core gives
    // "core" with its quotes.
    const auto text_or_null = [](std::optional<std::string_view> text) {
        return text ? "\"" + std::string(*text) + "\"" : std::string("null");
    };
    return "{\"id\":\"" + std::string(name) + "\",\"name\":\"" + std::string(name) +
           "\",\"version\":\"" + std::string(version) + "\",\"depth\":" + std::to_string(depth) +
           ",\"installed\":" + (reason ? "true" : "false") + ",\"reason\":" + text_or_null(reason) +
           ",\"repository\":" + text_or_null(repo) + "}";
}

std::string edge_json(std::string_view source, std::string_view target, std::string_view type)
{
    return "{\"source\":\"" + std::string(source) + "\",\"target\":\"" + std::string(target) +
           "\",\"edge_type\":\"" + std::string(type) + "\"}";
}

// The whole document as printed, closing newline included. Nodes and edges are kept in the order
// given, so callers list them in the order the graph makes them.
std::string graph_json(const std::vector<std::string>& nodes, const std::vector<std::string>& edges)
{
    const auto join = [](const std::vector<std::string>& items) {
        std::string out;
        // The comma goes before each item but the first, which is told by `out` still being empty.
        // This works because no item is an empty string.
        for (const auto& item : items)
            out += (out.empty() ? "" : ",") + item;
        return out;
    };
    return "{\"nodes\":[" + join(nodes) + "],\"edges\":[" + join(edges) + "]}\n";
}

// The nodes follow the order of discovery: app's own dependencies at depth 1, then cyc-a at 2
// through tool, then cyc-b at 3. extra-opt comes last although its depth is 1, because optional
// dependencies are added after the breadth-first walk has ended.
TEST_F(DependencyGraph, SharedDependencyCycleProviderAndUnsatisfiedInOneGraph)
{
    const auto run = fixture::run_backend(system(), {"dependency-graph", "app"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The entry "libshared>=1.0" leads to libshared a second time and adds no second edge. The
    // optional edges to libshared and tool do stand beside the plain ones, since the type is part
    // of what makes an edge distinct. The edge from cyc-b back to cyc-a closes the cycle without a
    // new node, which is what ends the walk. deep is absent because extra-opt is not followed.
    EXPECT_EQ(run.out, graph_json(
                           {
                               node_json("app", "1.0-1", 0, "explicit", std::nullopt),
                               node_json("libshared", "1.5-1", 1, "dependency", "core"),
                               node_json("tool", "2.0-1", 1, "dependency", "core"),
                               node_json("bash", "5.2-1", 1, "explicit", "core"),
                               node_json("gawk", "5.3-1", 1, "dependency", std::nullopt),
                               node_json("missing-lib", "", 1, std::nullopt, std::nullopt),
                               node_json("cyc-a", "1-1", 2, "dependency", std::nullopt),
                               node_json("cyc-b", "1-1", 3, "dependency", std::nullopt),
                               node_json("extra-opt", "1-1", 1, std::nullopt, "extra"),
                           },
                           {
                               edge_json("app", "libshared", "depends"),
                               edge_json("app", "tool", "depends"),
                               edge_json("app", "bash", "depends"),
                               edge_json("app", "gawk", "depends"),
                               edge_json("app", "missing-lib", "depends"),
                               edge_json("tool", "libshared", "depends"),
                               edge_json("tool", "cyc-a", "depends"),
                               edge_json("cyc-a", "cyc-b", "depends"),
                               edge_json("cyc-b", "cyc-a", "depends"),
                               edge_json("app", "extra-opt", "optional"),
                               edge_json("app", "libshared", "optional"),
                               edge_json("app", "tool", "optional"),
                           }));
}

TEST_F(DependencyGraph, SmallGraphsAndTheDepthBound)
{
    // Here `operands` leaves out the command name, which the loop below puts in front.
    struct Case {
        std::vector<std::string> operands;
        std::vector<std::string> nodes;
        std::vector<std::string> edges;
    };
    // With bound 0 the root is already at the limit, so chain1 is not even added. With bound 2,
    // chain2 is added at depth 2 but not expanded, and chain3 stays out. In vuser's graph
    // "virt>=1.0" and "virt-any" both go to prov, giving one node and one edge. The bound
    // 99999999999 lies above the 32-bit maximum of 4294967295 and is clamped to it.
    const Case cases[] = {
        {{"lonely"}, {node_json("lonely", "1-1", 0, "explicit", std::nullopt)}, {}},
        {{"chain0", "0"}, {node_json("chain0", "1-1", 0, "explicit", std::nullopt)}, {}},
        {{"chain0", "2"},
         {node_json("chain0", "1-1", 0, "explicit", std::nullopt),
          node_json("chain1", "1-1", 1, "dependency", std::nullopt),
          node_json("chain2", "1-1", 2, "dependency", std::nullopt)},
         {edge_json("chain0", "chain1", "depends"), edge_json("chain1", "chain2", "depends")}},
        // A bound that does not convert is no operand: the default, deep enough here.
        {{"chain0", "deep"},
         {node_json("chain0", "1-1", 0, "explicit", std::nullopt),
          node_json("chain1", "1-1", 1, "dependency", std::nullopt),
          node_json("chain2", "1-1", 2, "dependency", std::nullopt),
          node_json("chain3", "1-1", 3, "dependency", std::nullopt)},
         {edge_json("chain0", "chain1", "depends"), edge_json("chain1", "chain2", "depends"),
          edge_json("chain2", "chain3", "depends")}},
        // A provider in a repository; a provision without a version meets no versioned
        // dependency, and bash's sh=5.2 does not meet sh>=6: both are unsatisfied.
        {{"vuser"},
         {node_json("vuser", "1-1", 0, "explicit", std::nullopt),
          node_json("prov", "1-1", 1, std::nullopt, "extra"),
          node_json("virt-unversioned", "", 1, std::nullopt, std::nullopt),
          node_json("sh", "", 1, std::nullopt, std::nullopt)},
         {edge_json("vuser", "prov", "depends"), edge_json("vuser", "virt-unversioned", "depends"),
          edge_json("vuser", "sh", "depends")}},
        // A root only a repository has; what it needs resolves to installed packages first.
        {{"syncroot", "99999999999"},
         {node_json("syncroot", "3-1", 0, std::nullopt, "extra"),
          node_json("libshared", "1.5-1", 1, "dependency", "core"),
          node_json("extra-opt", "1-1", 1, std::nullopt, "extra"),
          node_json("deep", "1-1", 2, std::nullopt, "extra"),
          node_json("lonely", "1-1", 1, "explicit", std::nullopt)},
         {edge_json("syncroot", "libshared", "depends"),
          edge_json("syncroot", "extra-opt", "depends"), edge_json("extra-opt", "deep", "depends"),
          edge_json("syncroot", "lonely", "optional")}},
    };
    for (const auto& c : cases) {
        // A copy, because the table is const and the command name has to be inserted in front.
        auto operands = c.operands;
        operands.insert(operands.begin(), "dependency-graph");
        const auto run = fixture::run_backend(system(), operands);
        EXPECT_EQ(run.exit_code, 0) << c.operands.front() << ": " << run.err;
        EXPECT_EQ(run.out, graph_json(c.nodes, c.edges)) << c.operands.front();
    }
}

// Covers the ways a root can be missing, then a root named by something it provides. A missing
// operand exits with 2 and an unknown package with 1.
TEST_F(DependencyGraph, RootIsFoundAsPacmanFindsIt)
{
    // These operands include the command name, unlike the table of the test above, so that the
    // first case can run the command with nothing after it.
    struct Case {
        std::vector<std::string> operands;
        std::string message;
        int exit_code;
    };
    const Case cases[] = {
        {{"dependency-graph"}, "missing operand: package name", 2},
        {{"dependency-graph", "nope"}, "Package 'nope' not found", 1},
        // Provided only by a package that is not installed: pacman -Si takes no provided name.
        {{"dependency-graph", "virt"}, "Package 'virt' not found", 1},
        {{"dependency-graph", "missing-lib"}, "Package 'missing-lib' not found", 1},
    };
    for (const auto& c : cases) {
        const auto run = fixture::run_backend(system(), c.operands);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.message;
        // A failure is reported twice: as a JSON object on stdout for the front end, and as a
        // prefixed plain line on stderr.
        EXPECT_EQ(run.out, "{\"error\":\"" + c.message + "\"}\n");
        EXPECT_EQ(run.err, "larkspur-backend: " + c.message + "\n");
    }
    // Checks the expectation for "virt" against pacman itself, which must refuse the name too.
    EXPECT_NE(fixture::run_pacman(system(), {"-Si", "virt"}).exit_code, 0);

    // An installed provider stands for the name it provides, as in pacman -Qi.
    const auto pacman = fixture::run_pacman(system(), {"-Qi", "sh"});
    // An assertion rather than an expectation, as the next line reads the first record of this
    // output.
    ASSERT_EQ(pacman.exit_code, 0) << pacman.err;
    EXPECT_EQ(fixture::pacman_records(pacman.out).at(0).at("Name").front(), "bash");
    // The root node carries the name of the package found, bash, and not the name asked for. Its
    // repository is core because core holds a package called bash.
    EXPECT_EQ(fixture::run_backend(system(), {"dependency-graph", "sh"}).out,
              graph_json({node_json("bash", "5.2-1", 0, "explicit", "core")}, {}));
}

// Builds a system of its own, since the shared one has only readable databases.
TEST(DependencyGraphDatabases, UnreadableSyncDatabaseOnlyLeavesItsPackagesOut)
{
    auto system = fixture::SystemBuilder()
                      .installed({.name = "app", .version = "1-1", .depends = {"lib", "gone"}})
                      .installed({.name = "lib", .version = "1-1"})
                      .repo(RepoSpec{.name = "core",
                                     .packages = {{.name = "lib", .version = "1-1"}},
                                     .state = fixture::SyncDbState::never_downloaded})
                      .repo(RepoSpec{.name = "extra",
                                     .packages = {{.name = "gone", .version = "1-1"}},
                                     .state = fixture::SyncDbState::corrupt})
                      .build();
    // Neither the database that was never downloaded nor the corrupt one may turn the command into
    // a failure.
    const auto run = fixture::run_backend(system, {"dependency-graph", "app"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // lib is installed and keeps its version, but its repository is null because core could not be
    // read. gone exists only in the corrupt extra, so it ends up as an unsatisfied node with an
    // empty version.
    EXPECT_EQ(run.out, graph_json({node_json("app", "1-1", 0, "explicit", std::nullopt),
                                   node_json("lib", "1-1", 1, "explicit", std::nullopt),
                                   node_json("gone", "", 1, std::nullopt, std::nullopt)},
                                  {edge_json("app", "lib", "depends"),
                                   edge_json("app", "gone", "depends")}));
}

// What pacman tells about one package: its version, and its dependency, optional dependency
// and provision entries as it prints them ("a>=1", "b: why [installed]", "sh=5.2").
struct PacmanPackage {
    std::string version;
    // The entries are kept as printed, with constraints and descriptions; constraint_of takes them
    // apart when they are resolved.
    std::vector<std::string> depends;
    std::vector<std::string> optdepends;
    std::vector<std::string> provides;
};

// Every package of `pacman -Qi` or `pacman -Si`, in pacman's order; a name that two
// repositories hold keeps the first, as a dependency would be resolved to it.
std::vector<std::pair<std::string, PacmanPackage>> pacman_packages(const fixture::System& system,
                                                                   const char* operation)
{
    const auto run = fixture::run_pacman(system, {operation});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::pair<std::string, PacmanPackage>> out;
    std::set<std::string> names;
    for (const auto& record : fixture::pacman_records(run.out)) {
        // pacman prints the word None for an empty field. Left in, it would be taken for a
        // dependency of that name.
        const auto none_dropped = [&](const char* key) {
            auto items = fixture::pacman_items(record, key);
            std::erase(items, "None");
            return items;
        };
        const std::string name = record.at("Name").front();
        // insert reports false for a name seen before, so a later repository's package of that
        // name is skipped. The vector keeps pacman's order, which the set alone would lose.
        if (!names.insert(name).second)
            continue;
        out.emplace_back(name,
                         PacmanPackage{record.at("Version").front(), none_dropped("Depends On"),
                                       none_dropped("Optional Deps"), none_dropped("Provides")});
    }
    return out;
}

struct Constraint {
    std::string name;
    std::string op; // "", ">=", "<=", "=", ">", "<"
    std::string version;
};

// Splits a printed entry into name, operator and version. "missing-lib>=2" has its operator at 11
// and its version at 13, giving "missing-lib", ">=" and "2". An operator must be followed by a
// version, as the last substr throws otherwise.
Constraint constraint_of(std::string entry)
{
    // Cuts off a description or an "[installed]" mark, whichever starts first: "b: why
    // [installed]" becomes "b". When neither is there both finds give npos, and substr keeps the
    // whole entry. The space in ": " matters, because a version with an epoch, such as "1:2.0",
    // holds a bare colon.
    entry = entry.substr(0, std::min(entry.find(": "), entry.find(" [")));
    const auto op_at = entry.find_first_of("<>=");
    if (op_at == std::string::npos)
        return {entry, "", ""};
    const auto version_at = entry.find_first_not_of("<>=", op_at);
    return {entry.substr(0, op_at), entry.substr(op_at, version_at - op_at),
            entry.substr(version_at)};
}

// pacman's vercmp tool decides whether `version` meets the constraint.
bool meets(const std::string& version, const Constraint& constraint)
{
    // Returns before starting a process, so entries without a constraint cost nothing to check.
    if (constraint.op.empty())
        return true;
    // vercmp prints a negative number, zero or a positive one as the first version is older than,
    // equal to or newer than the second. For 5.2 against 6 it is negative, so ">=6" is not met.
    const auto run = fixture::run_process({"vercmp", version, constraint.version});
    const int order = std::stoi(run.out);
    if (constraint.op == ">=")
        return order >= 0;
    if (constraint.op == "<=")
        return order <= 0;
    if (constraint.op == ">")
        return order > 0;
    if (constraint.op == "<")
        return order < 0;
    // What is left is "=", the one operator not handled above.
    return order == 0;
}

// The closure of `root` walked over pacman's answers the way pactree walks it: breadth first,
// a dependency going to an installed package of its name, else an installed provider, else a
// repository's package of its name, else a repository's provider (a provision meets a versioned
// dependency only with a version of its own). Optional dependencies of what the walk reached
// are added last and not followed.
struct Closure {
    // Keyed by name in a sorted map, so two closures compare equal whatever order their nodes were
    // found in. An unsatisfied dependency has an empty version and false.
    std::map<std::string, std::tuple<int, std::string, bool>> nodes; // depth, version, installed
    // Source, target and edge type; a relation met twice collapses into one element.
    std::set<std::tuple<std::string, std::string, std::string>> edges;
};

// An independent second implementation to hold the program's graph against, sharing none of its
// code. `root` must be a package's own name: it is used as the node's key unchanged, and the
// result of resolving it is dereferenced without a check.
Closure pacman_closure(const fixture::System& system, const std::string& root, int max_depth)
{
    const auto installed = pacman_packages(system, "-Qi");
    const auto sync = pacman_packages(system, "-Si");
    const auto resolve =
        [&](const std::string& entry) -> std::optional<std::pair<std::string, PacmanPackage>> {
        const Constraint wanted = constraint_of(entry);
        // Both passes, by name and by provider, run over the installed packages before any
        // repository is looked at. So "awk" goes to the installed gawk and never gets as far as
        // mawk.
        for (const auto* packages : {&installed, &sync}) {
            for (const auto& [name, package] : *packages)
                if (name == wanted.name && meets(package.version, wanted))
                    return std::pair{name, package};
            for (const auto& [name, package] : *packages)
                for (const auto& provision : package.provides) {
                    const Constraint provided = constraint_of(provision);
                    // "virt=1.5" meets "virt>=1.0", but the bare "virt-unversioned" does not meet
                    // "virt-unversioned>=1" for want of a version. A dependency without an
                    // operator, like "virt-any", takes either kind.
                    if (provided.name == wanted.name &&
                        (wanted.op.empty() ||
                         (provided.op == "=" && meets(provided.version, wanted))))
                        return std::pair{name, package};
                }
        }
        return std::nullopt;
    };
    // Asks by name and not by the list the target came from, as add_node does when it looks the
    // name up in the local database.
    const auto is_installed = [&](const std::string& name) {
        return std::ranges::any_of(installed,
                                   [&](const auto& entry) { return entry.first == name; });
    };

    Closure closure;
    // The nodes in order of discovery, so that the queue can hold plain indexes that stay valid as
    // the vector grows. Entries without a package are the dependencies that nothing satisfies.
    std::vector<std::pair<std::string, std::optional<PacmanPackage>>> order;
    // Adds the edge and, if needed, the node for one entry. True means a new node with a package
    // behind it, which is then the last element of `order` and can be followed.
    const auto add = [&](const std::string& from, const std::string& entry, const char* type,
                         int depth) -> bool {
        const auto target = resolve(entry);
        // Without a target the node takes the entry's bare name, so "missing-lib>=2" becomes
        // "missing-lib".
        const std::string name = target ? target->first : constraint_of(entry).name;
        // Recorded before the check for a known node; the other way round, the edge that closes a
        // cycle or reaches a shared dependency would be lost.
        closure.edges.emplace(from, name, type);
        if (closure.nodes.contains(name))
            return false;
        closure.nodes[name] = {depth, target ? target->second.version : "",
                               target && is_installed(name)};
        order.emplace_back(name, target ? std::optional(target->second) : std::nullopt);
        return target.has_value();
    };
    const auto root_package = resolve(root);
    closure.nodes[root] = {0, root_package->second.version, is_installed(root)};
    order.emplace_back(root, root_package->second);
    std::deque<std::size_t> queue{0};
    while (!queue.empty()) {
        const auto index = queue.front();
        queue.pop_front();
        // A copy, not a reference: `add` appends to `order` in the loop below, and a reallocation
        // would leave `package` dangling while its dependencies are being read.
        const auto [name, package] = order[index];
        const int depth = std::get<0>(closure.nodes[name]);
        if (depth >= max_depth)
            continue;
        // `package` holds a value here, since the queue takes only the root and nodes for which
        // `add` returned true.
        for (const auto& entry : package->depends)
            if (add(name, entry, "depends", depth + 1))
                queue.push_back(order.size() - 1);
    }
    // Fixed before the optional pass, which appends to `order` itself. Testing against the growing
    // size would follow the optional packages too.
    const auto reached = order.size();
    for (std::size_t index = 0; index < reached; ++index) {
        const auto [name, package] = order[index];
        const int depth = std::get<0>(closure.nodes[name]);
        // The check for a package is needed in this pass, because it goes over all of `order`,
        // unsatisfied dependencies included.
        if (package && depth < max_depth)
            for (const auto& entry : package->optdepends)
                add(name, entry, "optional", depth + 1);
    }
    return closure;
}

// Compares the program with the walk over pacman's output for several roots: one inside the cycle,
// one found only in a repository, one with unsatisfied dependencies, and a chain both cut short at
// depth 1 and followed to its end.
TEST_F(DependencyGraph, ReachedSetIsTheClosureOfPacmansAnswers)
{
    for (const auto& [root, depth] : {std::pair{"app", 8},
                                      {"tool", 8},
                                      {"cyc-b", 8},
                                      {"vuser", 8},
                                      {"syncroot", 8},
                                      {"chain0", 1},
                                      {"chain0", 8}}) {
        const auto graph = graph_of({root, std::to_string(depth)});
        // The program's graph goes into the same sorted containers as the expected one, so this
        // test checks content and leaves the order to the exact comparisons above.
        Closure ours;
        for (const auto& node : graph.at("nodes").as_array())
            ours.nodes[std::string(node.at("id").as_string())] = {
                node.at("depth").to_number<int>(), std::string(node.at("version").as_string()),
                node.at("installed").as_bool()};
        for (const auto& edge : graph.at("edges").as_array())
            ours.edges.emplace(edge.at("source").as_string(), edge.at("target").as_string(),
                               edge.at("edge_type").as_string());
        const Closure expected = pacman_closure(system(), root, depth);
        EXPECT_EQ(ours.nodes, expected.nodes) << root << " " << depth;
        EXPECT_EQ(ours.edges, expected.edges) << root << " " << depth;
        // A set hides repeated elements, so the edge count is taken from the raw array; an edge
        // printed twice would pass the comparison above but fail here.
        EXPECT_EQ(graph.at("edges").as_array().size(), expected.edges.size()) << root;
    }
}

} // namespace
} // namespace larkspur
