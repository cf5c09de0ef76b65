#pragma once

// The line protocol of the streamed commands: one StreamEvent is one compact JSON object on one
// line, its first key "type" naming the kind.

#include "core/json_write.hpp"

#include <boost/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace larkspur {

namespace events {

struct Log {
    static constexpr std::string_view k_type = "log";
    std::string level;
    std::string message;
};
BOOST_DESCRIBE_STRUCT(Log, (), (level, message))

struct Progress {
    static constexpr std::string_view k_type = "progress";
    std::string operation;
    std::string package;
    std::int32_t percent = 0;
    std::size_t current = 0;
    std::size_t total = 0;
};
BOOST_DESCRIBE_STRUCT(Progress, (), (operation, package, percent, current, total))

// `downloaded` comes only with "progress", `total` only with "progress" and "completed".
struct Download {
    static constexpr std::string_view k_type = "download";
    std::string filename;
    std::string event;
    json::Omittable<std::int64_t> downloaded;
    json::Omittable<std::int64_t> total;
};
BOOST_DESCRIBE_STRUCT(Download, (), (filename, event, downloaded, total))

struct Event {
    static constexpr std::string_view k_type = "event";
    std::string event;
    std::optional<std::string> package;
};
BOOST_DESCRIBE_STRUCT(Event, (), (event, package))

struct Complete {
    static constexpr std::string_view k_type = "complete";
    bool success = false;
    std::optional<std::string> message;
};
BOOST_DESCRIBE_STRUCT(Complete, (), (success, message))

} // namespace events

using StreamEvent =
    std::variant<events::Log, events::Progress, events::Download, events::Event, events::Complete>;

// The JSON line of one event, without the line feed.
std::string event_to_json(const StreamEvent& event);

// Writes one event as one whole line and flushes it at once. Called from inside libalpm's
// callbacks, which cannot take an error back, so a failed write is dropped silently.
void emit_event(const StreamEvent& event);

enum class Outcome { success, failure };

// The one closing `complete` line of a stream, which every stream ends with.
void emit_complete(Outcome outcome, std::string message);

} // namespace larkspur
