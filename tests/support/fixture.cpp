/*
 * Builds a throwaway pacman system on disk: a root directory with a local package database, sync
 * databases or whole repositories, a pacman.conf and a JSON settings file. SystemBuilder gathers
 * package and repository specs, and build() turns them into text and archives, handing back a
 * System that owns the root directory. Contents go to disk before the database entries that
 * checksum them, and the two configuration files come last. Errors found along the way are thrown
 * as exceptions, and the half-built root is then removed by the System already holding it. The
 * free functions at the end write single databases or package files, and give small programs a
 * ready main that leaves a system behind.
 */
#include "fixture.hpp"

#include "files.hpp"

#include "config/settings_file.hpp"

#include <iostream>

#include <algorithm>
#include <alpm.h>
#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <utility>

namespace larkspur::fixture {

namespace fs = std::filesystem;

namespace {

// libalpm 13 refuses a local database of any other version.
constexpr const char* k_local_db_version = "9\n";

// Ends setup by throwing, so callers need no error path of their own. While build() runs, the
// unwinding also destroys its System and with it the root made so far.
[[noreturn]] void fail_setup(const std::string& message)
{
    throw std::runtime_error("fixture: " + message);
}

// A directory that is already there is no error, so callers may ask for the same parents again and
// again. A regular file in the way does fail.
void make_directories(const fs::path& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        fail_setup("cannot create " + path.string() + ": " + error.message());
    }
}

// The database entry directory is split back into name and version at its last two dashes, so
// a version without a pkgrel, or any dash or slash in the wrong place, makes another package.
void check_package(const PackageSpec& package)
{
    const auto is_bad = [](char c) { return c == '/' || c == ' ' || c == '\n' || c == '\t'; };
    if (package.name.empty() || std::ranges::any_of(package.name, is_bad)) {
        fail_setup("invalid package name '" + package.name + "'");
    }
    // The count comes first on purpose: an empty version has no dash and fails there, so front()
    // and back() are not reached on an empty string. "1.0-1" passes, while "1.0", "-1" and "1-0-1"
    // are refused.
    if (std::ranges::count(package.version, '-') != 1 || package.version.front() == '-' ||
        package.version.back() == '-' || std::ranges::any_of(package.version, is_bad)) {
        fail_setup("package '" + package.name + "': version '" + package.version +
                   "' is not pkgver-pkgrel");
    }
}

// Names both the database directory of a package and its staging directory: "foo" at "1.0-1" gives
// "foo-1.0-1". The result is unambiguous because check_package has allowed exactly one dash in the
// version.
std::string entry_name(const PackageSpec& package)
{
    return package.name + "-" + package.version;
}

// One "%KEY%" block as pacman and repo-add write it: the values one a line, then an empty line.
// Nothing at all when there is no value, since an empty block would read back as an empty string.
void add_field(std::string& out, std::string_view key, const std::vector<std::string>& values)
{
    if (values.empty()) {
        return;
    }
    out.append("%").append(key).append("%\n");
    for (const auto& value : values) {
        out.append(value).append("\n");
    }
    out.append("\n");
}

// An unset value and an empty one are treated alike: neither leaves a block behind.
void add_field(std::string& out, std::string_view key, const std::optional<std::string>& value)
{
    if (value && !value->empty()) {
        add_field(out, key, std::vector<std::string>{*value});
    }
}

// Zero counts as "not given" here and drops the block. A caller that needs a literal 0 in the
// output has to pass it as a list of one string, as sync_desc does for its sizes.
void add_field(std::string& out, std::string_view key, std::int64_t value)
{
    if (value != 0) {
        add_field(out, key, std::vector<std::string>{std::to_string(value)});
    }
}

// The order of libalpm's local database writer.
std::string local_desc(const PackageSpec& package)
{
    std::string out;
    add_field(out, "NAME", std::vector<std::string>{package.name});
    add_field(out, "VERSION", std::vector<std::string>{package.version});
    add_field(out, "BASE", package.base);
    add_field(out, "DESC", package.description);
    add_field(out, "URL", package.url);
    add_field(out, "ARCH", package.architecture);
    add_field(out, "BUILDDATE", package.build_date);
    add_field(out, "INSTALLDATE", package.install_date);
    add_field(out, "PACKAGER", package.packager);
    add_field(out, "SIZE", package.installed_size);
    // The 0 of an explicitly installed package makes add_field leave the block out, so REASON
    // appears for dependencies alone, with the value 1.
    add_field(out, "REASON", package.reason == Reason::dependency ? 1 : 0);
    add_field(out, "GROUPS", package.groups);
    add_field(out, "LICENSE", package.licenses);
    add_field(out, "VALIDATION", package.validation);
    add_field(out, "REPLACES", package.replaces);
    add_field(out, "DEPENDS", package.depends);
    add_field(out, "OPTDEPENDS", package.optdepends);
    add_field(out, "CONFLICTS", package.conflicts);
    add_field(out, "PROVIDES", package.provides);
    return out;
}

// `files` with the paths of `contents` and every parent directory, sorted as pacman lists them.
std::vector<std::string> all_files(const PackageSpec& package)
{
    std::set<std::string> paths(package.files.begin(), package.files.end());
    // Cuts after each slash, keeping the slash as the mark of a directory: "usr/bin/foo" adds
    // "usr/", "usr/bin/" and the path itself. The set merges parents shared by several paths and
    // does the sorting. Paths from package.files go in as given, without their parents.
    const auto add = [&paths](const std::string& path) {
        paths.insert(path);
        for (auto slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            paths.insert(path.substr(0, slash + 1));
        }
    };
    for (const auto& [path, content] : package.contents) {
        add(path);
    }
    for (const auto& [path, target] : package.links) {
        add(path);
    }
    return {paths.begin(), paths.end()};
}

// libalpm returns the checksum in malloc'd memory that the caller must release, hence the free
// deleter. A null result, as for a file that is missing or unreadable, ends setup.
std::string md5_of(const fs::path& file)
{
    std::unique_ptr<char, decltype(&std::free)> sum(alpm_compute_md5sum(file.c_str()), &std::free);
    if (!sum) {
        fail_setup("cannot checksum " + file.string());
    }
    return sum.get();
}

// The files list and, for backup files, the checksum of the content as installed: pacman
// compares it with the file on disk to tell a changed configuration file.
std::string local_files(const PackageSpec& package, const fs::path& root)
{
    std::string out;
    add_field(out, "FILES", all_files(package));
    std::vector<std::string> backup;
    for (const auto& path : package.backup) {
        // Reads the file under the root, so write_contents must have run for this package, and a
        // backup path that nobody wrote makes setup fail. Each line is the path, a tab and the
        // checksum.
        backup.push_back(path + "\t" + md5_of(root / path));
    }
    add_field(out, "BACKUP", backup);
    return out;
}

// The name used when the spec sets none: "foo" at "1.0-1" without an architecture becomes
// "foo-1.0-1-any.pkg.tar.zst". copy_package_file puts the same name together itself, so the two
// must change together.
std::string default_filename(const PackageSpec& package)
{
    return entry_name(package) + "-" + package.architecture.value_or("any") + ".pkg.tar.zst";
}

// The order of repo-add, which writes both sizes even when they are 0.
std::string sync_desc(const PackageSpec& package)
{
    std::string out;
    add_field(out, "FILENAME", package.filename.value_or(default_filename(package)));
    add_field(out, "NAME", std::vector<std::string>{package.name});
    add_field(out, "BASE", package.base);
    add_field(out, "VERSION", std::vector<std::string>{package.version});
    add_field(out, "DESC", package.description);
    add_field(out, "GROUPS", package.groups);
    // Both sizes are wrapped in a list to get past the integer overload of add_field, which would
    // drop a 0.
    add_field(out, "CSIZE", std::vector<std::string>{std::to_string(package.download_size)});
    add_field(out, "ISIZE", std::vector<std::string>{std::to_string(package.installed_size)});
    add_field(out, "MD5SUM", package.md5sum);
    add_field(out, "SHA256SUM", package.sha256sum);
    add_field(out, "PGPSIG", package.pgpsig);
    add_field(out, "URL", package.url);
    add_field(out, "LICENSE", package.licenses);
    add_field(out, "ARCH", package.architecture);
    add_field(out, "BUILDDATE", package.build_date);
    add_field(out, "PACKAGER", package.packager);
    add_field(out, "REPLACES", package.replaces);
    add_field(out, "CONFLICTS", package.conflicts);
    add_field(out, "PROVIDES", package.provides);
    add_field(out, "DEPENDS", package.depends);
    add_field(out, "OPTDEPENDS", package.optdepends);
    add_field(out, "MAKEDEPENDS", package.makedepends);
    add_field(out, "CHECKDEPENDS", package.checkdepends);
    return out;
}

// Checks each spec and refuses a repeated name, even with another version, since a database holds
// one entry per package name. The set stores views into the specs, which outlive it.
void check_unique(const std::vector<PackageSpec>& packages, const std::string& where)
{
    std::set<std::string_view> names;
    for (const auto& package : packages) {
        check_package(package);
        if (!names.insert(package.name).second) {
            fail_setup("package '" + package.name + "' twice in " + where);
        }
    }
}

// Serves both the system root and the staging directory of a package file. Paths named in
// package.files alone are not created; they exist just in the lists.
void write_contents(const fs::path& root, const PackageSpec& package)
{
    for (const auto& [path, content] : package.contents) {
        make_directories((root / path).parent_path());
        write_file(root / path, content);
    }
    for (const auto& [path, target] : package.links) {
        make_directories((root / path).parent_path());
        std::error_code error;
        // Unlike write_file, which replaces what is there, this fails when the path already
        // exists, so a link cannot be given twice or share its path with a file.
        fs::create_symlink(target, root / path, error);
        if (error) {
            fail_setup("cannot link " + (root / path).string() + ": " + error.message());
        }
    }
}

void write_local_mtree(const fs::path& root, const fs::path& file, const PackageSpec& package);

void write_local_db(const fs::path& root, const fs::path& local_dir,
                    const std::vector<PackageSpec>& packages)
{
    check_unique(packages, "the local database");
    make_directories(local_dir);
    write_file(local_dir / "ALPM_DB_VERSION", k_local_db_version);
    for (const auto& package : packages) {
        // Contents must come before the entry: local_files checksums the backup files on disk, and
        // write_local_mtree reads type, mode, times and data from there.
        write_contents(root, package);
        const fs::path entry = local_dir / entry_name(package);
        make_directories(entry);
        write_file(entry / "desc", local_desc(package));
        write_file(entry / "files", local_files(package, root));
        if (package.mtree) {
            write_local_mtree(root, entry / "mtree", package);
        }
    }
}

void run_tool(const std::vector<std::string>& argv)
{
    // The C locale keeps the tool's messages, which end up in the exception text, the same on
    // every machine.
    const RunResult result = run_process(argv, {{"LC_ALL", "C"}});
    if (result.exit_code != 0) {
        fail_setup(argv.front() + " failed: " + result.err + result.out);
    }
}

std::string pkginfo_text(const PackageSpec& package)
{
    // The declared size is a base to which the bytes of the contents are added: an installed_size
    // of 100 with files of 5 and 7 bytes gives "size = 112". Links add nothing.
    std::int64_t size = package.installed_size;
    for (const auto& [path, content] : package.contents) {
        size += static_cast<std::int64_t>(content.size());
    }
    std::string out = "pkgname = " + package.name + "\n";
    out += "pkgbase = " + package.base.value_or(package.name) + "\n";
    out += "pkgver = " + package.version + "\n";
    const auto line = [&out](std::string_view key, const std::string& value) {
        out.append(key).append(" = ").append(value).append("\n");
    };
    if (package.description) {
        line("pkgdesc", *package.description);
    }
    if (package.url) {
        line("url", *package.url);
    }
    // The fixed fallback date keeps the metadata free of the clock, so the same spec gives the
    // same text on each run.
    line("builddate", std::to_string(package.build_date != 0 ? package.build_date : 1700000000));
    line("packager", package.packager.value_or("Fixture <fixture@localhost>"));
    line("size", std::to_string(size));
    line("arch", package.architecture.value_or("any"));
    // List fields become one "key = value" line per element, and an empty list writes nothing. The
    // keys here are spelled differently from the upper-case ones in the database files, so the two
    // sets cannot share a table.
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"license", &package.licenses},       {"group", &package.groups},
        {"replaces", &package.replaces},      {"conflict", &package.conflicts},
        {"provides", &package.provides},      {"backup", &package.backup},
        {"depend", &package.depends},         {"optdepend", &package.optdepends},
        {"makedepend", &package.makedepends}, {"checkdepend", &package.checkdepends},
    };
    for (const auto& [key, values] : lists) {
        for (const auto& value : *values) {
            line(key, value);
        }
    }
    return out;
}

