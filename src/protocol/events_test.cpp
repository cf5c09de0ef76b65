/*
 * Pins the exact JSON text of stream events and records, then the line that reaches standard
 * output. The first three tests compare returned strings, while the last one swaps the process's
 * standard output for a pipe and reads the line back. For the types covered, reordering the fields
 * in a BOOST_DESCRIBE_STRUCT line makes a comparison fail.
 */
#include "protocol/events.hpp"

#include "core/file_io.hpp"
#include "protocol/models.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>

namespace larkspur {
namespace {

TEST(StreamEvent, EachKindHasItsKeysInOrder)
{
    // An empty Omittable drops its key, as in the "init" download, whereas an empty std::optional
    // is written as null, as in "transaction_start". The SIZE_MAX row expects a 64-bit
    // std::size_t.
    const struct {
        StreamEvent event;
        std::string line;
    } cases[] = {
        {events::Log{"warning", "disk \"full\"\\ soon\n\ttab\x01"},
         R"({"type":"log","level":"warning","message":"disk \"full\"\\ soon\n\ttab\u0001"})"},
        {events::Progress{"upgrade", "glibc", 42, 3, 17},
         R"({"type":"progress","operation":"upgrade","package":"glibc","percent":42,"current":3,"total":17})"},
        {events::Progress{"remove", "", -1, 0, SIZE_MAX},
         R"({"type":"progress","operation":"remove","package":"","percent":-1,"current":0,"total":18446744073709551615})"},
        {events::Download{"core.db", "init", {}, {}},
         R"({"type":"download","filename":"core.db","event":"init"})"},
        {events::Download{"core.db", "retry", {}, {}},
         R"({"type":"download","filename":"core.db","event":"retry"})"},
        {events::Download{"x.pkg.tar.zst", "progress", 10, -1},
         R"({"type":"download","filename":"x.pkg.tar.zst","event":"progress","downloaded":10,"total":-1})"},
        {events::Download{"x.pkg.tar.zst", "completed", {}, INT64_MIN},
         R"({"type":"download","filename":"x.pkg.tar.zst","event":"completed","total":-9223372036854775808})"},
        {events::Event{"transaction_start", std::nullopt},
         R"({"type":"event","event":"transaction_start","package":null})"},
        {events::Event{"scriptlet_info", "line\r\nbreak"},
         R"({"type":"event","event":"scriptlet_info","package":"line\r\nbreak"})"},
        {events::Complete{true, std::nullopt},
         R"({"type":"complete","success":true,"message":null})"},
        {events::Complete{false, "boom"},
         R"({"type":"complete","success":false,"message":"boom"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_to_json(c.event), c.line);
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters)
{
    // Truncated sequence, overlong slash, surrogate, above U+10FFFF, stray continuation byte.
    const std::string text = "a\xC3"
                             "b\xC0\xAF"
                             "c\xED\xA0\x80"
                             "d\xF4\x90\x80\x80"
                             "e\x80"
                             "\xC3\xA9\xF0\x9F\x98\x80";
    // The replacements (EF BF BD) number 1 for the cut C3, 2 for C0 AF, 3 for ED A0 80, 4 for F4
    // 90 80 80 and 1 for the stray 80; the two valid characters at the end pass through unchanged.
    // The literals are split because a letter such as b right after \xC3 would be read as one more
    // hex digit.
    EXPECT_EQ(json::to_json(text), "\"a\xEF\xBF\xBD"
                                   "b\xEF\xBF\xBD\xEF\xBF\xBD"
                                   "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                   "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                   "e\xEF\xBF\xBD\xC3\xA9\xF0\x9F\x98\x80\"");
}

TEST(JsonWriter, RecordsWriteEveryKeyAndInheritedFieldsFirst)
{
    // Fields left unset show their empty forms: null for an optional, [] for a list, 0 for a
    // number.
    SyncPackageDetails details;
    details.name = "zlib";
    details.version = "1:1.3-2";
    details.depends = {"glibc"};
    details.download_size = 5;
    details.repository = "core";
    EXPECT_EQ(json::to_json(details),
              R"({"name":"zlib","version":"1:1.3-2","description":null,"url":null,"licenses":[],)"
              R"("groups":[],"provides":[],"depends":["glibc"],"optdepends":[],"conflicts":[],)"
              R"("replaces":[],"download_size":5,"installed_size":0,"packager":null,)"
              R"("architecture":null,"build_date":0,"repository":"core"})");
}

TEST(EmitEvent, WritesOneLineAndSurvivesAClosedPipe)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);
    const FileDescriptor saved(::dup(STDOUT_FILENO));
    ::dup2(write_end.get(), STDOUT_FILENO);
    emit_event(events::Log{"info", "hello"});
    write_end.close();
    char buffer[128] = {};
    // The event must be emitted before this read, which would otherwise block, since standard
    // output still holds the write end open.
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer - 1);
    read_end.close();
    // Now stdout is a pipe without a reader: the write fails with EPIPE and is dropped.
    ::signal(SIGPIPE, SIG_IGN);
    emit_event(events::Log{"info", "nobody listens"});
    ::dup2(saved.get(), STDOUT_FILENO);
    // Compared only once standard output is restored, so that a failure report does not go into
    // the broken pipe.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "{\"type\":\"log\",\"level\":\"info\",\"message\":\"hello\"}\n");
}

} // namespace
} // namespace larkspur
