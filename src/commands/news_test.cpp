// The news feed: the RSS reader on documents written for the tests, hostile ones included, and
// the news command run as the real program against a real HTTP server on 127.0.0.1.

#include "news.hpp"

#include "core/json_write.hpp"
#include "files.hpp"
#include "fixture.hpp"
#include "http_server.hpp"
#include "json_check.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace larkspur {
namespace {

// The text as a JSON string, quotes and escapes included. NewsServer needs this for the address,
// while it passes the timeout as a bare number.
std::string quoted(const std::string& text)
{
    return boost::json::serialize(boost::json::string(text));
}

std::string feed(const std::string& items)
{
    return R"(<?xml version="1.0" encoding="utf-8"?>)"
           R"(<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/" )"
           R"(xmlns:atom="http://www.w3.org/2005/Atom"><channel><title>Arch Linux: Recent news updates</title>)"
           R"(<link>https://archlinux.org/news/</link><description>The latest news</description>)"
           R"(<atom:link href="https://archlinux.org/feeds/news/" rel="self"/>)" +
           items + "</channel></rss>\n";
}

struct FeedCase {
    std::string name;
    std::string document;
    std::string expected; // the items as JSON
    // Last and with a default, so that only the case about the limit has to give one.
    std::uint64_t limit = 20;
};

TEST(ParseNewsFeed, Items)
{
    const std::string item_a =
        "<item><title>First</title><link>https://a/</link>"
        "<pubDate>Mon, 01 Jan 2024 00:00:00 +0000</pubDate><description>A</description></item>";
    const std::string item_b =
        "<item><title>Second</title><link>https://b/</link>"
        "<pubDate>Tue, 02 Jan 2024</pubDate><description>B</description></item>";
    // Text is decoded exactly once: `&#233;` is é and `&#x101;` is ā, `&amp;amp;` outside CDATA
    // ends as `&amp;`, and an `&amp;` inside CDATA stays as written. The summary keeps its white
    // space, as the trailing newline of the second decoded item shows, whereas title, link and
    // date lose theirs. The last case mixes stray items with one inside the second channel, and
    // only that one is expected.
    const std::vector<FeedCase> cases = {
        {"a feed without items", feed(""), "[]"},
        {"a bare rss element", "<rss/>", "[]"},
        {"items in the feed's order", feed(item_a + item_b),
         R"([{"title":"First","link":"https://a/","published":"Mon, 01 Jan 2024 00:00:00 +0000","summary":"A"},)"
         R"({"title":"Second","link":"https://b/","published":"Tue, 02 Jan 2024","summary":"B"}])"},
        {"at most the limit", feed(item_a + item_b),
         R"([{"title":"First","link":"https://a/","published":"Mon, 01 Jan 2024 00:00:00 +0000","summary":"A"}])",
         1},
        {"character references and CDATA decoded, the summary's HTML as given",
         feed("<item><title>Caf&#233; &amp; b&#x101;r &lt;3</title>"
              "<description><![CDATA[<p>A <a href=\"x\">link</a> &amp; more</p>]]></description>"
              "<link>https://x/?a=1&amp;b=2</link></item>"
              "<item><title>T</title><description>&lt;p&gt;Escaped &amp;amp; HTML&lt;/p&gt;\n"
              "</description></item>"),
         R"([{"title":"Café & bār <3","link":"https://x/?a=1&b=2","published":"",)"
         R"("summary":"<p>A <a href=\"x\">link</a> &amp; more</p>"},)"
         R"({"title":"T","link":"","published":"","summary":"<p>Escaped &amp; HTML</p>\n"}])"},
        {"missing elements give empty strings",
         feed("<item><title>Only a title</title></item><item/>"),
         R"([{"title":"Only a title","link":"","published":"","summary":""},)"
         R"({"title":"","link":"","published":"","summary":""}])"},
        {"white space around title, link and date trimmed",
         feed("<item><title>\n  Spaced  \n</title><link> https://s/ </link><pubDate>\tD\t</pubDate>"
              "</item>"),
         R"([{"title":"Spaced","link":"https://s/","published":"D","summary":""}])"},
        {"elements of other namespaces and deeper levels left out, the first of two kept",
         feed("<item><dc:title>Not this</dc:title><title>This</title><title>Nor this</title>"
              "<dc:creator>Someone</dc:creator><atom:link href=\"https://no/\"/>"
              "<source><title>Nor the source's</title></source><guid>https://g/</guid></item>"),
         R"([{"title":"This","link":"","published":"","summary":""}])"},
        {"an item outside the channel is no entry",
         "<rss><item><title>Stray</title></item><channel></channel>"
         "<other><item><title>Stray</title></item></other><channel><item/></channel></rss>",
         R"([{"title":"","link":"","published":"","summary":""}])"},
    };
    for (const auto& test : cases) {
        auto items = parse_news_feed(test.document, test.limit);
        // Ends the test on an error, since the next line dereferences the result.
        ASSERT_TRUE(items) << test.name << ": " << items.error().message;
        // Comparing the serialised text checks the order of the items and members as well, and
        // that a missing element is "" and not null.
        EXPECT_EQ(json::to_json(*items), test.expected) << test.name;
    }
}