// Builds the package file the way makepkg does: the metadata files and the contents staged in
// a directory, .MTREE written by bsdtar in makepkg's format, then all of it as a zstd tar.
fs::path build_package_file(const fs::path& stage_root, const fs::path& out_dir,
                            const PackageSpec& package)
{
    const fs::path stage = stage_root / entry_name(package);
    make_directories(stage);
    write_contents(stage, package);
    write_file(stage / ".PKGINFO", pkginfo_text(package));
    std::vector<std::string> members{".PKGINFO"};
    if (package.install_script) {
        write_file(stage / ".INSTALL", *package.install_script);
        members.emplace_back(".INSTALL");
    }
    // bsdtar walks directories by itself, so the first component of each path is enough:
    // "usr/bin/foo" and "usr/lib/bar" both give "usr". The set keeps it to one mention, as naming
    // it twice would archive the tree twice. A path without a slash is taken whole.
    std::set<std::string> top_level;
    for (const auto& [path, content] : package.contents) {
        top_level.insert(path.substr(0, path.find('/')));
    }
    for (const auto& [path, target] : package.links) {
        top_level.insert(path.substr(0, path.find('/')));
    }
    members.insert(members.end(), top_level.begin(), top_level.end());

    // The -C option comes before the members because bsdtar applies it to the names after it, so
    // they are stored relative to the stage. The .MTREE file itself is not among the members, so
    // it does not describe itself.
    std::vector<std::string> mtree{"bsdtar",
                                   "-czf",
                                   (stage / ".MTREE").string(),
                                   "-C",
                                   stage.string(),
                                   "--format=mtree",
                                   "--options=!all,use-set,type,uid,gid,mode,time,size,md5,"
                                   "sha256,link"};
    mtree.insert(mtree.end(), members.begin(), members.end());
    run_tool(mtree);

    const fs::path file = out_dir / package.filename.value_or(default_filename(package));
    // Runs second because it packs the .MTREE just written, placed ahead of the other members.
    std::vector<std::string> tar{"bsdtar", "--zstd",       "-cf",   file.string(),
                                 "-C",     stage.string(), ".MTREE"};
    tar.insert(tar.end(), members.begin(), members.end());
    run_tool(tar);
    // The file is complete by now, and clearing the stage keeps its contents from staying behind
    // in the root of the system under test.
    fs::remove_all(stage);
    return file;
}

