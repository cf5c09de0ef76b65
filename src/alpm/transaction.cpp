/*
 * Carries a libalpm transaction from init through prepare and commit to release, and turns each
 * failure into an Error with text a user can act on. Transaction::begin hands the open transaction
 * to an object that releases it; prepare and commit both go through detailed_step, which saves the
 * error number and then lets take_details consume the list libalpm returned. A failed start is
 * sorted by transaction_failure: a lock problem goes to lock_error, which examines the file system
 * for the cause, and other errors go to alpm_failure. Calls must follow libalpm's order of begin,
 * prepare, commit.
 */
#include "alpm/transaction.hpp"

#include "alpm/compat.hpp"
#include "alpm/handle.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/package_text.hpp"
#include "config/pacman_conf.hpp"
#include "core/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <sys/statvfs.h>
#include <unistd.h>

namespace larkspur {

namespace {

// Shared by lock_error and check_unlocked, so that an operation which takes the lock and one which
// merely looks for it report a held lock in the same words.
Error held_lock_error(const std::string& path, std::string_view context)
{
    return Error::failure(std::string(alpm_strerror(ALPM_ERR_HANDLE_LOCK)) + ": " + path +
                          " exists; another package manager may be running. If you're sure "
                          "none is running, you can remove " +
                          path)
        .with_context(context);
}

} // namespace

// Works out the cause after the fact, from the strongest evidence to the weakest: a lock file that
// exists, a directory that refuses writing, a full file system, and last libalpm's plain text.
// Each check sees the file system as it is now, not as it was when libalpm tried.
Error lock_error(alpm_handle_t* handle, std::string_view context)
{
    const char* lock_file = alpm_option_get_lockfile(handle);
    const std::string path = lock_file != nullptr ? lock_file : "the database lock file";
    // The null test must come first, since access needs a real path. A handle without one also
    // ends here, because the placeholder text has no parent directory to examine.
    if (lock_file == nullptr || ::access(lock_file, F_OK) == 0)
        return held_lock_error(path, context);
    // No lock file: it could not be created. libalpm keeps only its own error number, so ask
    // the directory why (a read-only file system, a user who may not write there).
    const std::string directory = std::filesystem::path(path).parent_path().string();
    // The errno of this access call becomes the reason shown, for example EROFS or EACCES, so no
    // other system call may come between the two.
    if (::access(directory.c_str(), W_OK) != 0)
        return errno_error("could not lock the database", errno).with_context(context);
    // A file system without a free inode (or block) for the lock file.
    struct statvfs space {};
    // Some file systems do not count inodes and report 0 for both f_files and f_ffree; without the
    // first test they would pass for full. With f_files 0, f_ffree 0 and f_bfree 5000 the code
    // goes on, while f_files 1000 and f_ffree 0 gives ENOSPC.
    if (::statvfs(directory.c_str(), &space) == 0 &&
        ((space.f_files != 0 && space.f_ffree == 0) || space.f_bfree == 0))
        return errno_error("could not lock the database", ENOSPC).with_context(context);
    // Released by its holder between libalpm's attempt and this look.
    return Error::failure(std::string(alpm_strerror(ALPM_ERR_HANDLE_LOCK)) + ": " + path)
        .with_context(context);
}

// The answer describes the moment of the call and reserves nothing.
Result<> check_unlocked(const std::string& lock_file, std::string_view context)
{
    if (::access(lock_file.c_str(), F_OK) != 0)
        return {};
    return std::unexpected(held_lock_error(lock_file, context));
}

Error transaction_failure(alpm_handle_t* handle, std::string_view context)
{
    if (alpm_errno(handle) == ALPM_ERR_HANDLE_LOCK)
        return lock_error(handle, context);
    return alpm_failure(handle, context);
}

namespace {

// The causing package selects the wording: null means that nothing satisfies the target's own
// dependency, a name found in `additions` is being installed, and a name not found there is being
// removed. `additions` must therefore be the add list of the same transaction.
std::string broken_dependency_text(const alpm_depmissing_t& missing, alpm_list_t* additions)
{
    const std::string dependency = dependency_text(missing.depend);
    const std::string target = missing.target != nullptr ? missing.target : "";
    if (missing.causingpkg == nullptr)
        return unsatisfied_dependency_text(dependency, target);
    if (alpm_pkg_t* package = alpm_pkg_find(additions, missing.causingpkg))
        return "installing " + std::string(missing.causingpkg) + " (" +
               alpm_pkg_get_version(package) + ") breaks dependency '" + dependency +
               "' required by " + target;
    return "removing " + std::string(missing.causingpkg) + " breaks dependency '" + dependency +
           "' required by " + target;
}

// The meaning of ctarget follows from the type: for ALPM_FILECONFLICT_TARGET it is the second
// package of the transaction, otherwise the installed owner of the file, empty when no package
// owns it.
std::string file_conflict_text(const alpm_fileconflict_t& conflict)
{
    const std::string file = conflict.file != nullptr ? conflict.file : "";
    const std::string target = conflict.target != nullptr ? conflict.target : "";
    const std::string other = conflict.ctarget != nullptr ? conflict.ctarget : "";
    if (conflict.type == ALPM_FILECONFLICT_TARGET)
        return file + " exists in both '" + target + "' and '" + other + "'";
    if (!other.empty())
        return target + ": " + file + " exists in filesystem (owned by " + other + ")";
    return target + ": " + file + " exists in filesystem";
}

// Turns the list libalpm hands back with a failed prepare or commit into text and frees it;
// what the entries are depends on the error number.
void take_details(alpm_handle_t* handle, alpm_errno_t error, alpm_list_t* data,
                  FailureDetails* details)
{
    // Borrowed from the handle and not freed here, unlike `data`.
    alpm_list_t* additions = alpm_trans_get_add(handle);
    for (alpm_list_t* item = data; item != nullptr; item = item->next) {
        // The number decides the cast, so each case must pair an error with the entry type libalpm
        // uses for it; a wrong pairing would read and free the wrong struct.
        switch (error) {
        case ALPM_ERR_UNSATISFIED_DEPS: {
            auto* missing = static_cast<alpm_depmissing_t*>(item->data);
            // The text is copied out before the entry is freed, and the free happens whether or
            // not the caller wants details.
            if (details != nullptr) {
                details->unresolved.push_back({missing->target != nullptr ? missing->target : "",
                                               dependency_text(missing->depend)});
                details->problems.push_back(broken_dependency_text(*missing, additions));
            }
            alpm_depmissing_free(missing);
            break;
        }
        case ALPM_ERR_CONFLICTING_DEPS: {
            auto* conflict = static_cast<alpm_conflict_t*>(item->data);
            if (details != nullptr)
                details->problems.push_back(alpm_compat::conflict_package1(conflict) + " and " +
                                            alpm_compat::conflict_package2(conflict) +
                                            " are in conflict");
            alpm_conflict_free(conflict);
            break;
        }
        case ALPM_ERR_FILE_CONFLICTS: {
            auto* conflict = static_cast<alpm_fileconflict_t*>(item->data);
            if (details != nullptr)
                details->problems.push_back(file_conflict_text(*conflict));
            alpm_fileconflict_free(conflict);
            break;
        }
        case ALPM_ERR_PKG_INVALID_ARCH:
        case ALPM_ERR_PKG_INVALID:
        case ALPM_ERR_PKG_INVALID_CHECKSUM:
        case ALPM_ERR_PKG_INVALID_SIG: {
            // These errors list plain C strings from malloc, hence std::free instead of a libalpm
            // function.
            auto* name = static_cast<char*>(item->data);
            if (details != nullptr && name != nullptr)
                details->problems.push_back(std::string(name) +
                                            (error == ALPM_ERR_PKG_INVALID_ARCH
                                                 ? " does not have a valid architecture"
                                                 : " is invalid or corrupted"));
            std::free(name);
            break;
        }
        default: break;
        }
    }
    // Releases the list nodes but not what they point to, which is why the cases above free their
    // entries themselves.
    alpm_list_free(data);
}

// Runs one libalpm step that can hand back a list of details with its failure.
template <class Step>
Result<> detailed_step(alpm_handle_t* handle, std::string_view context, FailureDetails* details,
                       Step step)
{
    alpm_list_t* data = nullptr;
    if (step(&data) == 0) {
        // Not expected on success, but never left behind.
        take_details(handle, ALPM_ERR_OK, data, nullptr);
        return {};
    }
    // Saved before anything else touches the handle: take_details calls libalpm again, which can
    // reset the number.
    const alpm_errno_t error = alpm_errno(handle);
    if (details != nullptr) {
        details->error = error;
        details->reason = alpm_strerror(error);
    }
    take_details(handle, error, data, details);
    return std::unexpected(Error::failure(alpm_strerror(error)).with_context(context));
}

} // namespace

// The object is built after alpm_trans_init has succeeded, so its destructor cannot release a
// transaction that was not started.
Result<Transaction> Transaction::begin(alpm_handle_t* handle, int flags)
{
    if (alpm_trans_init(handle, flags) != 0)
        return std::unexpected(transaction_failure(handle, "starting the transaction"));
    return Transaction(handle);
}

// Leaves the source with a null handle, so that the release runs once, in the new owner.
Transaction::Transaction(Transaction&& other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr))
{
}

