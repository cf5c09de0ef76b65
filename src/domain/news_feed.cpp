/*
 * Fetches an RSS feed, reads its items out of the XML and converts RSS dates to seconds since
 * 1970. The fetch hands the response body to the parser, which sets up a libxml2 pull reader and
 * lets a small state machine collect items node by node. Failures travel back as errors, and the
 * fetch adds the address to them. Date conversion stands apart: it takes a date's text, cuts it
 * into words and checks each before computing the time.
 */
#include "domain/news_feed.hpp"

#include "core/http.hpp"
#include "core/text.hpp"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace larkspur {

namespace {

// No network, no entity substitution (XML_PARSE_NOENT), no DTD loading or validation; errors
// go to our handler instead of standard error.
constexpr int k_reader_options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

struct ReaderDeleter {
    void operator()(xmlTextReader* reader) const { xmlFreeTextReader(reader); }
};

// The first error the parser reports, with its line.
void keep_first_error(void* user, xmlErrorPtr error)
{
    // The pointer is the string registered with the handler. A stored message starts with "line ",
    // so it is never empty and later errors leave it alone.
    auto& message = *static_cast<std::string*>(user);
    if (!message.empty() || error == nullptr)
        return;
    std::string text = error->message != nullptr ? error->message : "malformed document";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    message = "line " + std::to_string(error->line) + ": " + text;
}

std::string_view view(const xmlChar* text)
{
    // Building a string_view from a null pointer is undefined, and libxml2 returns null for an
    // absent value.
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

// Which field of the item an element directly inside `item` fills, if any.
std::string* field_of(NewsItem& item, std::string_view element)
{
    if (element == "title")
        return &item.title;
    if (element == "link")
        return &item.link;
    if (element == "pubDate")
        return &item.published;
    if (element == "description")
        return &item.summary;
    return nullptr;
}

// Walks the document one node at a time. Depth 0 is the root (`rss`), items sit at depth 2
// (rss/channel/item) and their fields at depth 3; text anywhere inside a field belongs to it.
class FeedReader {
public:
    FeedReader(xmlTextReader* reader, std::uint64_t limit) : m_reader(reader), m_limit(limit)
    {
        // libxml2 keeps this address, so the object must stay where it is while the reader is
        // being read.
        xmlTextReaderSetStructuredErrorHandler(reader, keep_first_error, &m_first_error);
    }
    FeedReader(const FeedReader&) = delete; // the reader holds a pointer to m_first_error
    FeedReader& operator=(const FeedReader&) = delete;

    Result<std::vector<NewsItem>> read_all()
    {
        int status = 0;
        // The read gives 1 for a node, 0 at the end of the document and a negative number on a
        // parse error. The walk goes on after the limit is reached, so malformed XML behind the
        // last wanted item still fails the whole document.
        while ((status = xmlTextReaderRead(m_reader)) == 1)
            if (auto step = visit(); !step)
                return std::unexpected(std::move(step.error()));
        if (status < 0)
            return fail(m_first_error.empty() ? "malformed XML"
                                              : "malformed XML: " + m_first_error);
        if (!m_seen_root)
            return fail("empty document");
        return std::move(m_items);
    }

private:
    Result<> visit()
    {
        const int type = xmlTextReaderNodeType(m_reader);
        const int depth = xmlTextReaderDepth(m_reader);
        switch (type) {
        case XML_READER_TYPE_ELEMENT: return start_element(depth);
        case XML_READER_TYPE_END_ELEMENT: end_element(depth); return {};
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            // The text of a field can arrive as several nodes, so it is appended: "a<![CDATA[b]]>"
            // gives "ab". Outside a field, such as in the indentation between elements, the text
            // is dropped.
            if (m_field != nullptr)
                m_text.append(view(xmlTextReaderConstValue(m_reader)));
            return {};
        default: return {};
        }
    }

    Result<> start_element(int depth)
    {
        const std::string_view name = view(xmlTextReaderConstLocalName(m_reader));
        // The local name leaves out the prefix, so an "atom:link" also reads as "link"; requiring
        // no namespace keeps it from filling the item's link.
        const bool no_namespace = xmlTextReaderConstNamespaceUri(m_reader) == nullptr;
        // An element written as <x/> produces no end node. Opening a state for it would leave that
        // state open, so the branches below that open one require a non-empty element.
        const bool empty = xmlTextReaderIsEmptyElement(m_reader) == 1;
        if (depth == 0) {
            if (name != "rss" || !no_namespace)
                return fail("not an RSS feed (the root element is '" + std::string(name) + "')");
            m_seen_root = true;
        } else if (depth == 1) {
            m_in_channel = name == "channel" && no_namespace && !empty;
        } else if (depth == 2 && m_in_channel && name == "item" && no_namespace && !empty) {
            m_item.emplace();
        } else if (depth == 3 && m_item && no_namespace && !empty) {
            // Depth 3 alone is not enough: the title inside a channel's image is just as deep, but
            // no item is open there. An earlier occurrence that came out empty does not count as a
            // value, so a later one can still fill the field.
            std::string* field = field_of(*m_item, name);
            // A field given twice keeps its first value.
            if (field != nullptr && field->empty()) {
                m_field = field;
                m_text.clear();
            }
        } else if (depth == 2 && m_in_channel && name == "item" && no_namespace) {
            // An <item/> has no end node to add it later, so it is added here with empty fields
            // and counts towards the limit.
            add_item(NewsItem{});
        }
        return {};
    }

    void end_element(int depth)
    {
        // An end node has the depth of its start node. Elements nested in a field end at depth 4
        // or more and so leave the field open, their text being part of it. The summary keeps its
        // surrounding white space; the other fields are trimmed.
        if (depth == 3 && m_field != nullptr) {
            *m_field = m_field == &m_item->summary ? m_text : std::string(trim(m_text));
            m_field = nullptr;
        } else if (depth == 2 && m_item) {
            add_item(std::move(*m_item));
            // Moving from the optional's value leaves the optional engaged, so it needs the reset
            // to mark that no item is open.
            m_item.reset();
        } else if (depth == 1) {
            m_in_channel = false;
        }
    }

    void add_item(NewsItem item)
    {
        if (m_items.size() < m_limit)
            m_items.push_back(std::move(item));
    }

    xmlTextReader* m_reader;
    std::uint64_t m_limit;
    bool m_seen_root = false;
    bool m_in_channel = false;
    std::vector<NewsItem> m_items;
    std::optional<NewsItem> m_item; // the item being read
    // Points into m_item, so it must be null again before m_item is reset; a field's end node
    // comes before its item's, which ensures that.
    std::string* m_field = nullptr; // the field of m_item being read
    std::string m_text;             // one buffer for the text of every field
    std::string m_first_error;
};

} // namespace

Result<std::vector<NewsItem>> parse_news_feed(std::string_view document, std::uint64_t limit)
{
    // xmlReaderForMemory takes the size as an int, so a larger document would not survive the cast
    // below.
    if (document.size() > static_cast<std::size_t>(INT_MAX))
        return fail("the document is too large");
    const std::unique_ptr<xmlTextReader, ReaderDeleter> reader(xmlReaderForMemory(
        document.data(), static_cast<int>(document.size()), nullptr, nullptr, k_reader_options));
    if (!reader)
        return fail("the XML reader could not start");
    // The FeedReader is a temporary that is gone before the unique_ptr frees the underlying
    // reader.
    return FeedReader(reader.get(), limit).read_all();
}

Result<std::vector<NewsItem>> fetch_news_items(const Settings& settings, std::uint64_t limit)
{
    const std::string url = settings.news_url;
    auto body = http_get({.url = url, .timeout_seconds = settings.http_timeout_seconds});
    if (!body)
        return std::unexpected(
            std::move(body.error()).with_context("fetching the news feed from '" + url + "'"));
    auto items = parse_news_feed(*body, limit);
    if (!items)
        return std::unexpected(
            std::move(items.error()).with_context("reading the news feed from '" + url + "'"));
    return items;
}

namespace {

// The next word of `text` (letters, digits, '+', '-', ':'), skipping spaces and commas.
std::string_view next_word(std::string_view& text)
{
    // Takes the word off the front of the caller's view, so successive calls walk through the
    // text. An empty result means that nothing is left.
    const auto start = text.find_first_not_of(" \t,");
    if (start == std::string_view::npos) {
        text = {};
        return {};
    }
    text.remove_prefix(start);
    const auto end = std::min(text.find_first_of(" \t,"), text.size());
    const std::string_view word = text.substr(0, end);
    text.remove_prefix(end);
    return word;
}

std::optional<int> number_of(std::string_view word)
{
    // Four digits at most keep the value within 9999, so it cannot overflow. Signs are refused
    // like any other non-digit.
    if (word.empty() || word.size() > 4)
        return std::nullopt;
    int value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<int> month_of(std::string_view word)
{
    static constexpr std::array<std::string_view, 12> k_months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() < 3)
        return std::nullopt;
    // Only the first three letters count, in either case: "September" and "sep" both give 8, since
    // months run from 0 as tm_mon expects.
    const std::string lower = to_lower(word.substr(0, 3));
    for (std::size_t i = 0; i < k_months.size(); ++i)
        if (lower == k_months[i])
            return static_cast<int>(i);
    return std::nullopt;
}

// The zone's offset from UTC in seconds.
std::optional<std::int64_t> zone_offset(std::string_view zone)
{
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        const auto hours = number_of(zone.substr(1, 2));
        const auto minutes = number_of(zone.substr(3, 2));
        if (!hours || !minutes)
            return std::nullopt;
        // "+0530" gives (5 * 60 + 30) * 60 = 19800 seconds, and "-0700" gives -25200.
        const std::int64_t offset = (*hours * 60 + *minutes) * 60;
        return zone[0] == '+' ? offset : -offset;
    }
    static constexpr std::pair<std::string_view, int> k_zones[] = {
        {"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
        {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7},
    };
    for (const auto& [name, hours] : k_zones)
        if (zone == name)
            return std::int64_t{hours} * 3600;
    return std::nullopt;
}

} // namespace

std::optional<std::int64_t> news_time(std::string_view published)
{
    std::string_view rest = published;
    std::string_view word = next_word(rest);
    // A first word that is not a number is skipped without checking that it names a day.
    if (!word.empty() && !number_of(word))
        word = next_word(rest); // the day name
    const auto day = number_of(word);
    const auto month = month_of(next_word(rest));
    auto year = number_of(next_word(rest));
    const std::string_view clock = next_word(rest);
    const auto offset = zone_offset(next_word(rest));
    // The words must be taken in the order of the date, and the last call here makes sure that
    // none follows the zone.
    if (!day || !month || !year || !offset || *day < 1 || *day > 31 || !next_word(rest).empty())
        return std::nullopt;
    // Two-digit years split at 50: 24 becomes 2024 and 99 becomes 1999.
    if (*year < 100)
        *year += *year < 50 ? 2000 : 1900;
    const auto hour = number_of(clock.substr(0, 2));
    // substr throws when it starts beyond the end, so the length is tested before each of these
    // cuts. A clock without seconds counts as second 0.
    const auto minute = clock.size() >= 5 ? number_of(clock.substr(3, 2)) : std::nullopt;
    const auto second = clock.size() == 8 ? number_of(clock.substr(6, 2)) : std::optional<int>(0);
    // The length test comes first, so that indexes 2 and 5 exist when they are read. Second 60 is
    // let through for leap seconds.
    if ((clock.size() != 5 && clock.size() != 8) || clock[2] != ':' ||
        (clock.size() == 8 && clock[5] != ':') || !hour || !minute || !second || *hour > 23 ||
        *minute > 59 || *second > 60)
        return std::nullopt;
    std::tm fields{};
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    // timegm reads the fields as UTC whatever the local time zone, and subtracting the offset
    // corrects for the feed's zone: 13:40:03 +0200 becomes 11:40:03 UTC.
    return static_cast<std::int64_t>(::timegm(&fields)) - *offset;
}

} // namespace larkspur
