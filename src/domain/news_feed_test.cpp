// The dates of the news feed, which the briefing compares with the pacman log's.

#include "domain/news_feed.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkspur {
namespace {

// The accepted texts spell one instant in different ways, so a mistake in the zone, the short year
// or the optional day name shows as a different number. The one without seconds lands three
// seconds earlier. "Sept" is refused for its missing zone, not for the month, which is matched by
// three letters.
TEST(NewsTime, Rfc822Dates)
{
    constexpr std::int64_t k_noon = 1726314003; // 2024-09-14 11:40:03 UTC
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"Sat, 14 Sep 2024 11:40:03 +0000", k_noon},
        {"14 Sep 2024 11:40:03 +0000", k_noon},
        {"Sat, 14 Sep 2024 13:40:03 +0200", k_noon},
        {"Sat, 14 Sep 2024 07:40:03 EDT", k_noon},
        {"Sat, 14 Sep 2024 11:40:03 GMT", k_noon},
        {"Sat, 14 Sep 24 11:40:03 UT", k_noon},
        {"Sat, 14 sep 2024 11:40 Z", k_noon - 3},
        {"Sat,14 Sep 2024 11:40:03 +0000", k_noon},
        {"", std::nullopt},
        {"2024-09-14T11:40:03Z", std::nullopt},
        {"Sat, 14 Sept 2024 11:40:03", std::nullopt},
        {"Sat, 32 Sep 2024 11:40:03 +0000", std::nullopt},
        {"Sat, 14 Sep 2024 25:40:03 +0000", std::nullopt},
        {"Sat, 14 Foo 2024 11:40:03 +0000", std::nullopt},
        {"Sat, 14 Sep 2024 11:40:03 +0000 extra", std::nullopt},
    };
    // The text is printed on a mismatch to tell which case failed.
    for (const auto& [text, time] : cases)
        EXPECT_EQ(news_time(text), time) << text;
}

} // namespace
} // namespace larkspur