void copy_into(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error) {
        fail_setup("cannot copy " + from.string() + " to " + to.string() + ": " + error.message());
    }
}

void write_sync_db(const fs::path& path, const RepoSpec& repo);

// A repository of real package files with its database made by repo-add, as a repository
// server holds it.
void write_package_repo(const System& system, const RepoSpec& repo)
{
    check_unique(repo.packages, "repository '" + repo.name + "'");
    const fs::path dir = system.repo_dir(repo.name);
    make_directories(dir);
    std::vector<std::string> add{"repo-add", "-q", (dir / (repo.name + ".db.tar.gz")).string()};
    for (const auto& package : repo.packages) {
        // repo-add reads the package files to fill its database, so all of them are built before
        // it runs.
        add.push_back(build_package_file(system.root() / "srv/stage", dir, package).string());
    }
    run_tool(add);
    // The repository and its own database exist in all three states; the state decides just what
    // the system has as its downloaded copy. For never_downloaded no copy is made, so the
    // repository can be served but has not been synchronised yet.
    if (repo.state == SyncDbState::present) {
        copy_into(dir / (repo.name + ".db.tar.gz"), system.sync_db_file(repo.name));
    } else if (repo.state == SyncDbState::corrupt) {
        write_sync_db(system.sync_db_file(repo.name), repo);
    }
}

