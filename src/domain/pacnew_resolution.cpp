/*
 * Takes one listed .pacnew or .pacsave file from lookup to diff, plan and change.
 * find_listed_pacnew turns a path into the PacnewTarget that diff_pacnew and
 * plan_pacnew_resolution take, and the planned response in turn carries the paths and the action
 * word that apply_pacnew_resolution works from. The diff and the plan leave the configuration
 * files untouched; only the last step changes them. It does not look at the `plan` digest, so a
 * caller that wants a confirmed plan to hold compares it before the call. Failures come back as
 * Result errors that name the file and the step.
 */
#include "domain/pacnew_resolution.hpp"

#include "core/child_process.hpp"
#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "core/private_dir.hpp"
#include "domain/pacnew.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <utility>

namespace larkspur {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// GNU diffutils' diff, where Arch Linux installs it: never looked up on PATH.
const fs::path k_diff_program = "/usr/bin/diff";

// A configuration file is read whole to digest it; none comes near this.
constexpr std::size_t k_max_digested_bytes = std::size_t{64} * 1024 * 1024;

std::string quoted_path(const std::string& path)
{
    return "'" + path + "'";
}

// What lies at `path`, not following a symbolic link: nothing, a regular file, or an error
// for anything else.
Result<std::optional<struct stat>> regular_or_absent(const std::string& path)
{
    // lstat reports a symbolic link as the link itself, so a link fails the S_ISREG test below
    // even when it leads to a regular file.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // Only ENOENT counts as absent. Other failures, such as a directory that may not be
        // searched, stay errors, so that a file which cannot be examined is not planned as
        // missing.
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(errno_error("examining " + quoted_path(path), errno));
    }
    if (!S_ISREG(status.st_mode))
        return fail(quoted_path(path) + " is not a regular file");
    return status;
}

// The contents of the regular file `path` (nullopt when there is none), at most `limit` bytes.
Result<std::optional<std::string>> contents_of(const std::string& path, std::size_t limit)
{
    // The type is checked by name before the file is opened for reading. A file that disappears
    // between the two steps is an error of the read, not nullopt.
    auto status = regular_or_absent(path);
    if (!status)
        return std::unexpected(std::move(status.error()));
    if (!*status)
        return std::nullopt;
    auto text = read_file(path, limit);
    if (!text) {
        // Two callers share this function with different limits. The message states 1 MiB in
        // words, so it belongs to k_max_compared_bytes (1024 * 1024) and has to change with it;
        // the digest limit gets the plain errno text.
        if (text.error() == EFBIG && limit == k_max_compared_bytes)
            return fail(quoted_path(path) + " is over 1 MiB, too large to compare");
        return std::unexpected(errno_error("reading " + quoted_path(path), text.error()));
    }
    return std::move(*text);
}

// Runs the child coroutine to its end on an event loop of its own, so the caller simply blocks. An
// exit status other than 0 is no error here: diff_pacnew judges it.
Result<ChildExit> run_diff(const std::vector<std::string>& args)
{
    asio::io_context runtime;
    // run_child keeps a reference to the executor while it runs.
    const asio::any_io_executor executor = runtime.get_executor();
    // LC_ALL=C keeps diff's messages untranslated, since diff_pacnew puts the first line of them
    // in its error.
    const ChildCommand command{
        .program = k_diff_program, .args = args, .environment = {"LC_ALL=C", "PATH=/usr/bin"}};
    // Both inputs are at most k_max_compared_bytes, which bounds what diff can print; standard
    // error has its own, smaller limit.
    const ChildOptions options{.limit = std::chrono::seconds(60),
                               .keep_out = std::string::npos,
                               .keep_err = std::size_t{16} * 1024};
    std::optional<ChildResult> outcome;
    // The completion handler captures these two by reference. That holds because run() below
    // returns only after the handler has run, with both still in scope.
    std::exception_ptr failure;
    asio::co_spawn(runtime, run_child(executor, command, options),
                   [&](const std::exception_ptr& error, ChildResult result) {
                       if (error)
                           failure = error;
                       else
                           outcome = std::move(result);
                   });
    runtime.run();
    if (failure)
        std::rethrow_exception(failure);
    // `outcome` is an optional around a Result, hence the double dereference at the end. Without a
    // `failure` the handler has filled it, so the first dereference has a value.
    if (!*outcome) {
        if (std::holds_alternative<child_failure::TimedOut>(outcome->error()))
            return fail("diff did not finish within 60 seconds");
        if (const auto* start = std::get_if<child_failure::StartFailed>(&outcome->error()))
            return fail("cannot run '" + k_diff_program.string() + "': " + start->error.message());
        return fail("cannot run '" + k_diff_program.string() + "'");
    }
    return std::move(**outcome);
}

} // namespace

