#pragma once

// Readers for the streams and the systems the changing commands leave behind: the lines of a
// stream parsed, its one closing line, the installed packages as pacman lists them, and a
// snapshot of the database directory for "nothing changed".

#include "files.hpp"
#include "fixture.hpp"
#include "json_check.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::fixture {

inline std::string text_of(const boost::json::value& value)
{
    return value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
}

// The keys a stream line of its type has, in order.
inline std::vector<std::string> expected_keys(const boost::json::object& line)
{
    const std::string type = text_of(line.at("type"));
    if (type == "log")
        return {"type", "level", "message"};
    if (type == "progress")
        return {"type", "operation", "package", "percent", "current", "total"};
    if (type == "event")
        return {"type", "event", "package"};
    if (type == "complete")
        return {"type", "success", "message"};
    const std::string event = line.contains("event") ? text_of(line.at("event")) : "";
    if (event == "progress")
        return {"type", "filename", "event", "downloaded", "total"};
    if (event == "completed")
        return {"type", "filename", "event", "total"};
    return {"type", "filename", "event"};
}

// A stream split into its lines, each parsed; fails the test on a line that is not one whole
// JSON object with the keys of its type, in their order.
inline std::vector<boost::json::object> stream_of(std::string_view out)
{
    std::vector<boost::json::object> lines;
    for (const auto& line : lines_of(out)) {
        boost::system::error_code error;
        auto value = boost::json::parse(line, error);
        EXPECT_FALSE(error) << "not JSON: " << line;
        if (error || !value.is_object() || !value.as_object().contains("type")) {
            ADD_FAILURE() << "not a stream line: " << line;
            continue;
        }
        std::vector<std::string> keys;
        for (const auto& member : value.as_object())
            keys.emplace_back(member.key());
        EXPECT_EQ(keys, expected_keys(value.as_object())) << line;
        lines.push_back(value.as_object());
    }
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "half a line at the end";
    return lines;
}

// The `complete` line, checked to be the one and only, and the last.
inline boost::json::object complete_of(const std::vector<boost::json::object>& lines)
{
    const auto count = std::ranges::count_if(
        lines, [](const auto& line) { return line.at("type") == "complete"; });
    EXPECT_EQ(count, 1);
    if (lines.empty() || lines.back().at("type") != "complete") {
        ADD_FAILURE() << "the stream does not end with a complete line";
        return {};
    }
    return lines.back();
}

// The `field` of every line of that `type` whose `key` is `value`, in stream order.
inline std::vector<std::string> values_of(const std::vector<boost::json::object>& lines,
                                          std::string_view type, std::string_view key,
                                          std::string_view value, std::string_view field)
{
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (text_of(line.at("type")) == type && text_of(line.at(key)) == value)
            out.push_back(text_of(line.at(field)));
    return out;
}

// The `package` of every `event` line with that event word, in stream order.
inline std::vector<std::string> events_named(const std::vector<boost::json::object>& lines,
                                             std::string_view word)
{
    return values_of(lines, "event", "event", word, "package");
}

// The messages of the `log` lines, in stream order.
inline std::vector<std::string> log_messages(const std::vector<boost::json::object>& lines)
{
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.at("type") == "log")
            out.push_back(text_of(line.at("message")));
    return out;
}

// The output of pacman with these operands, which must succeed.
inline std::string pacman_out(const System& system, const std::vector<std::string>& operands)
{
    const auto run = run_pacman(system, operands);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

// "name version" lines of pacman -Q, then the explicitly installed names (pacman -Qeq): what a
// change must leave exactly as pacman leaves it.
inline std::string installed_with_reasons(const System& system)
{
    const auto explicit_names = run_pacman(system, {"-Qeq"});
    return pacman_out(system, {"-Q"}) + "explicit:\n" + explicit_names.out;
}

// Every file under the database directory with its content.
inline std::string db_snapshot(const System& system)
{
    std::string snapshot;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(system.db_path())) {
        snapshot += entry.path().lexically_relative(system.db_path()).string() + "\n";
        if (entry.is_regular_file())
            snapshot += read_file(entry.path()) + "\n";
    }
    return snapshot;
}

// A run of the back end that is sent `signal` as soon as its standard output holds `text`;
// `sent` says whether the text came, and so whether the signal went.
struct SignalledRun {
    RunResult run;
    bool sent = false;
};

inline SignalledRun run_backend_signalled_at(const System& system,
                                             const std::vector<std::string>& operands,
                                             std::string_view text, int signal)
{
    SignalledRun result;
    result.run = run_backend_watched(system, operands, [&](int pid, std::string_view out) {
        if (!result.sent && out.find(text) != std::string_view::npos) {
            ::kill(pid, signal);
            result.sent = true;
        }
        return Watch::keep_reading;
    });
    return result;
}

inline bool lock_exists(const System& system)
{
    return std::filesystem::exists(system.db_path() / "db.lck");
}

} // namespace larkspur::fixture