// libalpm runs scriptlets with a shell chrooted into the root: /bin/sh for libalpm 13,
// /usr/bin/bash for later builds. Debian's static busybox serves as both (the bash one through
// a script, since busybox has no bash applet), and for what scriptlets call.
void install_shell(const fs::path& root)
{
    const fs::path busybox = "/bin/busybox";
    if (!fs::exists(busybox)) {
        fail_setup("a scriptlet needs a static busybox at /bin/busybox (package busybox-static)");
    }
    make_directories(root / "usr/bin");
    make_directories(root / "bin");
    copy_into(busybox, root / "usr/bin/busybox");
    // Relative links: libalpm checks the shell from outside the root before it chroots.
    for (const char* applet : {"sh", "sleep", "echo", "cat", "rm", "mkdir", "touch"}) {
        // Errors are dropped so that a path some package has already supplied, such as its own
        // usr/bin/sh, stays in place. The busybox copy and the bash script, by contrast, replace
        // whatever is there.
        std::error_code ignored;
        fs::create_symlink("busybox", root / "usr/bin" / applet, ignored);
    }
    std::error_code ignored;
    fs::create_symlink("../usr/bin/busybox", root / "bin/sh", ignored);
    write_file(root / "usr/bin/bash", "#!/usr/bin/sh\nexec /usr/bin/sh \"$@\"\n");
    // write_file creates the script without execute permission, and the kernel would refuse to run
    // it.
    fs::permissions(root / "usr/bin/bash", fs::perms(0755));
}

