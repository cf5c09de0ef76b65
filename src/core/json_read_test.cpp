// A described record read from a JSON object: its members in order, the keys it needs, the
// words for a wrong value.

#include "core/json_read.hpp"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace larkspur::json {
namespace {

// The defaults differ from the values in the documents below, so a member that was never written
// can be told from one that was read.
struct Record {
    std::string name = "unset";
    bool flag = false;
    std::size_t size = 7;
    std::optional<std::string> note = "unset";
    std::vector<std::string> items = {"unset"};
};
// This order, not that of the keys in a document, decides which mistake is reported first.
BOOST_DESCRIBE_STRUCT(Record, (), (name, flag, size, note, items))

struct ReadCase {
    std::string label;
    std::string document;
    MissingKeys missing;
    std::string message; // empty: read
};

TEST(ReadDescribed, ReadsEveryMemberOrNamesTheFirstMistake)
{
    // In "the first mistake in member order" both size and flag are wrong and size stands first in
    // the text, yet flag is reported because it is described before size.
    const ReadCase cases[] = {
        {"every key", R"({"name":"a","flag":true,"size":3,"note":null,"items":["x","y"]})",
         MissingKeys::only_optional, ""},
        {"unknown keys", R"({"other":1,"name":"a","flag":true,"size":3,"more":[]})",
         MissingKeys::only_optional, ""},
        {"a required key missing", R"({"flag":true,"size":3})", MissingKeys::only_optional,
         "key 'name' is missing"},
        {"any key missing", R"({"size":3})", MissingKeys::allowed, ""},
        {"the first mistake in member order", R"({"size":-1,"name":"a","flag":1})",
         MissingKeys::only_optional, "key 'flag': expected true or false"},
        {"a wrong value before a missing key", R"({"name":5})", MissingKeys::only_optional,
         "key 'name': expected a string"},
        {"a fraction", R"({"name":"a","flag":false,"size":1.5})", MissingKeys::allowed,
         "key 'size': expected a count"},
        {"a negative count", R"({"size":-1})", MissingKeys::allowed,
         "key 'size': expected a count"},
        {"a number for a string or null", R"({"note":5})", MissingKeys::allowed,
         "key 'note': expected a string or null"},
        {"a list of numbers", R"({"items":[1]})", MissingKeys::allowed,
         "key 'items': expected a list of strings"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        // A new record for each case, since a failed read keeps the members read before the
        // mistake.
        Record record;
        // The parsed document is a temporary that lives until the end of this statement; the
        // record holds copies of its strings.
        const auto read =
            read_described(boost::json::parse(test.document).as_object(), record, test.missing);
        // An empty message stands for success, so one comparison covers both outcomes and shows
        // the unexpected words when it fails.
        EXPECT_EQ(read ? "" : read.error().message, test.message);
    }
}

TEST(ReadDescribed, MissingKeysLeaveTheirMembersAndValuesReplaceThem)
{
    Record record;
    // The size is the largest 64-bit unsigned number, which arrives as uint64, while the 3 in the
    // cases above arrives as int64.
    ASSERT_TRUE(read_described(
        boost::json::parse(R"({"name":"a","flag":true,"size":18446744073709551615})").as_object(),
        record, MissingKeys::only_optional));
    EXPECT_EQ(record.name, "a");
    EXPECT_TRUE(record.flag);
    EXPECT_EQ(record.size, 18446744073709551615ULL);
    // A missing key is not the same as null: the optional keeps its old text here and is reset
    // only by the explicit null below.
    EXPECT_EQ(record.note, "unset");
    EXPECT_EQ(record.items, std::vector<std::string>{"unset"});

    // Reads into the same record again, so that name must survive from the first document.
    ASSERT_TRUE(read_described(boost::json::parse(R"({"note":null,"items":[]})").as_object(),
                               record, MissingKeys::allowed));
    EXPECT_EQ(record.note, std::nullopt);
    EXPECT_TRUE(record.items.empty());
    EXPECT_EQ(record.name, "a");
}

} // namespace
} // namespace larkspur::json
