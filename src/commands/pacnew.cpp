/*
 * Takes three commands from their operands to their output. Operands are checked first, then the
 * settings are loaded, then a handle is opened and the path is looked up among the listed files.
 * The diff and the preflight each write one document, while the resolution runs as a stream that
 * ends with a message. Preflight and resolution build their plan with the same function, so the
 * plan that one reports can be compared with the plan that the other computes under the lock.
 */
#include "pacnew.hpp"

#include "alpm/courses.hpp"
#include "alpm/handle.hpp"
#include "alpm/interrupt.hpp"
#include "alpm/transaction.hpp"
#include "protocol/events.hpp"
#include "protocol/output.hpp"

#include <utility>

namespace larkspur {

Result<std::string> pacnew_path_operand(const Operands& operands)
{
    auto path = operands.required_text(2, "path");
    if (!path)
        return path;
    // Only the spelling is checked here: 'etc/foo.conf.pacnew' and '/etc/foo.conf' fail, but a
    // path with '/../' in it passes and is left to find_listed_pacnew.
    if (!path->starts_with('/') || !(path->ends_with(".pacnew") || path->ends_with(".pacsave")))
        return fail_usage("invalid path '" + *path +
                          "': the absolute path of a .pacnew or .pacsave file");
    return path;
}

Result<PacnewAction> pacnew_action_operand(const Operands& operands, std::string_view path)
{
    auto word = operands.required_text(3, "action");
    if (!word)
        return std::unexpected(std::move(word.error()));
    if (*word == "keep")
        return PacnewAction::keep;
    if (*word == "replace")
        return PacnewAction::replace;
    if (*word == "delete") {
        // Relies on a path that pacnew_path_operand has accepted: what does not end in .pacnew is
        // then a .pacsave.
        if (path.ends_with(".pacnew"))
            return fail_usage("'delete' removes a .pacsave; a .pacnew goes with 'keep'");
        return PacnewAction::remove;
    }
    return fail_usage("unknown action '" + *word +
                      "' (expected \"keep\", \"replace\" or \"delete\")");
}

Result<PacnewResolutionResponse>
pacnew_resolution_preflight(const Settings& settings, const std::string& path, PacnewAction action)
{
    // No transaction is begun here, so the plan may be out of date by the time it is confirmed;
    // resolve_pacnew therefore computes it anew.
    auto handle = open_system_handle(settings, Release::at_exit);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    auto target = find_listed_pacnew(*handle, path);
    if (!target)
        return std::unexpected(std::move(target.error()));
    return plan_pacnew_resolution(*target, action);
}

Result<std::string> resolve_pacnew(const Settings& settings, const std::string& path,
                                   PacnewAction action, const std::optional<std::string>& confirmed)
{
    auto handle = open_system_handle(settings);
    if (!handle)
        return std::unexpected(std::move(handle.error()));
    // An empty transaction holds the lock, as pacman holds it: no package manager installs or
    // removes a .pacnew meanwhile.
    auto lock = Transaction::begin(handle->get(), 0);
    if (!lock)
        return std::unexpected(std::move(lock.error()));
    // Looked up only once the lock is held, so that the plan describes the files as they are while
    // package managers are kept out.
    auto target = find_listed_pacnew(*handle, path);
    if (!target)
        return std::unexpected(std::move(target.error()));
    auto resolution = plan_pacnew_resolution(*target, action);
    if (!resolution)
        return std::unexpected(std::move(resolution.error()));
    // Without a confirmed plan nothing is compared. With one, a plan made for 'replace' fails for
    // 'keep', and so does one made before the file's contents changed.
    if (confirmed && *confirmed != resolution->plan)
        return std::unexpected(changed_since_preflight());
    // The last way out before files change: an error here leaves them as they were.
    if (auto checked = SignalGuard::check(); !checked)
        return std::unexpected(std::move(checked.error()));
    const auto log_change = [](const std::string& message) {
        emit_event(events::Log{.level = "info", .message = message});
    };
    if (auto applied = apply_pacnew_resolution(*resolution, log_change); !applied)
        return std::unexpected(std::move(applied.error()));
    switch (action) {
    case PacnewAction::replace: return target->other + " replaced by its ." + target->kind;
    case PacnewAction::keep: return "kept " + target->other + ", removed " + target->path;
    case PacnewAction::remove: return "removed " + target->path;
    }
    return "removed " + target->path;
}

Result<> run_pacnew_diff(const Operands& operands)
{
    const auto path = pacnew_path_operand(operands);
    if (!path)
        return std::unexpected(std::move(path.error()));
    return with_settings([&](const Settings& settings) {
        auto handle = open_system_handle(settings, Release::at_exit);
        if (!handle)
            return write_document(
                Result<PacnewDiffResponse>(std::unexpected(std::move(handle.error()))));
        auto target = find_listed_pacnew(*handle, *path);
        if (!target)
            return write_document(
                Result<PacnewDiffResponse>(std::unexpected(std::move(target.error()))));
        // A signal waits until diff's private copies are gone again.
        hold_interrupt_signals();
        auto diff = diff_pacnew(*target);
        // The result is kept in `diff`, error or not, so that no return can come between holding
        // the signals and releasing them.
        release_interrupt_signals();
        return write_document(std::move(diff));
    });
}

Result<> run_preflight_resolve_pacnew(const Operands& operands)
{
    const auto path = pacnew_path_operand(operands);
    if (!path)
        return std::unexpected(std::move(path.error()));
    const auto action = pacnew_action_operand(operands, *path);
    if (!action)
        return std::unexpected(std::move(action.error()));
    return with_settings([&](const Settings& settings) {
        return write_document(pacnew_resolution_preflight(settings, *path, *action));
    });
}

Result<> run_resolve_pacnew(const Operands& operands)
{
    const auto path = pacnew_path_operand(operands);
    if (!path)
        return std::unexpected(std::move(path.error()));
    const auto action = pacnew_action_operand(operands, *path);
    if (!action)
        return std::unexpected(std::move(action.error()));
    // A result around an optional: a malformed plan is a usage error, an absent one an empty
    // optional, hence the second check in resolve_pacnew.
    const auto confirmed = operands.plan(4);
    if (!confirmed)
        return std::unexpected(std::move(confirmed.error()));
    return with_settings([&](const Settings& settings) {
        // Operand errors have returned by now, outside the stream; a failure of resolve_pacnew
        // becomes the stream's closing message.
        return streamed([&] { return resolve_pacnew(settings, *path, *action, *confirmed); });
    });
}

} // namespace larkspur
