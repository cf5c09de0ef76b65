/*
 * Answers two questions about installed files: what a package's listed paths are on disk now, and
 * which packages list a given path. The first goes from a package name to its directory in the
 * local database and its file list. The second resolves the path, makes it relative to the root
 * and searches the file lists of the package directories. The operand functions check the
 * request's text, and the owner search relies on the absolute path they ensure.
 */
#include "records/package_file_answers.hpp"

#include "core/parallel.hpp"
#include "core/text.hpp"
#include "records/local_files.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace larkspur {

namespace {

// Any failure of lstat counts as "missing", a forbidden directory included, and anything that is
// neither a directory nor a symlink counts as "file".
std::string type_on_disk(std::string path)
{
    // Without the slash, so that a symlink where a directory was is seen as one.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    if (S_ISDIR(st.st_mode))
        return "directory";
    if (S_ISLNK(st.st_mode))
        return "link";
    return "file";
}

// pacman's lrealpath: the directory resolved, the last part as given, unless it is "." or "..".
std::string resolved_path(const std::string& path)
{
    // Expects a slash in the path. "/usr/bin/ls" splits into "/usr/bin", which is resolved, and
    // "ls", which is kept even if it is a symlink.
    const std::size_t slash = path.rfind('/');
    const std::string base = path.substr(slash + 1);
    if (base == "." || base == ".." || base.empty()) {
        const std::unique_ptr<char, decltype(&std::free)> whole(::realpath(path.c_str(), nullptr),
                                                                &std::free);
        return whole ? std::string(whole.get()) : path;
    }
    // For "/etc" the part before the slash is empty, which realpath would refuse, so the root
    // stands in for it.
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr),
                                                               &std::free);
    if (!resolved)
        return path;
    return with_trailing_slash(resolved.get()) + base;
}

} // namespace

Result<std::string> package_files_operand(const Operands& operands)
{
    return operands.package_name(2, "name");
}

Result<PackageFilesResponse> package_files_answer(const PacmanConfig& config,
                                                  const std::string& name)
{
    const LocalPaths paths = local_paths(config);
    auto dir = find_package_dir(paths.local_dir, name);
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    // Two levels of result: an error means the search failed, an empty value that no such package
    // was found.
    if (!*dir)
        return not_installed(name);
    auto list = read_file_list((*dir)->dir);
    if (!list)
        return std::unexpected(std::move(list.error()));
    PackageFilesResponse response{.package = name, .files = {}};
    response.files.reserve(list->files.size());
    for (const auto& listed : list->files) {
        std::string path = paths.root + listed;
        std::string type = type_on_disk(path);
        response.files.push_back({.path = std::move(path), .type = std::move(type)});
    }
    return response;
}

Result<std::string> file_owner_operand(const Operands& operands)
{
    auto path = operands.required_text(2, "path");
    if (!path)
        return std::unexpected(std::move(path.error()));
    if (!is_valid_utf8(*path))
        return fail_usage("the path is not valid UTF-8");
    if (!path->starts_with('/'))
        return fail_usage("the path is not absolute: '" + *path + "'");
    return path;
}

Result<FileOwnerResponse> file_owner_answer(const PacmanConfig& config, const std::string& path)
{
    const LocalPaths paths = local_paths(config);

    // pacman -Qo's reading: trailing slashes mark a directory and are dropped before lstat,
    // which would otherwise follow a symlink to a directory.
    std::string file = path;
    bool is_dir = false;
    while (file.size() > 1 && file.back() == '/') {
        file.pop_back();
        is_dir = true;
    }
    struct stat st {};
    const bool missing = ::lstat(file.c_str(), &st) != 0;
    std::string resolved = resolved_path(file);
    // What is on disk overrides the trailing slash. For a missing path the slash still decides, so
    // a deleted directory can be looked up as one.
    if (!missing)
        is_dir = S_ISDIR(st.st_mode);
    if (is_dir)
        resolved = with_trailing_slash(std::move(resolved));

    FileOwnerResponse response{.path = resolved, .owners = {}};
    // A path outside the root has no owners, which is an answer and not an error.
    if (!resolved.starts_with(paths.root))
        return response;
    // With the root "/", "/usr/bin/ls" becomes "usr/bin/ls", the form in which file lists name
    // their paths.
    const std::string relative = resolved.substr(paths.root.size());
    auto dirs = list_package_dirs(paths.local_dir);
    if (!dirs)
        return std::unexpected(std::move(dirs.error()));
    auto owners =
        dirs_listing(*dirs, relative, is_dir ? Owners::all : Owners::first, reading_threads());
    if (!owners)
        return std::unexpected(std::move(owners.error()));
    for (auto& owner : *owners)
        response.owners.push_back(
            {.name = std::move(owner.name), .version = std::move(owner.version)});
    return response;
}

} // namespace larkspur
