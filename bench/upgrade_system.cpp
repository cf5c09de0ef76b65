// larkspur-bench-upgrade-system DIR: writes a system with 200 pending updates from real package
// files into DIR, for timing whole upgrades and their preflight against pacman's: 200 installed
// packages at 1.0-1 with 20 files each (about 400 KB that compress like binaries do, one of them
// a backup file), a file:// repository
// "core" whose package files hold 2.0-1 of each, and a repository "extra" of 14,000 packages
// (database entries only, none installed), so that reading the sync databases costs what it
// costs on Arch. The settings file path goes to stdout.

#include "fixture.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

using namespace larkspur::fixture;

constexpr int k_packages = 200;
constexpr int k_extra_packages = 14000;
constexpr int k_data_files = 16;
constexpr std::size_t k_data_bytes = 24 * 1024;

// Bytes that do not compress, the same on every machine (splitmix64).
std::string data_of(std::uint64_t seed, std::size_t size)
{
    std::string out(size, '\0');
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        z ^= z >> 31;
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<char>(z >> (8 * j));
    }
    return out;
}

PackageSpec package(int index, const std::string& version)
{
    const std::string name = "pkg" + std::to_string(1000 + index);
    PackageSpec spec{.name = name, .version = version};
    // A chain of dependencies now and then, so that the transaction has an order to work out.
    if (index % 10 != 0)
        spec.depends.push_back("pkg" + std::to_string(1000 + index - index % 10));
    spec.contents = {
        {"usr/bin/" + name, "#!/bin/sh\necho " + name + " " + version + "\n"},
        {"usr/share/doc/" + name + "/README", name + " " + version + "\n"},
        {"etc/" + name + ".conf", "version = " + version + "\n"},
    };
    const std::uint64_t seed = static_cast<std::uint64_t>(index) * 1000 + version.size();
    for (int file = 0; file < k_data_files; ++file)
        spec.contents["usr/lib/" + name + "/part" + std::to_string(file) + ".so"] = data_of(
            seed * 100 + static_cast<std::uint64_t>(file) + (version == "2.0-1"), k_data_bytes);
    spec.backup = {"etc/" + name + ".conf"};
    return spec;
}

System build_upgrade_system(const std::filesystem::path& dir)
{
    SystemBuilder builder;
    RepoSpec core{.name = "core", .package_files = true};
    for (int i = 0; i < k_packages; ++i) {
        builder.installed(package(i, "1.0-1"));
        core.packages.push_back(package(i, "2.0-1"));
    }
    builder.repo(std::move(core));
    RepoSpec extra{.name = "extra"};
    for (int i = 0; i < k_extra_packages; ++i) {
        const std::string name = "extra" + std::to_string(10000 + i);
        extra.packages.push_back(
            {.name = name,
             .version = std::to_string(1 + i % 7) + "." + std::to_string(i % 13) + "-1",
             .description = "Package " + name + " of the large repository",
             .licenses = {"GPL-3.0-or-later"},
             .depends = {"extra" + std::to_string(10000 + i / 2), "glibc"},
             .installed_size = 100000 + i,
             .download_size = 40000 + i,
             .build_date = 1700000000 + i});
    }
    builder.repo(std::move(extra));
    return builder.build(dir);
}

} // namespace

int main(int argc, char** argv)
{
    return larkspur::fixture::write_system_main(argc, argv, "larkspur-bench-upgrade-system",
                                                build_upgrade_system);
}