// The word goes into the response and the plan digest, and apply_pacnew_resolution compares it
// with "replace", so changing a word here affects both. PacnewAction::remove is spelled "delete".
std::string_view action_word(PacnewAction action)
{
    switch (action) {
    case PacnewAction::keep: return "keep";
    case PacnewAction::replace: return "replace";
    case PacnewAction::remove: return "delete";
    }
    // Reached only by a value outside the three enumerators.
    return "keep";
}

// The path is compared as a plain string with the listed ones, without normalising:
// "/etc//a.pacnew" does not match "/etc/a.pacnew". Diffs and plans thus start from a path that the
// listing itself produced.
Result<PacnewTarget> find_listed_pacnew(const AlpmHandle& handle, const std::string& path)
{
    const auto listed = list_pacnew_files(handle);
    if (!listed)
        return std::unexpected(listed.error());
    const auto found = std::ranges::find(listed->files, path, &PacnewFile::path);
    if (found == listed->files.end())
        return fail(quoted_path(path) + " is no .pacnew or .pacsave file that list-pacnew lists");
    // The kind is the suffix without its dot. For "/etc/pacman.conf.pacnew" the suffix ".pacnew"
    // has 7 characters, so the first 16 of 23 remain: "/etc/pacman.conf".
    const std::string suffix = "." + found->kind;
    return PacnewTarget{.path = found->path,
                        .kind = found->kind,
                        .other = found->path.substr(0, found->path.size() - suffix.size())};
}

Result<PacnewDiffResponse> diff_pacnew(const PacnewTarget& target)
{
    auto theirs = contents_of(target.path, k_max_compared_bytes);
    if (!theirs)
        return std::unexpected(std::move(theirs.error()));
    // Only the file beside it may be missing. Without the .pacnew or .pacsave there is nothing to
    // compare, although it was there when it was listed.
    if (!*theirs)
        return fail(quoted_path(target.path) + " is gone");
    auto ours = contents_of(target.other, k_max_compared_bytes);
    if (!ours)
        return std::unexpected(std::move(ours.error()));
    // This test has to come before diff runs, because -a makes diff print anything as text. A
    // missing file stands as an empty string and passes.
    for (const auto& [path, text] :
         {std::pair(target.other, ours->value_or("")), std::pair(target.path, **theirs)})
        if (text.find('\0') != std::string::npos)
            return fail(quoted_path(path) + " is a binary file (it holds a NUL byte), not text");

    // diff reads private copies of what was checked, never the files themselves, which could
    // have become a FIFO or grown meanwhile.
    auto dir = PrivateDirectory::create("diff");
    if (!dir)
        return std::unexpected(std::move(dir.error()));
    // The existing file is "from" and the .pacnew or .pacsave is "to", so "+" lines are what the
    // latter would bring in.
    const fs::path from = dir->path() / "from";
    const fs::path to = dir->path() / "to";
    for (const auto& [file, text] :
         {std::pair(from, ours->value_or("")), std::pair(to, **theirs)}) {
        // O_EXCL refuses a name that is already there, and mode 0600 keeps the copy to its owner,
        // as the configuration file itself may not be readable by everyone.
        FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.is_open())
            return std::unexpected(errno_error("writing " + quoted_path(file.string()), errno));
        if (auto written = write_all(out.get(), text, "writing " + quoted_path(file.string()));
            !written)
            return std::unexpected(std::move(written.error()));
    }
    // The labels put the real paths in the header in place of the temporary names and their times.
    // Without -a, diff may only report that binary files differ.
    auto ran = run_diff({"-u", "-a", "--label", *ours ? target.other : "/dev/null", "--label",
                         target.path, "--", from.string(), to.string()});
    if (!ran)
        return std::unexpected(std::move(ran.error()));
    // 0: the same, 1: they differ; anything else is trouble.
    if (ran->status != 0 && ran->status != 1)
        return fail("diff exited with status " + std::to_string(ran->status) + ": " +
                    std::string(ran->err.substr(0, ran->err.find('\n'))));
    return PacnewDiffResponse{
        .path = target.path, .other = target.other, .diff = std::move(ran->out)};
}