bool has_scriptlet(const std::vector<PackageSpec>& packages)
{
    return std::ranges::any_of(
        packages, [](const PackageSpec& package) { return package.install_script.has_value(); });
}

// Freeing a write handle also closes it, so an exception half-way leaks nothing. Errors of that
// implied close would be lost, which is why the writers call archive_write_close themselves at the
// end and check it.
struct ArchiveDeleter {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// libarchive statuses are zero for success and more negative as they get worse. Warnings are let
// through; what lies below ARCHIVE_WARN, a failed or fatal operation, ends setup.
void check_archive(archive* handle, int status, const fs::path& path)
{
    if (status < ARCHIVE_WARN) {
        fail_setup("writing " + path.string() + ": " + archive_error_string(handle));
    }
}

// A null content means a directory, while a pointer to an empty string means an empty regular
// file. Owner and modes are fixed, so the archive does not depend on the user who runs the tests.
void write_archive_entry(archive* handle, const fs::path& path, const std::string& name,
                         std::int64_t mtime, const std::string* content)
{
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), content ? AE_IFREG : AE_IFDIR);
    archive_entry_set_perm(entry.get(), content ? 0644 : 0755);
    // A tar header is written ahead of the data and holds its length, so the size must be known
    // before archive_write_header.
    archive_entry_set_size(entry.get(), content ? static_cast<la_int64_t>(content->size()) : 0);
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(mtime), 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_uname(entry.get(), "root");
    archive_entry_set_gname(entry.get(), "root");
    check_archive(handle, archive_write_header(handle, entry.get()), path);
    if (content && !content->empty()) {
        const la_ssize_t written = archive_write_data(handle, content->data(), content->size());
        if (written < 0 || static_cast<std::size_t>(written) != content->size()) {
            fail_setup("writing " + path.string() + ": " + archive_error_string(handle));
        }
    }
}

// Describes the files as they are under the root, in the order of all_files, using libarchive
// directly where build_package_file runs bsdtar. Both use the same keyword list, so a change to
// one belongs in the other too.
void write_local_mtree(const fs::path& root, const fs::path& file, const PackageSpec& package)
{
    std::unique_ptr<archive, ArchiveDeleter> handle(archive_write_new());
    check_archive(handle.get(), archive_write_add_filter_gzip(handle.get()), file);
    check_archive(handle.get(), archive_write_set_format_mtree(handle.get()), file);
    // "!all" first clears the default keywords so that just the named ones are written. Options
    // apply to a format already chosen, so this follows the format call and precedes the open.
    check_archive(handle.get(),
                  archive_write_set_options(
                      handle.get(), "!all,use-set,type,uid,gid,mode,time,size,md5,sha256,link"),
                  file);
    check_archive(handle.get(), archive_write_open_filename(handle.get(), file.c_str()), file);
    for (const auto& path : all_files(package)) {
        const fs::path on_disk = root / path;
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        // Entries take the form "./usr/bin": the slash that marks a directory in the files list is
        // dropped here, and the type field carries that fact instead.
        std::string name = "./" + path;
        if (name.back() == '/') {
            name.pop_back();
        }
        struct stat st {};
        // lstat looks at a link itself and not at its target. A path listed in package.files but
        // never written is absent; it still gets an entry, with its type guessed from the trailing
        // slash and a default mode.
        const bool present = ::lstat(on_disk.c_str(), &st) == 0;
        if (present) {
            archive_entry_copy_stat(entry.get(), &st);
        } else {
            archive_entry_set_filetype(entry.get(), path.back() == '/' ? AE_IFDIR : AE_IFREG);
            archive_entry_set_perm(entry.get(), path.back() == '/' ? 0755 : 0644);
        }
        archive_entry_set_pathname(entry.get(), name.c_str());
        std::string content;
        if (present && S_ISLNK(st.st_mode)) {
            archive_entry_set_symlink(entry.get(), fs::read_symlink(on_disk).c_str());
        } else if (present && S_ISREG(st.st_mode)) {
            // The format computes size-checked digests from the data it is handed, so the whole
            // file has to be passed through archive_write_data even though the mtree stores none
            // of it.
            content = read_file(on_disk);
        }
        check_archive(handle.get(), archive_write_header(handle.get(), entry.get()), file);
        if (!content.empty() && archive_write_data(handle.get(), content.data(), content.size()) !=
                                    static_cast<la_ssize_t>(content.size())) {
            fail_setup("writing " + file.string() + ": " + archive_error_string(handle.get()));
        }
    }
    check_archive(handle.get(), archive_write_close(handle.get()), file);
}

