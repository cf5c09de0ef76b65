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

void emit_complete(Outcome outcome, std::string message)
{
    emit_event(
        events::Complete{.success = outcome == Outcome::success, .message = std::move(message)});
}

void emit_event(const StreamEvent& event)
{
    std::string line = event_to_json(event);
    line.push_back('\n');
    // One write per line: a reader never sees half a line, and nothing waits in a buffer.
    (void)write_stdout(line);
}

} // namespace larkspur