// Nine levels of ten references each: a billion "lol"s if it were expanded.
std::string entity_bomb()
{
    // The document is about 830 bytes long, but each level is ten times the one before: lol1 is 30
    // bytes, lol2 is 300, and lol9 would be 3,000,000,000.
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n<!ENTITY lol0 \"lol\">\n";
    for (int level = 1; level <= 9; ++level) {
        text += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            text += "&lol" + std::to_string(level - 1) + ";";
        text += "\">\n";
    }
    // The reference stands in a title, so reading the item would need the expanded text.
    return text + "]>\n<rss><channel><item><title>&lol9;</title></item></channel></rss>\n";
}

// Each pair is a document and the start of its error. An HTML page that is well formed gets past
// the XML parser and is caught by the name of its root element, which is reported without its
// prefix: `rdf:RDF` gives 'RDF'. `&nbsp;` fails because XML itself defines only amp, lt, gt, quot
// and apos.
TEST(ParseNewsFeed, MalformedAndHostileDocumentsAreErrors)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"items":[]})", "malformed XML: line 1: Document is empty"},
        {"", "malformed XML"},
        {feed("<item><title>cut"), "malformed XML: line 1: "},
        {"<rss><channel></rss>", "malformed XML: line 1: Opening and ending tag mismatch"},
        {"<html><body>Service unavailable</body></html>",
         "not an RSS feed (the root element is 'html')"},
        {"<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>",
         "not an RSS feed (the root element is 'RDF')"},
        {feed("<item><title>a &nbsp; b</title></item>"),
         "malformed XML: line 1: Entity 'nbsp' not defined"},
        {entity_bomb(), "malformed XML: line "},
    };
    for (const auto& [document, message] : cases) {
        auto items = parse_news_feed(document, 20);
        ASSERT_FALSE(items) << document.substr(0, 60);
        // Only the start is compared, so a case can leave out the parser's further wording or, as
        // for the entity bomb, the line number.
        EXPECT_TRUE(items.error().message.starts_with(message))
            << document.substr(0, 60) << ": " << items.error().message;
    }
}

TEST(ParseNewsFeed, ExternalEntitiesAreNotLoaded)
{
    // An external entity or DTD would have to be read from the file system or the network.
    const fixture::TempDir directory("larkspur-news");
    // The file really exists, so a reader that loaded the entity would give "asecretb" as the
    // title instead of failing to find it.
    const auto secret = directory.path() / "secret";
    fixture::write_file(secret, "secret");
    const std::string document = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss SYSTEM \"file://" +
                                 secret.string() + "\" [\n<!ENTITY x SYSTEM \"file://" +
                                 secret.string() +
                                 "\">\n]>\n<rss><channel><item><title>a&x;b</title>"
                                 "<description>&x;</description></item></channel></rss>";
    auto items = parse_news_feed(document, 20);
    ASSERT_TRUE(items) << items.error().message;
    // The references vanish from the text and the document is still accepted: "a&x;b" becomes
    // "ab", and the summary is empty.
    EXPECT_EQ(json::to_json(*items), R"([{"title":"ab","link":"","published":"","summary":""}])");
}