Transaction::~Transaction()
{
    // Releasing also removes the lock file that alpm_trans_init created.
    if (m_handle != nullptr)
        alpm_trans_release(m_handle);
}

Result<> Transaction::prepare(FailureDetails* details)
{
    return detailed_step(m_handle, "preparing the transaction", details,
                         [&](alpm_list_t** data) { return alpm_trans_prepare(m_handle, data); });
}

Result<> Transaction::commit(FailureDetails* details)
{
    // Has to exist before the commit starts and live until the function returns, since
    // transaction_done is asked further down.
    const Committing committing(m_handle);
    auto committed =
        detailed_step(m_handle, "committing the transaction", details,
                      [&](alpm_list_t** data) { return alpm_trans_commit(m_handle, data); });
    // An interrupted commit stops between two packages and still returns success. A signal
    // after libalpm reported the transaction done stopped nothing: it succeeded.
    if (auto interrupted = SignalGuard::check(); !interrupted && !Committing::transaction_done())
        return std::unexpected(
            std::move(interrupted.error()).with_context("committing the transaction"));
    // Returns libalpm's own success or failure. An interruption noticed before the transaction was
    // done has already taken precedence over either.
    return committed;
}

Result<> check_sync_databases(alpm_handle_t* handle)
{
    for (alpm_list_t* item = alpm_get_syncdbs(handle); item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        const char* name = alpm_db_get_name(db);
        // The first invalid database ends the check, whereas a missing one merely raises an event
        // and the loop goes on.
        if (alpm_db_get_valid(db) != 0)
            return std::unexpected(
                alpm_failure(handle, "sync database '" + std::string(name) + "' is not valid"));
        const std::string file = sync_database_file(alpm_option_get_dbpath(handle), name);
        if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
            if (alpm_cb_event event_callback = alpm_option_get_eventcb(handle)) {
                // The event lives on the stack and is valid during the callback alone. The cast
                // works because alpm_event_t is a union whose members begin with the type, which
                // tells the callback what it was given.
                alpm_event_database_missing_t missing{.type = ALPM_EVENT_DATABASE_MISSING,
                                                      .dbname = name};
                event_callback(alpm_option_get_eventcb_ctx(handle),
                               reinterpret_cast<alpm_event_t*>(&missing));
            }
        }
    }
    return {};
}

} // namespace larkspur
