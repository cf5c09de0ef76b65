/*
 * Fetches the news items, wraps them in a response and writes it as a document.
 */
#include "news.hpp"

#include "protocol/output.hpp"

namespace larkspur {

Result<NewsResponse> news_feed(const Settings& settings, std::uint64_t limit)
{
    auto items = fetch_news_items(settings, limit);
    if (!items)
        return std::unexpected(std::move(items.error()));
    return NewsResponse{.items = std::move(*items)};
}

Result<> run_news(const Operands& operands)
{
    const auto limit = operands.count(2, 20);
    // Checked before the settings are opened, so a bad limit ends the command early.
    if (auto valid = validate_pagination(0, limit); !valid)
        return valid;
    return with_settings(
        [&](const Settings& settings) { return write_document(news_feed(settings, limit)); });
}

} // namespace larkspur
