#pragma once

// The owner of one libalpm transaction, and how a failed step of it reads: the lock held by
// another run, libalpm's error and the details it lists with a failed prepare or commit.

#include "core/error.hpp"
#include "protocol/models.hpp"

#include <alpm.h>

#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The error of an operation that could not take the database lock. While another run holds it:
// names the lock file and says, as pacman does, when it may be removed (never removes it). When
// it could not be created: why ("could not lock the database: Read-only file system", "... No
// space left on device" on a file system without a free inode).
Error lock_error(alpm_handle_t* handle, std::string_view context);

// What an operation that does not take the lock checks instead: while `lock_file` exists
// (another run holds the lock), lock_error's message for it; otherwise nothing.
Result<> check_unlocked(const std::string& lock_file, std::string_view context);

// libalpm's error for the failed `call`, or lock_error when the lock was the cause.
Error transaction_failure(alpm_handle_t* handle, std::string_view context);

// What libalpm handed back with a failed prepare or commit, as text.
struct FailureDetails {
    alpm_errno_t error = ALPM_ERR_OK; // the failure's number (libalpm's next call resets it)
    std::string reason;               // alpm_strerror of the failure
    std::vector<UnresolvedDependency> unresolved; // unsatisfied dependencies
    std::vector<std::string> problems; // each entry in pacman's words, unresolved ones included
};

// Owns one initialised libalpm transaction (which holds the database lock unless its flags
// say ALPM_TRANS_FLAG_NOLOCK): released by the destructor on every path.
class Transaction {
public:
    // alpm_trans_init with `flags`; a locked database is lock_error.
    static Result<Transaction> begin(alpm_handle_t* handle, int flags);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // alpm_trans_prepare / alpm_trans_commit. On failure the error is libalpm's text with the
    // step in front; `details`, when given, receives what libalpm listed with it (freed
    // either way).
    Result<> prepare(FailureDetails* details = nullptr);
    Result<> commit(FailureDetails* details = nullptr);

    alpm_list_t* additions() const { return alpm_trans_get_add(m_handle); }
    alpm_list_t* removals() const { return alpm_trans_get_remove(m_handle); }
    bool empty() const { return additions() == nullptr && removals() == nullptr; }

private:
    explicit Transaction(alpm_handle_t* handle) : m_handle(handle) {}
    alpm_handle_t* m_handle;
};

// What pacman checks before a sync operation: each registered sync database is validated (its
// signature, where SigLevel asks for one); one that fails is an error naming it. One never
// downloaded is left out, as pacman leaves it out, and reported through the installed event
// callback as libalpm's database-missing event: libalpm raises that event only once, when the
// database is registered, before any callback of ours is installed. A database that is there
// but cannot be read is libalpm's error log line when it is loaded, and left out (as pacman).
Result<> check_sync_databases(alpm_handle_t* handle);

} // namespace larkspur