namespace {

// "PATH\tSHA256\n", or "PATH\t-\n" for a file that is not there, for the plan.
Result<std::string> plan_line(const std::string& path)
{
    auto text = contents_of(path, k_max_digested_bytes);
    if (!text)
        return std::unexpected(std::move(text.error()));
    // "-" is no digest, so a missing file and an empty one give different plans.
    if (!*text)
        return path + "\t-\n";
    auto digest = sha256_text(**text);
    if (!digest)
        return std::unexpected(std::move(digest.error()).with_context("computing the plan"));
    return path + "\t" + *digest + "\n";
}

} // namespace

// The digested text is the action word, then one line each for the target, the file beside it and,
// when replacing, FILE.bak. The order is part of the digest: swapping two lines changes the plan
// for the same files.
Result<PacnewResolutionResponse> plan_pacnew_resolution(const PacnewTarget& target,
                                                        PacnewAction action)
{
    PacnewResolutionResponse response{.path = target.path,
                                      .kind = target.kind,
                                      .action = std::string(action_word(action)),
                                      .other = target.other};
    const std::string backup = target.other + ".bak";
    // The file beside the target is digested even when it will stay as it is, so an edit to it
    // after the plan was shown also changes the plan.
    std::vector<std::string> involved = {target.path, target.other};
    if (action == PacnewAction::replace)
        involved.push_back(backup);
    std::string plan_text = response.action + "\n";
    for (const auto& path : involved) {
        auto line = plan_line(path);
        if (!line)
            return std::unexpected(std::move(line.error()));
        plan_text += *line;
    }
    // plan_line accepts a missing file, so the target's presence needs this check of its own.
    auto theirs = regular_or_absent(target.path);
    if (!theirs)
        return std::unexpected(std::move(theirs.error()));
    if (!*theirs)
        return fail(quoted_path(target.path) + " is gone");
    if (action == PacnewAction::replace) {
        auto ours = regular_or_absent(target.other);
        auto old_backup = regular_or_absent(backup);
        if (!ours)
            return std::unexpected(std::move(ours.error()));
        if (!old_backup)
            return std::unexpected(std::move(old_backup.error()));
        // With FILE present and no FILE.bak, the changes read: FILE.bak created, FILE replaced,
        // target removed. With FILE missing there is nothing to back up, so an existing FILE.bak
        // stays and is not listed as a change.
        if (*ours) {
            response.changes.push_back({backup, *old_backup ? "replaced" : "created"});
            response.changes.push_back({target.other, "replaced"});
        } else {
            response.changes.push_back({target.other, "created"});
        }
    }
    // The target's name goes with each action: by unlink, or by the rename when replacing.
    response.changes.push_back({target.path, "removed"});
    auto plan = sha256_text(plan_text);
    if (!plan)
        return std::unexpected(std::move(plan.error()).with_context("computing the plan"));
    response.plan = std::move(*plan);
    return response;
}

namespace {

// Changed names live in the directory, so it is the directory that is flushed to make a link,
// rename or unlink last through a crash.
Result<> sync_directory(const fs::path& directory)
{
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open() || ::fsync(dir.get()) != 0)
        return std::unexpected(errno_error("flushing " + quoted_path(directory.string()), errno));
    return {};
}

