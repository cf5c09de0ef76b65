#include "alpm/transaction.hpp"

#include "alpm/compat.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <pthread.h>
#include <unistd.h>

namespace larkspur {

std::string_view log_level_word(alpm_loglevel_t level)
{
    switch (static_cast<int>(level)) {
    case ALPM_LOG_ERROR: return "error";
    case ALPM_LOG_WARNING: return "warning";
    case ALPM_LOG_DEBUG: return "debug";
    case ALPM_LOG_FUNCTION: return "function";
    default: return "info";
    }
}

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string format_message(const char* format, va_list args)
{
    if (format == nullptr)
        return {};
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return {};
    if (static_cast<std::size_t>(length) < sizeof small)
        return std::string(small, static_cast<std::size_t>(length));
    std::string message(static_cast<std::size_t>(length) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(message.data(), message.size(), format, copy);
    va_end(copy);
    message.resize(static_cast<std::size_t>(length));
    return message;
}

std::string name_of(alpm_pkg_t* package)
{
    const char* name = package != nullptr ? alpm_pkg_get_name(package) : nullptr;
    return name != nullptr ? name : "";
}

std::vector<std::string> names_of(alpm_list_t* packages)
{
    std::vector<std::string> names;
    for (alpm_list_t* item = packages; item != nullptr; item = item->next)
        names.push_back(name_of(static_cast<alpm_pkg_t*>(item->data)));
    return names;
}

std::string dependency_text(alpm_depend_t* dependency)
{
    if (dependency == nullptr)
        return {};
    std::unique_ptr<char, decltype(&std::free)> text(alpm_dep_compute_string(dependency),
                                                     &std::free);
    return text ? std::string(text.get()) : std::string();
}

} // namespace

events::Log log_event(alpm_loglevel_t level, const char* format, va_list args)
{
    const std::string message = format_message(format, args);
    return {.level = std::string(log_level_word(level)), .message = std::string(trimmed(message))};
}

events::Download download_event(const char* filename, alpm_download_event_type_t type,
                                const void* data)
{
    events::Download line{.filename = filename != nullptr ? filename : ""};
    switch (type) {
    case ALPM_DOWNLOAD_INIT: line.event = "init"; break;
    case ALPM_DOWNLOAD_PROGRESS: {
        line.event = "progress";
        if (const auto* progress = static_cast<const alpm_download_event_progress_t*>(data)) {
            line.downloaded.emplace(progress->downloaded);
            line.total.emplace(progress->total);
        }
        break;
    }
    case ALPM_DOWNLOAD_RETRY: line.event = "retry"; break;
    case ALPM_DOWNLOAD_COMPLETED: {
        line.event = "completed";
        if (const auto* completed = static_cast<const alpm_download_event_completed_t*>(data))
            line.total.emplace(completed->total);
        break;
    }
    default: line.event = "other"; break;
    }
    return line;
}

std::string_view progress_to_string(alpm_progress_t kind)
{
    switch (kind) {
    case ALPM_PROGRESS_ADD_START: return "add";
    case ALPM_PROGRESS_UPGRADE_START: return "upgrade";
    case ALPM_PROGRESS_DOWNGRADE_START: return "downgrade";
    case ALPM_PROGRESS_REINSTALL_START: return "reinstall";
    case ALPM_PROGRESS_REMOVE_START: return "remove";
    case ALPM_PROGRESS_CONFLICTS_START: return "conflicts";
    case ALPM_PROGRESS_DISKSPACE_START: return "disk_space";
    case ALPM_PROGRESS_INTEGRITY_START: return "integrity";
    case ALPM_PROGRESS_LOAD_START: return "load";
    case ALPM_PROGRESS_KEYRING_START: return "keyring";
    }
    return "unknown";
}

events::Progress progress_event(alpm_progress_t kind, const char* package, int percent,
                                std::size_t howmany, std::size_t current)
{
    return {.operation = std::string(progress_to_string(kind)),
            .package = package != nullptr ? package : "",
            .percent = percent,
            .current = current,
            .total = howmany};
}

namespace {

events::Event package_operation_line(const alpm_event_package_operation_t& operation)
{
    switch (operation.operation) {
    case ALPM_PACKAGE_INSTALL: return {"install", name_of(operation.newpkg)};
    case ALPM_PACKAGE_UPGRADE: return {"upgrade", name_of(operation.oldpkg)};
    case ALPM_PACKAGE_REINSTALL: return {"reinstall", name_of(operation.oldpkg)};
    case ALPM_PACKAGE_DOWNGRADE: return {"downgrade", name_of(operation.oldpkg)};
    case ALPM_PACKAGE_REMOVE: return {"remove", name_of(operation.oldpkg)};
    }
    return {"other", std::nullopt};
}

std::optional<std::string> optional_text(const char* text)
{
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

} // namespace

namespace {

// libalpm hands over the member struct of the event's type, often smaller and less aligned than
// the union itself: the type is read by its bytes, then only that member.
std::underlying_type_t<alpm_event_type_t> type_of(const alpm_event_t* event)
{
    std::underlying_type_t<alpm_event_type_t> type{};
    std::memcpy(&type, event, sizeof type);
    return type;
}

} // namespace

events::Event event_line(const alpm_event_t* event)
{
    const void* data = event;
    switch (type_of(event)) {
    case ALPM_EVENT_TRANSACTION_START: return {"transaction_start", std::nullopt};
    case ALPM_EVENT_TRANSACTION_DONE: return {"transaction_done", std::nullopt};
    case ALPM_EVENT_PACKAGE_OPERATION_START:
    case ALPM_EVENT_PACKAGE_OPERATION_DONE:
        return package_operation_line(*static_cast<const alpm_event_package_operation_t*>(data));
    case ALPM_EVENT_SCRIPTLET_INFO:
        return {"scriptlet",
                optional_text(static_cast<const alpm_event_scriptlet_info_t*>(data)->line)};
    case ALPM_EVENT_DB_RETRIEVE_START: return {"retrieve_start", std::nullopt};
    case ALPM_EVENT_DB_RETRIEVE_DONE: return {"retrieve_done", std::nullopt};
    case ALPM_EVENT_DB_RETRIEVE_FAILED: return {"retrieve_failed", std::nullopt};
    case ALPM_EVENT_DATABASE_MISSING:
        return {"db_missing",
                optional_text(static_cast<const alpm_event_database_missing_t*>(data)->dbname)};
    case ALPM_EVENT_HOOK_START: return {"hook_start", std::nullopt};
    case ALPM_EVENT_HOOK_DONE: return {"hook_done", std::nullopt};
    case ALPM_EVENT_HOOK_RUN_START:
        return {"hook_run_start",
                optional_text(static_cast<const alpm_event_hook_run_t*>(data)->name)};
    case ALPM_EVENT_HOOK_RUN_DONE:
        return {"hook_run_done",
                optional_text(static_cast<const alpm_event_hook_run_t*>(data)->name)};
    default: return {"other", std::nullopt};
    }
}

void answer_question(alpm_question_t& question)
{
    switch (question.type) {
    case ALPM_QUESTION_INSTALL_IGNOREPKG: question.install_ignorepkg.install = 0; break;
    case ALPM_QUESTION_REPLACE_PKG: question.replace.replace = 1; break;
    case ALPM_QUESTION_CONFLICT_PKG: question.conflict.remove = 1; break;
    case ALPM_QUESTION_CORRUPTED_PKG: question.corrupted.remove = 0; break;
    case ALPM_QUESTION_REMOVE_PKGS: question.remove_pkgs.skip = 1; break;
    case ALPM_QUESTION_SELECT_PROVIDER: question.select_provider.use_index = 0; break;
    case ALPM_QUESTION_IMPORT_KEY: question.import_key.import = 1; break;
    }
}

void record_question(PreflightResponse& record, alpm_question_t& question)
{
    switch (question.type) {
    case ALPM_QUESTION_CONFLICT_PKG:
        if (const alpm_conflict_t* conflict = question.conflict.conflict)
            record.conflicts.push_back({alpm_compat::conflict_package1(conflict),
                                        alpm_compat::conflict_package2(conflict)});
        break;
    case ALPM_QUESTION_REPLACE_PKG:
        record.replacements.push_back(
            {name_of(question.replace.oldpkg), name_of(question.replace.newpkg)});
        break;
    case ALPM_QUESTION_SELECT_PROVIDER:
        record.providers.push_back({dependency_text(question.select_provider.depend),
                                    names_of(question.select_provider.providers)});
        break;
    case ALPM_QUESTION_IMPORT_KEY: {
        auto key = alpm_compat::import_key_of(&question.import_key);
        record.keys.push_back({std::move(key.fingerprint), std::move(key.uid)});
        break;
    }
    case ALPM_QUESTION_REMOVE_PKGS:
        for (auto& name : names_of(question.remove_pkgs.packages))
            record.skipped.push_back(std::move(name));
        break;
    default: break;
    }
    answer_question(question);
}

namespace {

// libalpm 16 frees its handle in the child it forks for a scriptlet, just before exec, and logs
// while doing so: in that child the log callback would write into the pipe libalpm reads the
// scriptlet's output from, and the lines would come back as scriptlet output. They are not the
// scriptlet's, and not ours to stream. A fork handler marks the child (getpid on every line
// would cost a system call each).
bool g_in_forked_child = false;

void mark_forked_child()
{
    g_in_forked_child = true;
}

void on_log(void* /*context*/, alpm_loglevel_t level, const char* format, va_list args)
{
    if (g_in_forked_child)
        return;
    emit_event(log_event(level, format, args));
}

void on_download(void* /*context*/, const char* filename, alpm_download_event_type_t type,
                 void* data)
{
    emit_event(download_event(filename, type, data));
}

void on_progress(void* /*context*/, alpm_progress_t kind, const char* package, int percent,
                 std::size_t howmany, std::size_t current)
{
    emit_event(progress_event(kind, package, percent, howmany, current));
}

void note_transaction_event(const alpm_event_t* event);

void on_event(void* /*context*/, alpm_event_t* event)
{
    if (event == nullptr)
        return;
    emit_event(event_line(event));
    note_transaction_event(event);
}

void on_question(void* /*context*/, alpm_question_t* question)
{
    if (question != nullptr)
        answer_question(*question);
}

void on_recorded_question(void* context, alpm_question_t* question)
{
    if (question != nullptr)
        record_question(*static_cast<PreflightResponse*>(context), *question);
}

// The answers of a plan whose unresolvable targets are refused. Refused, they are not skipped,
// so a preflight does not list them as such: the failed preparation names them instead.
void on_question_refusing_unresolvable(void* /*context*/, alpm_question_t* question)
{
    if (question == nullptr)
        return;
    answer_question(*question);
    if (question->type == ALPM_QUESTION_REMOVE_PKGS)
        question->remove_pkgs.skip = 0;
}

void on_recorded_question_refusing_unresolvable(void* context, alpm_question_t* question)
{
    if (question != nullptr && question->type == ALPM_QUESTION_REMOVE_PKGS)
        question->remove_pkgs.skip = 0;
    else
        on_recorded_question(context, question);
}

void set_callbacks(alpm_handle_t* handle, alpm_cb_log log, alpm_cb_download download,
                   alpm_cb_progress progress, alpm_cb_event event, alpm_cb_question question,
                   void* question_context = nullptr)
{
    static const int registered = ::pthread_atfork(nullptr, nullptr, mark_forked_child);
    (void)registered;
    alpm_option_set_logcb(handle, log, nullptr);
    alpm_option_set_dlcb(handle, download, nullptr);
    alpm_option_set_progresscb(handle, progress, nullptr);
    alpm_option_set_eventcb(handle, event, nullptr);
    alpm_option_set_questioncb(handle, question, question_context);
    // libalpm's own downloader fetches everything.
    alpm_option_set_fetchcb(handle, nullptr, nullptr);
}

} // namespace

void install_refresh_callbacks(alpm_handle_t* handle)
{
    set_callbacks(handle, on_log, on_download, nullptr, nullptr, nullptr);
}

void install_transaction_callbacks(alpm_handle_t* handle)
{
    set_callbacks(handle, on_log, on_download, on_progress, on_event, on_question);
}

void note_download_method(const AlpmHandle& handle)
{
    if (!handle.config().xfer_command)
        return;
    emit_event(events::Log{
        .level = "warning",
        .message = "pacman.conf sets XferCommand (" + *handle.config().xfer_command +
                   "); larkspur-backend ignores it and downloads with libalpm's own downloader"});
}

// --- Signals ---

namespace {

constexpr int k_guarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t g_received_signal = 0;
int g_guard_depth = 0;
// The handle whose transaction is committing: the only state in which alpm_trans_interrupt is
// accepted. Any other call would only overwrite the handle's error number.
std::atomic<alpm_handle_t*> g_committing{nullptr};
static_assert(std::atomic<alpm_handle_t*>::is_always_lock_free);

extern "C" void on_interrupt_signal(int signal_number)
{
    if (g_received_signal == 0)
        g_received_signal = signal_number;
    if (alpm_handle_t* handle = g_committing.load())
        alpm_trans_interrupt(handle);
}

std::string_view signal_name(int signal_number)
{
    switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// Whether libalpm reported the committing transaction done: every package is then in place,
// and only the post-transaction hooks may still run.
std::atomic<bool> g_transaction_done{false};

// Marks the handle as committing for the signal handler while alive.
class Committing {
public:
    explicit Committing(alpm_handle_t* handle)
    {
        g_transaction_done.store(false);
        g_committing.store(handle);
    }
    Committing(const Committing&) = delete;
    Committing& operator=(const Committing&) = delete;
    ~Committing() { g_committing.store(nullptr); }
};

// libalpm accepts an interruption only once the commit has reached its packages; a signal that
// came earlier (while downloading, checking, or running the pre-transaction hooks) is passed on
// at the transaction's start, so that not one package is touched.
void note_transaction_event(const alpm_event_t* event)
{
    const auto type = type_of(event);
    if (type == ALPM_EVENT_TRANSACTION_START && g_received_signal != 0) {
        if (alpm_handle_t* handle = g_committing.load())
            alpm_trans_interrupt(handle);
    } else if (type == ALPM_EVENT_TRANSACTION_DONE) {
        g_transaction_done.store(true);
    }
}

} // namespace

SignalGuard::SignalGuard()
{
    if (g_guard_depth++ > 0)
        return;
    m_outermost = true;
    g_received_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : k_guarded_signals)
        sigaddset(&action.sa_mask, signal_number);
    // Restarted system calls: libalpm's reads and writes are not all prepared for EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(k_guarded_signals); ++i)
        sigaction(k_guarded_signals[i], &action, &m_previous[i]);
}

SignalGuard::~SignalGuard()
{
    --g_guard_depth;
    if (!m_outermost)
        return;
    for (std::size_t i = 0; i < std::size(k_guarded_signals); ++i)
        sigaction(k_guarded_signals[i], &m_previous[i], nullptr);
}

std::optional<int> SignalGuard::received()
{
    const int signal_number = g_received_signal;
    return signal_number != 0 ? std::optional<int>(signal_number) : std::nullopt;
}

Result<> SignalGuard::check()
{
    if (const auto signal_number = received())
        return fail("interrupted by " + std::string(signal_name(*signal_number)));
    return {};
}

// --- The transaction ---

Error lock_error(alpm_handle_t* handle, std::string_view context)
{
    const char* lock_file = alpm_option_get_lockfile(handle);
    const std::string path = lock_file != nullptr ? lock_file : "the database lock file";
    return Error::failure(std::string(alpm_strerror(ALPM_ERR_HANDLE_LOCK)) + ": " + path +
                          " exists; another package manager may be running. If you're sure "
                          "none is running, you can remove " +
                          path)
        .with_context(context);
}

Error transaction_failure(alpm_handle_t* handle, std::string_view context)
{
    if (alpm_errno(handle) == ALPM_ERR_HANDLE_LOCK)
        return lock_error(handle, context);
    return alpm_failure(handle, context);
}

namespace {

std::string broken_dependency_text(const alpm_depmissing_t& missing, alpm_list_t* additions)
{
    const std::string dependency = dependency_text(missing.depend);
    const std::string target = missing.target != nullptr ? missing.target : "";
    if (missing.causingpkg == nullptr)
        return "unable to satisfy dependency '" + dependency + "' required by " + target;
    if (alpm_pkg_t* package = alpm_pkg_find(additions, missing.causingpkg))
        return "installing " + std::string(missing.causingpkg) + " (" +
               alpm_pkg_get_version(package) + ") breaks dependency '" + dependency +
               "' required by " + target;
    return "removing " + std::string(missing.causingpkg) + " breaks dependency '" + dependency +
           "' required by " + target;
}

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
    alpm_list_t* additions = alpm_trans_get_add(handle);
    for (alpm_list_t* item = data; item != nullptr; item = item->next) {
        switch (error) {
        case ALPM_ERR_UNSATISFIED_DEPS: {
            auto* missing = static_cast<alpm_depmissing_t*>(item->data);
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
    const alpm_errno_t error = alpm_errno(handle);
    if (details != nullptr)
        details->reason = alpm_strerror(error);
    take_details(handle, error, data, details);
    return std::unexpected(Error::failure(alpm_strerror(error)).with_context(context));
}

} // namespace

Result<Transaction> Transaction::begin(alpm_handle_t* handle, int flags)
{
    if (alpm_trans_init(handle, flags) != 0)
        return std::unexpected(transaction_failure(handle, "starting the transaction"));
    return Transaction(handle);
}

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
    const Committing committing(m_handle);
    auto committed =
        detailed_step(m_handle, "committing the transaction", details,
                      [&](alpm_list_t** data) { return alpm_trans_commit(m_handle, data); });
    // An interrupted commit stops between two packages and still returns success. A signal
    // after libalpm reported the transaction done stopped nothing: it succeeded.
    if (auto interrupted = SignalGuard::check(); !interrupted && !g_transaction_done.load())
        return std::unexpected(
            std::move(interrupted.error()).with_context("committing the transaction"));
    return committed;
}

Result<> check_sync_databases(alpm_handle_t* handle)
{
    const std::string sync_dir = std::string(alpm_option_get_dbpath(handle)) + "sync/";
    for (alpm_list_t* item = alpm_get_syncdbs(handle); item != nullptr; item = item->next) {
        auto* db = static_cast<alpm_db_t*>(item->data);
        const char* name = alpm_db_get_name(db);
        if (alpm_db_get_valid(db) != 0)
            return std::unexpected(
                alpm_failure(handle, "sync database '" + std::string(name) + "' is not valid"));
        const std::string file = sync_dir + name + alpm_option_get_dbext(handle);
        if (::access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
            if (alpm_cb_event event_callback = alpm_option_get_eventcb(handle)) {
                alpm_event_database_missing_t missing{.type = ALPM_EVENT_DATABASE_MISSING,
                                                      .dbname = name};
                event_callback(alpm_option_get_eventcb_ctx(handle),
                               reinterpret_cast<alpm_event_t*>(&missing));
            }
        }
    }
    return {};
}

Result<> refresh_databases(AlpmHandle& handle, bool force)
{
    const SignalGuard guard;
    install_refresh_callbacks(handle.get());
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return interrupted;
    const int status = alpm_db_update(handle.get(), handle.sync_dbs(), force ? 1 : 0);
    if (status < 0)
        return std::unexpected(transaction_failure(handle.get(), "refreshing the sync databases"));
    return SignalGuard::check();
}

namespace {

// The step's error, with libalpm's details in the message when the plan asks for them.
Error with_details(Error error, const FailureDetails& details, Details wanted)
{
    if (wanted == Details::named && !details.problems.empty()) {
        error.message += " (";
        for (std::size_t i = 0; i < details.problems.size(); ++i)
            error.message += (i == 0 ? "" : "; ") + details.problems[i];
        error.message += ")";
    }
    return error;
}

// A failed prepare or commit: its error as the plan wants it, and libalpm's list handed over.
Error failed_step(Error error, const FailureDetails& details, const TransactionPlan& plan)
{
    if (plan.failure != nullptr)
        *plan.failure = details;
    return with_details(std::move(error), details, plan.details);
}

Result<Transaction> begin_with_targets(AlpmHandle& handle, const TransactionPlan& plan)
{
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    auto transaction = Transaction::begin(handle.get(), plan.flags);
    if (!transaction)
        return transaction;
    if (plan.add_targets) {
        if (auto added = plan.add_targets(handle.get()); !added)
            return std::unexpected(std::move(added.error()));
    }
    return transaction;
}

} // namespace

Result<TransactionSummary> run_transaction(AlpmHandle& handle, const TransactionPlan& plan)
{
    const SignalGuard guard;
    install_transaction_callbacks(handle.get());
    if (plan.unresolvable == Unresolvable::refused)
        alpm_option_set_questioncb(handle.get(), on_question_refusing_unresolvable, nullptr);
    auto transaction = begin_with_targets(handle, plan);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));

