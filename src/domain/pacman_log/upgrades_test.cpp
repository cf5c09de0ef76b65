// What the aftercare commands read from the pacman log: timestamps, the newest full system
// upgrade read from the end back, and the files removals saved.

#include "domain/pacman_log/upgrades.hpp"

#include "files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace larkspur::pacman_log {
namespace {

namespace fs = std::filesystem;

// The time zone is fixed because the form without an offset goes through mktime, whose result
// depends on it.
TEST(LogTime, BothTimestampForms)
{
    ::setenv("TZ", "UTC", 1);
    // The first three rows are one instant, 09:20:30 UTC, written with different offsets. The old
    // form has no seconds and so lies 30 lower. Mixed forms, such as a T without an offset or a
    // space with seconds, give nothing.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2024-01-31T10:20:30+0100", 1706692830},
        {"2024-01-31T09:20:30+0000", 1706692830},
        {"2024-01-31T04:50:30-0430", 1706692830},
        {"2024-01-31 09:20", 1706692800},
        {"2024-13-31T10:20:30+0100", std::nullopt},
        {"2024-01-31T10:20:30", std::nullopt},
        {"2024-01-31 09:20:30", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, time] : cases)
        EXPECT_EQ(log_time(text), time) << text;
}

// A filler line that neither search may match. Minutes wrap at 60 while the package number goes
// on: 61 gives 10:01 and package-61.
std::string line(int i)
{
    return "[2024-02-01T10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) +
           ":00+0000] [ALPM] upgraded package-" + std::to_string(i) + " (1.0-1 -> 1.1-1)\n";
}

TEST(LastFullUpgrade, TheNewestLineFromTheEndBack)
{
    const fixture::TempDir dir("larkspur-log");
    const fs::path log = dir.path() / "pacman.log";
    // The newest upgrade line lies 200 KiB before the end, so several blocks are read back,
    // and the lines after it that merely look like one do not count.
    std::string text = "[2009-03-01 10:20] starting full system upgrade\n"
                       "[2024-01-31T10:00:00+0100] [PACMAN] starting full system upgrade\n"
                       "[2024-02-01T10:00:00+0000] [PACMAN] starting full system upgrade\n";
    // With four-digit numbers a line is 73 bytes long, so the filler comes to about 213 KiB, more
    // than three blocks of 64 KiB.
    for (int i = 0; i < 3000; ++i)
        text += line(i);
    // In order: a wrong tag, a word too many, a scriptlet's tag, no timestamp, and another message
    // that ends the file without a line feed.
    text += "[2024-02-02T10:00:00+0000] [ALPM] starting full system upgrade\n"
            "[2024-02-02T10:00:00+0000] [PACMAN] starting full system upgrade now\n"
            "[2024-02-02T10:00:00+0000] [ALPM-SCRIPTLET] starting full system upgrade\n"
            "starting full system upgrade\n"
            "[2024-02-02T10:00:00+0000] [PACMAN] Running 'pacman -Syu'";
    fixture::write_file(log, text);
    auto last = last_full_upgrade(log);
    ASSERT_TRUE(last) << last.error().message;
    ASSERT_TRUE(*last);
    // The last of the three real upgrade lines wins; a search from the front would have met the
    // one of 2009 first.
    EXPECT_EQ((*last)->timestamp, "2024-02-01T10:00:00+0000");
    EXPECT_EQ((*last)->time, 1706781600);

    // The carriage return must not keep the line from matching, and the old form has no tag.
    fixture::write_file(log, "[2009-03-01 10:20] starting full system upgrade\r\n" + line(1));
    last = last_full_upgrade(log);
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->timestamp, "2009-03-01 10:20");

    fixture::write_file(log, line(1) + line(2));
    last = last_full_upgrade(log);
    ASSERT_TRUE(last);
    // The outer result succeeded; it is the optional inside that is empty. An empty file and a
    // missing one must answer alike.
    EXPECT_FALSE(*last);
    fixture::write_file(log, "");
    EXPECT_FALSE(*last_full_upgrade(log));
    EXPECT_FALSE(*last_full_upgrade(dir.path() / "missing.log"));

    // A directory exists, so it is not covered by the empty answer for a missing file; the error
    // has to name the log.
    const auto directory = last_full_upgrade(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().message,
              "reading pacman log '" + dir.path().string() + "': Is a directory");
}

TEST(SavedPacsaveFiles, EachOnceInOrder)
{
    const fixture::TempDir dir("larkspur-log");
    const fs::path log = dir.path() / "pacman.log";
    // Far enough into the file that the lines are read over several blocks.
    std::string before;
    for (int i = 0; i < 3000; ++i)
        before += line(i);
    // Lines with and without a tag count. The .pacnew line lacks " saved as ", and the scriptlet's
    // line has it but does not start with "warning: ". The second mention of b.conf must add
    // nothing, and the final line has no line feed, so it is found only if the rest of the buffer
    // is examined after the last read.
    fixture::write_file(
        log,
        before +
            "[2012-05-01 10:20] warning: /etc/old.conf saved as /etc/old.conf.pacsave\n"
            "[2024-01-31T10:20:30+0100] [ALPM] warning: /etc/b.conf saved as /etc/b.conf.pacsave\n"
            "[2024-01-31T10:20:30+0100] [ALPM] warning: /etc/a.conf installed as "
            "/etc/a.conf.pacnew\n"
            "[2024-01-31T10:20:31+0100] [ALPM-SCRIPTLET] it was saved as something\n"
            "[2024-02-01T10:20:30+0100] [ALPM] warning: /etc/b.conf saved as /etc/b.conf.pacsave\n"
            "[2024-02-01T10:20:30+0100] [ALPM] warning: /etc/c saved as /etc/c.pacsave");
    auto saved = saved_pacsave_files(log);
    ASSERT_TRUE(saved) << saved.error().message;
    // In order of mention, which sorting would change: /etc/old.conf.pacsave would come last.
    EXPECT_EQ(*saved, (std::vector<std::string>{"/etc/old.conf.pacsave", "/etc/b.conf.pacsave",
                                                "/etc/c.pacsave"}));
    // A missing log is a success with an empty list, unlike the directory below.
    EXPECT_TRUE(saved_pacsave_files(dir.path() / "missing.log")->empty());
    EXPECT_FALSE(saved_pacsave_files(dir.path()));
}

} // namespace
} // namespace larkspur::pacman_log