// Makes `to` a second name of the file `from`, replacing what `to` was: a link under a free
// temporary name beside it, renamed over it.
Result<> link_over(const std::string& from, const std::string& to)
{
    // link never replaces an existing name, so this succeeds just when `to` is free. Otherwise the
    // rename below swaps the name in one step, where removing `to` first would leave a moment
    // without any backup.
    if (::link(from.c_str(), to.c_str()) == 0)
        return {};
    if (errno != EEXIST)
        return std::unexpected(
            errno_error("linking " + quoted_path(from) + " as " + quoted_path(to), errno));
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The suffix is between 0 and 999999. A name already taken only costs one of the 100
        // attempts.
        const std::string temporary = to + ".larkspur-" + std::to_string(random() % 1000000);
        if (::link(from.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(errno_error(
                "linking " + quoted_path(from) + " as " + quoted_path(temporary), errno));
        }
        if (::rename(temporary.c_str(), to.c_str()) != 0) {
            // Saved first, because unlink may overwrite errno.
            const int error = errno;
            ::unlink(temporary.c_str());
            return std::unexpected(errno_error(
                "renaming " + quoted_path(temporary) + " to " + quoted_path(to), error));
        }
        // Renaming a name onto another name of the same file leaves both: `to` already was one.
        ::unlink(temporary.c_str());
        return {};
    }
    return fail("linking " + quoted_path(from) + " as " + quoted_path(to) +
                ": no free temporary name");
}

// Gives the regular file `path` the owner and permission bits of `model`.
Result<> take_owner_and_mode(const std::string& path, const struct stat& model)
{
    // The checks and changes below go through this descriptor, so they meet one and the same file
    // even if the name is given to another. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK
    // keeps the open from waiting on a FIFO.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.is_open())
        return std::unexpected(errno_error("opening " + quoted_path(path), errno));
    if (const int refused = regular_file_check(file.get()); refused != 0)
        return std::unexpected(errno_error("opening " + quoted_path(path), refused));
    // The owner comes before the mode, since changing the owner may clear the setuid and setgid
    // bits that fchmod then sets.
    if (::fchown(file.get(), model.st_uid, model.st_gid) != 0)
        return std::unexpected(errno_error("setting the owner of " + quoted_path(path), errno));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    if (::fchmod(file.get(), model.st_mode & 07777) != 0)
        return std::unexpected(errno_error("setting the mode of " + quoted_path(path), errno));
    return {};
}

Result<> remove_file(const std::string& path)
{
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(errno_error("removing " + quoted_path(path), errno));
    return {};
}

} // namespace

Result<> apply_pacnew_resolution(const PacnewResolutionResponse& resolution,
                                 const std::function<void(const std::string&)>& changed)
{
    const fs::path directory = fs::path(resolution.path).parent_path();
    // "keep" and "delete" do the same here: the target goes and the file beside it is not touched.
    if (resolution.action != "replace") {
        if (auto removed = remove_file(resolution.path); !removed)
            return removed;
        // Reported before the flush, so the caller learns of the change even if the flush fails.
        changed("removed " + resolution.path);
        return sync_directory(directory);
    }
    // Examined anew, as the response holds no owner or mode. These values are what the new file
    // receives.
    auto ours = regular_or_absent(resolution.other);
    if (!ours)
        return std::unexpected(std::move(ours.error()));
    const std::string backup = resolution.other + ".bak";
    if (*ours) {
        // From here until the rename, FILE and FILE.bak name the same file. A failure in between
        // leaves FILE with its old contents.
        if (auto linked = link_over(resolution.other, backup); !linked)
            return linked;
        changed("kept the old " + resolution.other + " as " + backup);
        // Done before the rename, so that the new file never stands under its final name with
        // another owner or mode. When there is no old file, the new one keeps its own.
        if (auto taken = take_owner_and_mode(resolution.path, **ours); !taken)
            return taken;
    }
    // rename replaces the name in one step, and FILE.bak still holds the old file. All the names
    // lie in one directory, so a single flush covers them.
    if (::rename(resolution.path.c_str(), resolution.other.c_str()) != 0)
        return std::unexpected(errno_error("renaming " + quoted_path(resolution.path) + " to " +
                                               quoted_path(resolution.other),
                                           errno));
    changed((*ours ? "replaced " : "created ") + resolution.other + " from " + resolution.path);
    return sync_directory(directory);
}

} // namespace larkspur
