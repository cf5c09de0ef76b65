// The child process on its own: the cancellation token, and what a run hands back (the status
// as it is, the kept ends of both streams, the arguments and environment exactly as given).
// Ending, time limits and reaping are covered through the keyring tool, which runs on this.

#include "core/child_process.hpp"

#include "files.hpp"
#include "temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

ChildResult run_to_end(const ChildCommand& command, const ChildOptions& options)
{
    asio::io_context runtime;
    // run_child holds on to its operands by reference until it is done.
    const asio::any_io_executor executor = runtime.get_executor();
    std::optional<ChildResult> outcome;
    asio::co_spawn(runtime, run_child(executor, command, options),
                   [&](std::exception_ptr error, ChildResult value) {
                       if (error)
                           std::rethrow_exception(error);
                       outcome = std::move(value);
                   });
    runtime.run();
    return std::move(*outcome);
}

TEST(CancellationTokenTest, OneWaySharedAndHeardOnce)
{
    CancellationToken token;
    const CancellationToken other = token;
    int heard = 0;
    int dropped = 0;
    auto subscription = token.on_cancel([&] { ++heard; });
    {
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    EXPECT_FALSE(other.cancelled());
    other.cancel();
    other.cancel();
    token.cancel();
    EXPECT_TRUE(token.cancelled());
    EXPECT_TRUE(other.cancelled());
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(dropped, 0);
    // Subscribing to a cancelled token hears it at once.
    auto late = token.on_cancel([&] { ++heard; });
    EXPECT_EQ(heard, 2);
}

TEST(RunChild, GivesTheStatusAndTheKeptEndsOfBothStreams)
{
    const fixture::TempDir dir("child-process");
    const fs::path script = dir.path() / "talks";
    fixture::write_file(script, "#!/bin/bash\nprintf '%s\\n' \"$@\" \"$ONLY\" \"${HOME-unset}\"\n"
                                "echo 'first' >&2; printf 'second' >&2\nexit 7\n");
    fs::permissions(script, fs::perms::owner_all);
    std::vector<std::string> out;
    std::vector<std::string> err;
    const auto ran =
        run_to_end({.program = script, .args = {"-- a", ""}, .environment = {"ONLY=this"}},
                   {.on_line =
                        [&](OutputStream stream, std::string_view line) {
                            (stream == OutputStream::out ? out : err).emplace_back(line);
                        },
                    .keep_out = 6,
                    .keep_err = std::string::npos});
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(ran->status, 7);
    EXPECT_EQ(ran->out, "unset\n");
    EXPECT_EQ(ran->err, "first\nsecond");
    EXPECT_EQ(out, (std::vector<std::string>{"-- a", "", "this", "unset"}));
    EXPECT_EQ(err, (std::vector<std::string>{"first", "second"}));
}

TEST(RunChild, SearchesNoPath)
{
    const auto ran = run_to_end({.program = "true"}, {});
    ASSERT_FALSE(ran.has_value());
    const auto* start = std::get_if<child_failure::StartFailed>(&ran.error());
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->error, std::errc::invalid_argument);
}

} // namespace
} // namespace larkspur
