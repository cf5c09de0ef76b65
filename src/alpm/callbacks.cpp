/*
 * Turns what libalpm reports through its callbacks into event records and passes them to
 * emit_event, and answers libalpm's questions with fixed choices. The conversion functions only
 * build records; the on_* functions, which libalpm calls, combine them with the side effects. Each
 * install function selects a set of callbacks for a handle through set_callbacks, which also
 * clears the contexts of the log and event callbacks. A LoggedErrors object puts itself in as that
 * context to collect error lines, so it has to be constructed after the callbacks are installed.
 */
#include "alpm/callbacks.hpp"

#include "alpm/compat.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/package_text.hpp"
#include "core/text.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pthread.h>

namespace larkspur {

// Compares the whole value, not single bits: a level with several bits set falls to "info".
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

// Gives no value for a null format or when vsnprintf reports an error, so a caller can tell a
// failure from an empty message.
std::optional<std::string> format_log_message(const char* format, va_list args)
{
    if (format == nullptr)
        return std::nullopt;
    // Measured while formatted into a buffer that holds nearly every line; a longer one is
    // formatted again into a string of its length.
    char small[512];
    va_list copy;
    // vsnprintf uses up the va_list it is given, so each pass works on its own copy and args stays
    // usable for the second one.
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return std::nullopt;
    // The returned length leaves out the terminating null: 511 characters still fit the buffer,
    // while 512 would lose the last one and take the second pass.
    if (static_cast<std::size_t>(length) < sizeof small)
        return std::string(small, static_cast<std::size_t>(length));
    // One byte more than the text, because vsnprintf also writes the terminator; a message of 600
    // characters gets 601 bytes here and is cut back to 600 below.
    std::string message(static_cast<std::size_t>(length) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(message.data(), message.size(), format, copy);
    va_end(copy);
    message.resize(static_cast<std::size_t>(length));
    return message;
}

// A message that cannot be formatted still gives a record, with empty text. The trim takes off the
// line break that libalpm puts at the end of its messages.
events::Log log_event(alpm_loglevel_t level, const char* format, va_list args)
{
    const std::string message = format_log_message(format, args).value_or("");
    return {.level = std::string(log_level_word(level)), .message = std::string(trim(message))};
}

// The type decides which struct data points to, so data is cast only inside the matching case.
// Without a payload the byte counts stay unset, which differs from a count of 0.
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

// The switch has no default, so that a compiler with switch warnings can point out an enumerator
// added later; a value outside the list ends as "unknown".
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

// The two counters change places on the way: howmany is the number of items and becomes total,
// current is the position among them. The third of 8 packages arrives as howmany 8, current 3.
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

// An install has no old package and a removal has no new one, so each case reads the pointer that
// is set for it.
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

// Constructing a std::string from a null pointer is undefined, so null becomes "no value" here.
std::optional<std::string> optional_text(const char* text)
{
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// libalpm hands over the member struct of the event's type, often smaller and less aligned than
// the union itself: the type is read by its bytes, then only that member.
std::underlying_type_t<alpm_event_type_t> type_of(const alpm_event_t* event)
{
    std::underlying_type_t<alpm_event_type_t> type{};
    std::memcpy(&type, event, sizeof type);
    return type;
}

} // namespace

// The event must not be null; the callbacks check that before calling. The start and the end of a
// package operation give the same record, so upgrading package a yields "upgrade" with name a
// twice.
events::Event event_line(const alpm_event_t* event)
{
    // Going through a void pointer allows the cast to the member struct of the event's type
    // without reading through the union.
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
    // on_event compares this name and "hook_run_done" as text to know which hook is running, so a
    // change here has to be made there too.
    case ALPM_EVENT_HOOK_RUN_START:
        return {"hook_run_start",
                optional_text(static_cast<const alpm_event_hook_run_t*>(data)->name)};
    case ALPM_EVENT_HOOK_RUN_DONE:
        return {"hook_run_done",
                optional_text(static_cast<const alpm_event_hook_run_t*>(data)->name)};
    default: return {"other", std::nullopt};
    }
}

// Writes the answer into the question itself, which is where libalpm reads it once the callback
// returns. Nobody is asked. A question of a type not listed keeps the answer it came with.
void answer_question(alpm_question_t& question)
{
    switch (question.type) {
    case ALPM_QUESTION_INSTALL_IGNOREPKG: question.install_ignorepkg.install = 0; break;
    case ALPM_QUESTION_REPLACE_PKG: question.replace.replace = 1; break;
    case ALPM_QUESTION_CONFLICT_PKG: question.conflict.remove = 1; break;
    case ALPM_QUESTION_CORRUPTED_PKG: question.corrupted.remove = 0; break;
    case ALPM_QUESTION_REMOVE_PKGS: question.remove_pkgs.skip = 1; break;
    // An index into the list of providers: the first one is taken.
    case ALPM_QUESTION_SELECT_PROVIDER: question.select_provider.use_index = 0; break;
    case ALPM_QUESTION_IMPORT_KEY: question.import_key.import = 1; break;
    }
}

namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

events::Log warning(std::string message)
{
    return {.level = "warning", .message = std::move(message)};
}

events::Log info(std::string message)
{
    return {.level = "info", .message = std::move(message)};
}

} // namespace

