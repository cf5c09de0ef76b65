#!/usr/bin/env python3
"""Dependency closures walked over pacman's own answers (-Qi, -Si), for bench/run.

  closure.py largest PACMAN_CONF
      prints the repository package whose dependency closure is the largest (ties: the first
      name in byte order) and the depth that closure reaches
  closure.py check PACMAN_CONF NAME MAX_DEPTH GRAPH_JSON
      compares the nodes and edges of a dependency-graph reply with the closure of NAME; prints
      what differs and exits 1 when anything does

A dependency goes, as pactree and pacman resolve it, to an installed package of its name, else
an installed provider, else a repository package of its name, else a repository provider
(repositories in pacman.conf order); a provision meets a versioned dependency only with a version
of its own. Versions are compared with pacman's vercmp.
"""

import collections
import json
import os
import re
import subprocess
import sys

ENV = dict(os.environ, LC_ALL="C", COLUMNS="0")


def pacman_packages(conf, operation):
    """name -> package of every record pacman prints, the first one of a name kept."""
    text = subprocess.run(["pacman", "--config", conf, operation], env=ENV, check=True,
                          capture_output=True, text=True).stdout
    packages = {}
    for block in text.split("\n\n"):
        fields = collections.defaultdict(list)
        key = None
        for line in block.splitlines():
            if line.startswith(" ") and key:
                fields[key].append(line.strip())
                continue
            if ":" not in line:
                continue
            key, _, value = line.partition(":")
            key = key.strip()
            fields[key].extend(v for v in value.strip().split("  ") if v)
        if not fields.get("Name"):
            continue
        items = lambda k: [v for v in fields.get(k, []) if v != "None"]
        name = fields["Name"][0]
        packages.setdefault(name, {
            "version": fields["Version"][0],
            "depends": items("Depends On"),
            "optdepends": items("Optional Deps"),
            "provides": items("Provides"),
        })
    return packages


CONSTRAINT = re.compile(r"^([^<>=]*)(?:(>=|<=|=|<|>)(.+))?$")


def constraint_of(entry):
    entry = entry.split(": ")[0].split(" [")[0]
    match = CONSTRAINT.match(entry)
    return match.group(1), match.group(2) or "", match.group(3) or ""


class Resolver:
    def __init__(self, conf):
        self.installed = pacman_packages(conf, "-Qi")
        self.sync = pacman_packages(conf, "-Si")
        self.vercmp_memo = {}
        self.providers = []
        for packages in (self.installed, self.sync):
            index = collections.defaultdict(list)
            for name, package in packages.items():
                for provision in package["provides"]:
                    index[constraint_of(provision)[0]].append(name)
            self.providers.append(index)
        self.memo = {}

    def meets(self, version, op, wanted):
        if not op:
            return True
        key = (version, wanted)
        if key not in self.vercmp_memo:
            out = subprocess.run(["vercmp", version, wanted], capture_output=True, text=True)
            self.vercmp_memo[key] = int(out.stdout)
        order = self.vercmp_memo[key]
        return {">=": order >= 0, "<=": order <= 0, ">": order > 0, "<": order < 0,
                "=": order == 0}[op]

    def resolve(self, entry):
        """(name, package) of what meets the dependency, or (its name, None)."""
        if entry in self.memo:
            return self.memo[entry]
        name, op, wanted = constraint_of(entry)
        found = (name, None)
        for packages, providers in zip((self.installed, self.sync), self.providers):
            package = packages.get(name)
            if package and self.meets(package["version"], op, wanted):
                found = (name, package)
                break
            for provider in providers.get(name, []):
                for provision in packages[provider]["provides"]:
                    p_name, p_op, p_version = constraint_of(provision)
                    if p_name == name and (not op or (p_op == "=" and
                                                      self.meets(p_version, op, wanted))):
                        found = (provider, packages[provider])
                        break
                if found[1]:
                    break
            if found[1]:
                break
        self.memo[entry] = found
        return found

    def root(self, name):
        package = self.installed.get(name) or self.sync.get(name)
        return name, package


def closure(resolver, root, max_depth):
    """nodes {name: (depth, version, installed)} and edges {(source, target, type)}."""
    name, package = resolver.root(root)
    nodes = {name: (0, package["version"], name in resolver.installed)}
    order = [(name, package)]
    edges = set()

    def add(source, entry, kind, depth):
        target, target_package = resolver.resolve(entry)
        edges.add((source, target, kind))
        if target in nodes:
            return False
        nodes[target] = (depth, target_package["version"] if target_package else "",
                         bool(target_package) and target in resolver.installed)
        order.append((target, target_package))
        return target_package is not None

    queue = collections.deque([0])
    while queue:
        source, package = order[queue.popleft()]
        depth = nodes[source][0]
        if depth >= max_depth:
            continue
        for entry in package["depends"]:
            if add(source, entry, "depends", depth + 1):
                queue.append(len(order) - 1)
    for source, package in order[:len(order)]:
        depth = nodes[source][0]
        if package and depth < max_depth:
            for entry in package["optdepends"]:
                add(source, entry, "optional", depth + 1)
    return nodes, edges


def largest(conf):
    resolver = Resolver(conf)
    # Closure sizes as bit sets over the resolved dependency names, each package once.
    index = {}
    sets = {}

    def reach(name, package, active):
        if name in sets:
            return sets[name]
        bit = 1 << index.setdefault(name, len(index))
        if name in active or package is None:
            return bit  # a cycle or an unsatisfied dependency: the name alone
        active.add(name)
        total = bit
        for entry in package["depends"]:
            total |= reach(*resolver.resolve(entry), active)
        active.discard(name)
        sets[name] = total
        return total

    sys.setrecursionlimit(100000)
    best = max(sorted(resolver.sync), key=lambda name: bin(reach(*resolver.root(name), set()))
               .count("1"))
    nodes, _ = closure(resolver, best, 1 << 30)
    print(best, max(depth for depth, _, _ in nodes.values()), len(nodes))


def check(conf, root, max_depth, graph_file):
    resolver = Resolver(conf)
    expected_nodes, expected_edges = closure(resolver, root, int(max_depth))
    graph = json.load(open(graph_file))
    nodes = {n["id"]: (n["depth"], n["version"], n["installed"]) for n in graph["nodes"]}
    edges = {(e["source"], e["target"], e["edge_type"]) for e in graph["edges"]}
    problems = []
    if len(graph["nodes"]) != len(nodes) or len(graph["edges"]) != len(edges):
        problems.append("a node or an edge is there twice")
    for name in sorted(set(nodes) | set(expected_nodes)):
        if nodes.get(name) != expected_nodes.get(name):
            problems.append(f"node {name}: ours {nodes.get(name)}, "
                            f"pacman's {expected_nodes.get(name)}")
    for edge in sorted(edges ^ expected_edges):
        problems.append(f"edge {edge}: {'only ours' if edge in edges else 'only pacman'}")
    for problem in problems[:20]:
        print(problem)
    if problems:
        sys.exit(1)
    print(f"{root}: {len(nodes)} nodes, {len(edges)} edges, as pacman's closure")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "largest":
        largest(sys.argv[2])
    elif len(sys.argv) == 6 and sys.argv[1] == "check":
        check(*sys.argv[2:])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