// A gzip-compressed tar of "name-version/" and "name-version/desc", in name order as the glob of
// repo-add lists them. Entry times are the build dates, and the gzip header carries no time, so
// the same packages always give the same bytes.
void write_sync_archive(const fs::path& path, const std::vector<PackageSpec>& packages)
{
    std::vector<const PackageSpec*> sorted;
    for (const auto& package : packages) {
        sorted.push_back(&package);
    }
    // Sorting by the joined entry name is not the same as sorting by package name: "gtk+-1-1"
    // comes before "gtk-1-1" because '+' is less than '-', although "gtk" is less than "gtk+".
    // Pointers are sorted to leave the caller's list alone.
    std::ranges::sort(sorted, [](const PackageSpec* a, const PackageSpec* b) {
        return entry_name(*a) < entry_name(*b);
    });

    std::unique_ptr<archive, ArchiveDeleter> handle(archive_write_new());
    check_archive(handle.get(), archive_write_add_filter_gzip(handle.get()), path);
    check_archive(handle.get(),
                  archive_write_set_filter_option(handle.get(), "gzip", "timestamp", nullptr),
                  path);
    check_archive(handle.get(), archive_write_set_format_pax_restricted(handle.get()), path);
    check_archive(handle.get(), archive_write_open_filename(handle.get(), path.c_str()), path);
    for (const PackageSpec* package : sorted) {
        const std::string directory = entry_name(*package) + "/";
        const std::string desc = sync_desc(*package);
        write_archive_entry(handle.get(), path, directory, package->build_date, nullptr);
        write_archive_entry(handle.get(), path, directory + "desc", package->build_date, &desc);
    }
    check_archive(handle.get(), archive_write_close(handle.get()), path);
}

// Starts like a gzip stream so that libarchive commits to reading it, then breaks off: libalpm
// reports the database as invalid instead of taking it for some other format.
constexpr unsigned char k_corrupt_db[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x03, 'n',  'o',  't',  ' ',
                                          'a',  ' ',  'd',  'b',  0xff, 0x00};

void write_sync_db(const fs::path& path, const RepoSpec& repo)
{
    // Runs for every state, so a bad spec is reported even when the state means that its packages
    // are never written.
    check_unique(repo.packages, "repository '" + repo.name + "'");
    switch (repo.state) {
    case SyncDbState::present: write_sync_archive(path, repo.packages); break;
    case SyncDbState::corrupt:
        // The array contains zero bytes, so its length is passed explicitly; a view made from the
        // pointer alone would end at the first of them.
        write_file(path, std::string_view(reinterpret_cast<const char*>(k_corrupt_db),
                                          sizeof k_corrupt_db));
        break;
    // Nothing is written, and nothing is deleted either: a database already at the path stays.
    case SyncDbState::never_downloaded: break;
    }
}

std::string directory_value(const fs::path& path)
{
    return path.string() + "/";
}

std::string pacman_conf_text(const System& system, const std::string& sig_level,
                             const std::vector<std::string>& option_lines,
                             const std::vector<RepoSpec>& repos)
{
    std::string out = "[options]\n";
    out += "RootDir = " + directory_value(system.root()) + "\n";
    out += "DBPath = " + directory_value(system.db_path()) + "\n";
    out += "CacheDir = " + directory_value(system.cache_dir()) + "\n";
    out += "LogFile = " + system.log_file().string() + "\n";
    out += "GPGDir = " + directory_value(system.gpg_dir()) + "\n";
    out += "HookDir = " + directory_value(system.hook_dir()) + "\n";
    out += "Architecture = auto\n";
    out += "SigLevel = " + sig_level + "\n";
    // Extra lines must come before the first repository header, since pacman assigns each line to
    // the latest section. Repositories keep the order they were added in, which pacman uses as
    // their priority.
    for (const auto& line : option_lines) {
        out += line + "\n";
    }
    for (const auto& repo : repos) {
        out += "\n[" + repo.name + "]\n";
        for (const auto& server : repo.servers) {
            out += "Server = " + server + "\n";
        }
    }
    return out;
}