// Reads the answer already stored in the question, so it has to run after the answering. Both
// outcomes are worded, because report_answer can also be called for questions answered elsewhere.
// Answers that skip, replace or remove a package are warnings; the rest are info.
std::optional<events::Log> answer_line(const alpm_question_t& question)
{
    switch (question.type) {
    case ALPM_QUESTION_INSTALL_IGNOREPKG: {
        const std::string name = name_of(question.install_ignorepkg.pkg);
        if (question.install_ignorepkg.install != 0)
            return info("installing " + name + " although it is ignored");
        return warning("skipping target: " + name +
                       " (in IgnorePkg, IgnoreGroup or the ignored packages)");
    }
    case ALPM_QUESTION_REPLACE_PKG: {
        const auto& replace = question.replace;
        // The repository goes in front when it is known, giving for example "extra/foo", otherwise
        // just "foo".
        const std::string replacing =
            (replace.newdb != nullptr ? std::string(alpm_db_get_name(replace.newdb)) + "/" : "") +
            name_of(replace.newpkg);
        if (replace.replace == 0)
            return info("keeping " + name_of(replace.oldpkg) + ", not replaced by " + replacing);
        return warning("replacing " + name_of(replace.oldpkg) + " with " + replacing);
    }
    case ALPM_QUESTION_CONFLICT_PKG: {
        const alpm_conflict_t* conflict = question.conflict.conflict;
        if (conflict == nullptr)
            return std::nullopt;
        // The remove answer concerns the second package of the conflict, so that one is named as
        // removed or kept.
        const std::string incoming = alpm_compat::conflict_package1(conflict);
        const std::string installed = alpm_compat::conflict_package2(conflict);
        if (question.conflict.remove == 0)
            return info("keeping " + installed + ", which conflicts with " + incoming);
        return warning("removing " + installed + ", which conflicts with " + incoming);
    }
    case ALPM_QUESTION_CORRUPTED_PKG: {
        const auto& corrupted = question.corrupted;
        const std::string file = corrupted.filepath != nullptr ? corrupted.filepath : "";
        const std::string reason = alpm_strerror(corrupted.reason);
        if (corrupted.remove != 0)
            return info("deleting the corrupted package file " + file + " (" + reason + ")");
        return info("keeping the corrupted package file " + file + " (" + reason + ")");
    }
    case ALPM_QUESTION_REMOVE_PKGS: {
        const std::string names = joined(names_of(question.remove_pkgs.packages));
        if (question.remove_pkgs.skip != 0)
            return warning("skipping " + names + ": their dependencies cannot be resolved");
        return info("not skipping " + names +
                    ": their dependencies cannot be resolved, so the preparation fails");
    }
    case ALPM_QUESTION_SELECT_PROVIDER: {
        const auto& select = question.select_provider;
        const auto providers = names_of(select.providers);
        // The sign is checked before the cast, which would turn -1 into a huge index. With three
        // providers 0 to 2 are reported; anything else, or an empty list, gives no line.
        if (select.use_index < 0 || static_cast<std::size_t>(select.use_index) >= providers.size())
            return std::nullopt;
        return info("choosing " + providers[static_cast<std::size_t>(select.use_index)] + " from " +
                    joined(providers) + " to provide " + dependency_text(select.depend));
    }
    case ALPM_QUESTION_IMPORT_KEY: {
        const auto key = alpm_compat::import_key_of(&question.import_key);
        if (question.import_key.import == 0)
            return info("not importing key " + key.fingerprint + " (" + key.uid + ")");
        return info("importing key " + key.fingerprint + " (" + key.uid + ")");
    }
    }
    return std::nullopt;
}

void report_answer(const alpm_question_t& question)
{
    if (auto line = answer_line(question))
        emit_event(std::move(*line));
}

