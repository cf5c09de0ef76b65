#pragma once

// libalpm's five callbacks as stream lines: the translations, pure so that each table row can be
// tested with a constructed value, the fixed answers to libalpm's questions, and the sets of
// callbacks a refresh, a transaction and a preflight install on a handle.

#include "alpm/handle.hpp"
#include "protocol/events.hpp"

#include <alpm.h>

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur {

// "error", "warning", "debug", "function"; "info" for any other value, combined bits included.
std::string_view log_level_word(alpm_loglevel_t level);

// A message libalpm logs, formatted whole, however long; nothing for no format or a format
// vsnprintf refuses.
std::optional<std::string> format_log_message(const char* format, va_list args);

// The formatted message, trimmed of leading and trailing white space.
events::Log log_event(alpm_loglevel_t level, const char* format, va_list args);

// "init", "progress", "retry", "completed"; "other" for a type libalpm adds later. `data` is
// the event's payload as libalpm passes it (progress or completion data, else unused).
events::Download download_event(const char* filename, alpm_download_event_type_t type,
                                const void* data);

// A fixed word for each of libalpm's progress kinds ("unknown" for a kind libalpm adds later).
std::string_view progress_to_string(alpm_progress_t kind);

events::Progress progress_event(alpm_progress_t kind, const char* package, int percent,
                                std::size_t howmany, std::size_t current);

// One line per event: the words of the event table, "other" (package null) for the rest.
// `event` points at the member struct of its type, which may be smaller than the union.
events::Event event_line(const alpm_event_t* event);

// The fixed answers of an unattended run, written into the question:
//   ignored package: not installed; replacement: replace; conflict: remove the installed one;
//   corrupted package file: keep it; unresolvable packages: skip them; provider: the first;
//   missing signing key: import it.
void answer_question(alpm_question_t& question);

// The `log` line that says what an answered question decided, naming the packages, the key or
// the file: "warning" for an answer that removes or leaves out a package, "info" otherwise.
// None for a question libalpm adds later.
std::optional<events::Log> answer_line(const alpm_question_t& question);
// Writes that line.
void report_answer(const alpm_question_t& question);

// While it lives, the lines libalpm logs at the error level on `handle`, whose transaction
// callbacks are installed, are kept as well as streamed: what explains a failure that libalpm
// details only in its log (a hook it cannot read, a hook that failed). A line logged while a
// hook runs that does not name the hook gets its name in front ("NAME: line").
class LoggedErrors {
public:
    explicit LoggedErrors(alpm_handle_t* handle);
    LoggedErrors(const LoggedErrors&) = delete;
    LoggedErrors& operator=(const LoggedErrors&) = delete;
    ~LoggedErrors();

    const std::vector<std::string>& lines() const { return m_lines; }
    void add(const std::string& line);
    // The hook libalpm started (HOOK_RUN_START) or finished (none).
    void set_running_hook(std::optional<std::string> name) { m_running_hook = std::move(name); }

private:
    alpm_handle_t* m_handle;
    std::vector<std::string> m_lines;
    std::optional<std::string> m_running_hook;
};

// The log and download translations only: what a refresh streams. Clears the other three.
void install_refresh_callbacks(alpm_handle_t* handle);

// All five: log, download, progress, event and the fixed question answers.
void install_transaction_callbacks(alpm_handle_t* handle);

// Only `question`, called with `context`: nothing is streamed. Clears the other four.
void install_question_callback(alpm_handle_t* handle, alpm_cb_question question, void* context);

// One `log` line when pacman.conf sets XferCommand: pacman would download through that command,
// the back end always uses libalpm's downloader. Written by the courses that download
// (refresh_databases, run_transaction) as they start, once a handle.
void note_download_method(AlpmHandle& handle);

} // namespace larkspur