std::string settings_text(const System& system,
                          const std::vector<std::pair<std::string, std::string>>& settings)
{
    boost::json::object document;
    document["pacman_conf"] = system.pacman_conf().string();
    // Values are JSON text, not plain strings: a string needs its own quotes, so "true" and
    // "\"abc\"" parse but "abc" fails. A repeated key replaces the earlier value, and that
    // includes pacman_conf.
    for (const auto& [key, raw] : settings) {
        boost::system::error_code error;
        boost::json::value value = boost::json::parse(raw, error);
        if (error) {
            fail_setup("setting '" + key + "': not JSON: " + raw);
        }
        document[key] = std::move(value);
    }
    return indented_json(document);
}

fs::path make_temporary_root()
{
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern =
        (tmpdir && *tmpdir ? fs::path(tmpdir) : fs::path("/tmp")) / "larkspur-fixture-XXXXXX";
    // mkdtemp fills in the X characters in place, so pattern holds the real name afterwards. An
    // empty TMPDIR counts as unset.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fail_setup("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    return fs::canonical(pattern);
}

// Runs before a System owns the directory, so a refusal leaves existing files untouched. Creating
// it first lets a missing directory pass as an empty one.
fs::path prepare_given_root(const fs::path& root)
{
    make_directories(root);
    std::error_code error;
    if (!fs::is_empty(root, error) || error) {
        fail_setup(root.string() + " is not an empty directory");
    }
    return fs::canonical(root);
}

// An empty path means that nothing is owned, the state a moved-from System is left in. Errors are
// ignored because the destructor and the noexcept move assignment call this.
void remove_root(const fs::path& root)
{
    if (!root.empty()) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
}

} // namespace

System::System(fs::path root) : m_root(std::move(root)) {}

// exchange leaves the source with an empty root for certain, where a plain move promises no
// particular value. Without that, both objects could remove the same directory.
System::System(System&& other) noexcept
    : m_root(std::exchange(other.m_root, {})), m_keep(other.m_keep)
{
}

System& System::operator=(System&& other) noexcept
{
    // Without this check, assigning a System to itself would delete its own directory. The old
    // root is dealt with under the old m_keep, before either member is overwritten.
    if (this != &other) {
        if (!m_keep) {
            remove_root(m_root);
        }
        m_root = std::exchange(other.m_root, {});
        m_keep = other.m_keep;
    }
    return *this;
}

System::~System()
{
    if (!m_keep) {
        remove_root(m_root);
    }
}

SystemBuilder& SystemBuilder::installed(PackageSpec package)
{
    m_installed.push_back(std::move(package));
    return *this;
}

SystemBuilder& SystemBuilder::repo(RepoSpec repo)
{
    m_repos.push_back(std::move(repo));
    return *this;
}

SystemBuilder& SystemBuilder::option_line(std::string line)
{
    m_option_lines.push_back(std::move(line));
    return *this;
}

SystemBuilder& SystemBuilder::setting(std::string key, std::string json_value)
{
    m_settings.emplace_back(std::move(key), std::move(json_value));
    return *this;
}

SystemBuilder& SystemBuilder::sig_level(std::string level)
{
    m_sig_level = std::move(level);
    return *this;
}