namespace {

// libalpm 16 frees its handle in the child it forks for a scriptlet, just before exec, and logs
// while doing so: in that child the log callback would write into the pipe libalpm reads the
// scriptlet's output from, and the lines would come back as scriptlet output. They are not the
// scriptlet's, and not ours to stream. A fork handler marks the child (getpid on every line
// would cost a system call each).
bool g_in_forked_child = false;

// Runs in the child after fork, on the child's own copy of the flag, so the parent goes on
// logging.
void mark_forked_child()
{
    g_in_forked_child = true;
}

void on_log(void* context, alpm_loglevel_t level, const char* format, va_list args)
{
    if (g_in_forked_child)
        return;
    events::Log line = log_event(level, format, args);
    // The error bit is tested by itself here. The message is added before the line is moved into
    // emit_event, which may leave it empty.
    if (context != nullptr && (level & ALPM_LOG_ERROR) != 0)
        static_cast<LoggedErrors*>(context)->add(line.message);
    emit_event(std::move(line));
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

void on_event(void* context, alpm_event_t* event)
{
    if (event == nullptr)
        return;
    events::Event line = event_line(event);
    // The hook's name is kept from its start to its end, so that add can put it before errors
    // logged in between. This too must come before the move below.
    if (auto* logged = static_cast<LoggedErrors*>(context)) {
        if (line.event == "hook_run_start")
            logged->set_running_hook(line.package);
        else if (line.event == "hook_run_done")
            logged->set_running_hook(std::nullopt);
    }
    emit_event(std::move(line));
    // Takes the type from the event again, since the line has been moved away.
    note_transaction_event(type_of(event));
}

// A refresh streams no events; the end of its download is noted for the signal guard.
void on_refresh_event(void* /*context*/, alpm_event_t* event)
{
    if (event == nullptr)
        return;
    const auto type = type_of(event);
    if (type == ALPM_EVENT_DB_RETRIEVE_DONE || type == ALPM_EVENT_DB_RETRIEVE_FAILED)
        AbandonableDownload::download_ended();
}

void on_question(void* /*context*/, alpm_question_t* question)
{
    if (question == nullptr)
        return;
    // The answer comes first: report_answer describes what is stored in the question.
    answer_question(*question);
    report_answer(*question);
}

void set_callbacks(alpm_handle_t* handle, alpm_cb_log log, alpm_cb_download download,
                   alpm_cb_progress progress, alpm_cb_event event, alpm_cb_question question,
                   void* question_context = nullptr)
{
    // Handlers given to pthread_atfork cannot be taken back and would pile up, so the static
    // initialiser registers this one only on the first call, however many handles follow.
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

// Keeps the same two functions but passes this object as their context. libalpm holds its address,
// so the object must stay in place, and the handle must outlive it because the destructor uses it.
LoggedErrors::LoggedErrors(alpm_handle_t* handle) : m_handle(handle)
{
    alpm_option_set_logcb(m_handle, on_log, this);
    alpm_option_set_eventcb(m_handle, on_event, this);
}

// Clears the contexts so that no later callback reaches the destroyed object. on_log and on_event
// stay installed, whatever callbacks the handle had before the constructor ran.
LoggedErrors::~LoggedErrors()
{
    alpm_option_set_logcb(m_handle, on_log, nullptr);
    alpm_option_set_eventcb(m_handle, on_event, nullptr);
}

// With hook "x.hook" running, "command failed" is stored as "x.hook: command failed"; a line that
// already contains the hook's name is stored unchanged.
void LoggedErrors::add(const std::string& line)
{
    if (m_running_hook && line.find(*m_running_hook) == std::string::npos)
        m_lines.push_back(*m_running_hook + ": " + line);
    else
        m_lines.push_back(line);
}

// Without a question callback, the choices of answer_question do not apply to this handle.
void install_refresh_callbacks(alpm_handle_t* handle)
{
    set_callbacks(handle, on_log, on_download, nullptr, on_refresh_event, nullptr);
}

void install_transaction_callbacks(alpm_handle_t* handle)
{
    set_callbacks(handle, on_log, on_download, on_progress, on_event, on_question);
}

// Log, download, progress and event callbacks are removed, so nothing is streamed from here. The
// context is handed to the question callback as it is and has to live as long as that can be
// called.
void install_question_callback(alpm_handle_t* handle, alpm_cb_question question, void* context)
{
    set_callbacks(handle, nullptr, nullptr, nullptr, nullptr, question, context);
}

void note_download_method(AlpmHandle& handle)
{
    // The order matters: first_download_note is asked only when XferCommand is set, and the return
    // also protects the dereference of xfer_command below.
    if (!handle.config().xfer_command || !handle.first_download_note())
        return;
    emit_event(events::Log{
        .level = "warning",
        .message = "pacman.conf sets XferCommand (" + *handle.config().xfer_command +
                   "); larkspur-backend ignores it and downloads with libalpm's own downloader"});
}

} // namespace larkspur
