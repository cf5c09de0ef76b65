#include "protocol/events.hpp"

#include "protocol/output.hpp"

namespace larkspur {

std::string event_to_json(const StreamEvent& event)
{
    return std::visit(
        [](const auto& kind) {
            std::string line;
            line.reserve(128);
            line.append("{\"type\":");
            json::append_string(line, kind.k_type);
            json::detail::append_members(line, kind, false);
            line.push_back('}');
            return line;
        },
        event);
}

void emit_event(const StreamEvent& event)
{
    std::string line = event_to_json(event);
    line.push_back('\n');
    // One write per line: a reader never sees half a line, and nothing waits in a buffer.
    (void)write_stdout(line);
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

} // namespace larkspur