    FailureDetails details;
    if (auto prepared = transaction->prepare(&details); !prepared)
        return std::unexpected(failed_step(std::move(prepared.error()), details, plan));
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));

    if (plan.check_prepared) {
        if (auto checked = plan.check_prepared(*transaction); !checked)
            return std::unexpected(std::move(checked.error()));
    }
    TransactionSummary summary{.added = alpm_list_count(transaction->additions()),
                               .removed = alpm_list_count(transaction->removals())};
    if (transaction->empty()) {
        summary.nothing_to_do = true;
        return summary;
    }
    if (auto committed = transaction->commit(&details); !committed)
        return std::unexpected(failed_step(std::move(committed.error()), details, plan));
    return summary;
}

namespace {

std::optional<std::string> installed_version(alpm_handle_t* handle, alpm_pkg_t* package)
{
    alpm_pkg_t* installed = alpm_db_get_pkg(alpm_get_localdb(handle), alpm_pkg_get_name(package));
    return installed != nullptr ? std::optional<std::string>(alpm_pkg_get_version(installed))
                                : std::nullopt;
}

} // namespace

Result<PreflightResponse> preflight(AlpmHandle& handle, const TransactionPlan& plan, Listed listed)
{
    const SignalGuard guard;
    PreflightResponse record;
    set_callbacks(handle.get(), nullptr, nullptr, nullptr, nullptr,
                  plan.unresolvable == Unresolvable::refused
                      ? on_recorded_question_refusing_unresolvable
                      : on_recorded_question,
                  &record);
    // The record lives only as long as this call; the handle may go on to other steps.
    const struct QuestionReset {
        alpm_handle_t* handle;
        ~QuestionReset() { alpm_option_set_questioncb(handle, nullptr, nullptr); }
    } question_reset{handle.get()};
    auto transaction = begin_with_targets(handle, plan);
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));

    FailureDetails details;
    const auto prepared = transaction->prepare(&details);
    if (auto interrupted = SignalGuard::check(); !interrupted)
        return std::unexpected(std::move(interrupted.error()));
    if (!prepared) {
        record.error = std::move(details.reason);
        record.unresolved = std::move(details.unresolved);
        return record;
    }
    if (plan.check_prepared) {
        if (auto checked = plan.check_prepared(*transaction); !checked)
            record.error = std::move(checked.error().message);
    }
    if (listed == Listed::additions) {
        for (alpm_list_t* item = transaction->additions(); item != nullptr; item = item->next) {
            auto* package = static_cast<alpm_pkg_t*>(item->data);
            record.total_download_size += alpm_pkg_download_size(package);
            record.packages.push_back({.name = alpm_pkg_get_name(package),
                                       .old_version = installed_version(handle.get(), package),
                                       .new_version = alpm_pkg_get_version(package)});
        }
    } else {
        for (alpm_list_t* item = transaction->removals(); item != nullptr; item = item->next) {
            auto* package = static_cast<alpm_pkg_t*>(item->data);
            record.packages.push_back({.name = alpm_pkg_get_name(package),
                                       .old_version = alpm_pkg_get_version(package),
                                       .new_version = std::nullopt});
        }
    }
    return record;
}

} // namespace larkspur
