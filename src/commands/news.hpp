#pragma once

// The distribution's news: its RSS feed, fetched and read into NewsItem records.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "domain/news_feed.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <cstdint>

namespace larkspur {

// The first `limit` items of the feed fetched from the settings' news address.
Result<NewsResponse> news_feed(const Settings& settings, std::uint64_t limit);

// news [limit], 20 items when it is not given.
Result<> run_news(const Operands& operands);

} // namespace larkspur