// Leaves the builder unchanged, so it can be built again; without a root each call makes a new
// temporary directory. The result takes the directory with it and removes it on destruction unless
// told to keep it.
System SystemBuilder::build(std::optional<fs::path> root) const
{
    // Owned from here on, so that a failure half-way removes what was written.
    System system(root ? prepare_given_root(*root) : make_temporary_root());

    // write_file does not create missing parent directories, so these must exist before the
    // databases and configuration are written.
    for (const fs::path& directory :
         {system.db_path() / "sync", system.cache_dir(), system.log_file().parent_path(),
          system.gpg_dir(), system.hook_dir(), system.settings_file().parent_path()}) {
        make_directories(directory);
    }
    write_local_db(system.root(), system.local_db(), m_installed);
    bool needs_shell = has_scriptlet(m_installed);

    std::set<std::string_view> repo_names;
    for (const auto& repo : m_repos) {
        // "local" is the name libalpm reserves for the database of installed packages. The
        // insertion comes last in the condition and doubles as the test for duplicates.
        if (repo.name.empty() || repo.name == "local" || !repo_names.insert(repo.name).second) {
            fail_setup("invalid or repeated repository name '" + repo.name + "'");
        }
        if (repo.package_files) {
            write_package_repo(system, repo);
            // Scriptlets count here just for repositories with real package files, since a
            // database alone gives libalpm no script to run.
            needs_shell = needs_shell || has_scriptlet(repo.packages);
        } else {
            write_sync_db(system.sync_db_file(repo.name), repo);
        }
    }
    if (needs_shell) {
        install_shell(system.root());
    }

    // Works on a copy because the default server depends on the root of this one system and must
    // not stick to the builder. Servers given by the caller are kept.
    std::vector<RepoSpec> served = m_repos;
    for (auto& repo : served) {
        if (repo.package_files && repo.servers.empty()) {
            repo.servers.push_back("file://" + system.repo_dir(repo.name).string());
        }
    }
    write_file(system.pacman_conf(), pacman_conf_text(system, m_sig_level, m_option_lines, served));
    write_file(system.settings_file(), settings_text(system, m_settings));
    return system;
}

// Writes entries in the order given, without checking names, versions or duplicates, so a test can
// make databases that write_sync_db would refuse. The filter is a libarchive filter code and
// selects the compression.
void write_raw_sync_db(const fs::path& file, const std::vector<RawEntry>& entries, int filter)
{
    std::unique_ptr<archive, ArchiveDeleter> handle(archive_write_new());
    check_archive(handle.get(), archive_write_add_filter(handle.get(), filter), file);
    check_archive(handle.get(), archive_write_set_format_pax_restricted(handle.get()), file);
    check_archive(handle.get(), archive_write_open_filename(handle.get(), file.c_str()), file);
    for (const auto& entry : entries) {
        // The trailing slash alone makes an entry a directory, and any content it has is then
        // ignored.
        const bool directory = entry.path.ends_with('/');
        write_archive_entry(handle.get(), file, entry.path, 1700000000,
                            directory ? nullptr : &entry.content);
    }
    check_archive(handle.get(), archive_write_close(handle.get()), file);
}

void write_sync_database(const fs::path& file, const RepoSpec& repo)
{
    write_sync_db(file, repo);
}

// Tells whether the directory may be built into, emptying it first if it holds an earlier system.
// The settings file serves as the mark of such a system: without it a non-empty directory is left
// as it is and the answer is false. The directory itself stays; its children are removed.
bool clear_previous_system(const fs::path& dir)
{
    std::error_code error;
    if (!fs::exists(dir, error) || fs::is_empty(dir, error)) {
        return true;
    }
    if (!fs::exists(dir / "etc/larkspur-backend/settings.json", error)) {
        return false;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        fs::remove_all(entry.path());
    }
    return true;
}

// Returns 2 for wrong usage, 1 for a refusal or an exception, and 0 on success. The settings path
// is the sole output on standard output, so a calling script can capture it.
int write_system_main(int argc, char** argv, std::string_view program,
                      const std::function<System(const fs::path&)>& build)
{
    if (argc != 2) {
        std::cerr << "usage: " << program << " DIR\n";
        return 2;
    }
    try {
        const fs::path dir = fs::absolute(argv[1]);
        if (!clear_previous_system(dir)) {
            std::cerr << program << ": " << dir.string()
                      << " is neither empty nor a system written before; not touching it\n";
            return 1;
        }
        System system = build(dir);
        // Without this the destructor would delete the system as the function returns. If build
        // throws, this line is not reached.
        system.keep();
        std::cout << system.settings_file().string() << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << program << ": " << error.what() << "\n";
        return 1;
    }
}

// Builds a whole temporary system for its one package file, copies that file into each directory,
// which must exist, and returns the bare file name. The spec must not set another filename,
// because the copy looks for the default one. The donor and its root live until the function
// returns.
std::string copy_package_file(const PackageSpec& package, const std::vector<fs::path>& dirs)
{
    const auto donor = SystemBuilder()
                           .repo({.name = "donor", .packages = {package}, .package_files = true})
                           .build();
    const std::string file = package.name + "-" + package.version + "-" +
                             package.architecture.value_or("any") + ".pkg.tar.zst";
    for (const auto& dir : dirs)
        fs::copy_file(donor.repo_dir("donor") / file, dir / file,
                      fs::copy_options::overwrite_existing);
    return file;
}

} // namespace larkspur::fixture