// The server is declared before the system because members are initialised in that order, and the
// system's settings need the server's address.
struct NewsServer {
    fixture::HttpServer server;
    fixture::System system;

    explicit NewsServer(std::int64_t timeout_seconds = 10)
        : system(fixture::SystemBuilder()
                     .setting("news_url", quoted(server.url("/feeds/news/")))
                     .setting("http_timeout_seconds", std::to_string(timeout_seconds))
                     .build())
    {
    }
};

TEST(News, WholeDocumentAndLimit)
{
    NewsServer news;
    std::string items;
    // 25 items are more than the default limit of 20, so the run without an operand shows that the
    // default cuts the list.
    for (int i = 1; i <= 25; ++i)
        items += "<item><title>News " + std::to_string(i) + "</title><link>https://n/" +
                 std::to_string(i) + "</link><pubDate>D" + std::to_string(i) +
                 "</pubDate><description>&lt;p&gt;S&lt;/p&gt;</description></item>";
    news.server.serve("/feeds/news/", {.body = feed(items), .content_type = "application/rss+xml"});

    const auto one = fixture::run_backend(news.system, {"news", "1"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.err, "");
    // The whole output is compared, down to the closing newline, so any extra member or line fails
    // the test.
    EXPECT_EQ(one.out, R"({"items":[{"title":"News 1","link":"https://n/1","published":"D1",)"
                       R"("summary":"<p>S</p>"}]})"
                       "\n");
    const auto by_default = fixture::run_backend(news.system, {"news"});
    ASSERT_EQ(by_default.exit_code, 0) << by_default.err;
    const auto titles = fixture::parse_object(by_default.out).at("items").as_array();
    ASSERT_EQ(titles.size(), 20u);
    // The twentieth item being "News 20" shows that the first items are kept, not the latest 20 of
    // the 25.
    EXPECT_EQ(titles.back().at("title").as_string(), "News 20");

    // Serving the same path again replaces the answer. An empty feed is a success with an empty
    // list.
    news.server.serve("/feeds/news/", {.body = feed("")});
    EXPECT_EQ(fixture::run_backend(news.system, {"news"}).out, "{\"items\":[]}\n");
}

// Takes one server through three failures in turn: a bad status, a body that is not XML, and no
// answer. A failed request is reported as "fetching", an unreadable document as "reading", and
// both name the address.
TEST(News, ErrorsNameTheFeed)
{
    // One second, so that the request that is never answered does not hold up the test for the
    // default ten.
    NewsServer news(1);
    const std::string url = news.server.url("/feeds/news/");
    // The body is a valid feed, so the error can only come from the status.
    news.server.serve("/feeds/news/", {.status = 500, .body = feed("")});
    const auto broken = fixture::run_backend(news.system, {"news"});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out,
              "{\"error\":\"fetching the news feed from '" + url + "': HTTP status 500\"}\n");

    news.server.serve("/feeds/news/", {.body = R"({"items":[]})"});
    const auto not_xml = fixture::run_backend(news.system, {"news"});
    // This case and the next look at the error stream, where the message follows the program's
    // name; the first one checks the JSON document on the output.
    EXPECT_EQ(not_xml.exit_code, 1);
    EXPECT_TRUE(not_xml.err.starts_with("larkspur-backend: reading the news feed from '" + url +
                                        "': malformed XML: line 1: "))
        << not_xml.err;

    news.server.never_answer("/feeds/news/");
    const auto hung = fixture::run_backend(news.system, {"news"});
    EXPECT_EQ(hung.exit_code, 1);
    EXPECT_TRUE(hung.err.starts_with("larkspur-backend: fetching the news feed from '" + url +
                                     "': Operation timed out after"))
        << hung.err;

    // The values just outside the accepted range of 1 to 1000.
    for (const std::string limit : {"0", "1001"}) {
        const auto bad_limit = fixture::run_backend(news.system, {"news", limit});
        EXPECT_EQ(bad_limit.exit_code, 1);
        EXPECT_EQ(bad_limit.out, "{\"error\":\"limit must be between 1 and 1000\"}\n");
    }
    // A bad limit is refused before anything is fetched.
    EXPECT_EQ(news.server.requests("/feeds/news/"), 3u);
}

} // namespace
} // namespace larkspur
