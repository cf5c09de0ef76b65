#pragma once

// The distribution's news feed: fetched over HTTP with the settings' address and limits, and
// read into NewsItem records.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace larkspur {

// The first `limit` items of an RSS document, in its order: `title`, `link`, `pubDate` and
// `description` of each `item`, an element that is missing giving the empty string. Character
// references are decoded and CDATA sections taken as text; the description's HTML stays as the
// feed gives it. The reader loads nothing from the network, expands no entities and reads no
// DTD. Errors: a document that is not well-formed XML, or whose root is not `rss`.
Result<std::vector<NewsItem>> parse_news_feed(std::string_view document, std::uint64_t limit);

// The first `limit` items of the feed fetched from the settings' news address. Errors name the
// address: "fetching the news feed from 'URL': ..." or "reading the news feed from 'URL': ...".
Result<std::vector<NewsItem>> fetch_news_items(const Settings& settings, std::uint64_t limit);

// Seconds since 1970 of an RSS date (RFC 822, as `pubDate` writes it: "Sat, 14 Sep 2024
// 11:40:03 +0000"; the day name and the seconds optional, two-digit years, the zones UT, GMT, Z,
// the North American ones and numeric offsets). Nothing for any other text.
std::optional<std::int64_t> news_time(std::string_view published);

} // namespace larkspur
