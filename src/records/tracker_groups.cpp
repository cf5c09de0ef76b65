#include "records/tracker_groups.hpp"

#include "core/json_read.hpp"
#include "core/parallel.hpp"
#include "records/cached_document.hpp"

#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace larkspur {

namespace {

constexpr std::array<std::string_view, 5> k_statuses = {"Unknown", "Not affected", "Vulnerable",
                                                        "Testing", "Fixed"};
constexpr std::array<std::string_view, 5> k_severities = {"Unknown", "Low", "Medium", "High",
                                                          "Critical"};

bool is_one_of(std::string_view word, const auto& words)
{
    return std::ranges::find(words, word) != words.end();
}

// Every key required, each of its type, and the words and versions usable.
Result<> read_group(const boost::json::value& value, TrackerGroup& group)
{
    const auto* object = value.if_object();
    if (object == nullptr)
        return fail("expected a JSON object");
    using Members = boost::describe::describe_members<TrackerGroup, boost::describe::mod_public>;
    Result<> outcome;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        if (!outcome)
            return;
        const auto* field = object->if_contains(member.name);
        if (field == nullptr) {
            outcome = fail(std::string("key '") + member.name + "' is missing");
            return;
        }
        if (auto read = json::read_value(*field, group.*member.pointer); !read)
            outcome = std::unexpected(
                std::move(read.error()).with_context(std::string("key '") + member.name + "'"));
    });
    if (!outcome)
        return outcome;
    if (!is_one_of(group.status, k_statuses))
        return fail("unknown status '" + group.status + "'");
    if (!is_one_of(group.severity, k_severities))
        return fail("unknown severity '" + group.severity + "'");
    if (group.affected.empty())
        return fail("key 'affected': an empty version");
    if (group.fixed && group.fixed->empty())
        return fail("key 'fixed': an empty version");
    return {};
}

// The groups of `values`, the first of them at `position` (from 0) in the whole array, into
// `result`, a warning for each one left out.
void read_groups(const boost::json::array& values, std::size_t position, TrackerGroups& result)
{
    result.groups.reserve(result.groups.size() + values.size());
    for (const auto& value : values) {
        ++position;
        TrackerGroup group;
        if (auto read = read_group(value, group); !read) {
            std::string which = "security tracker group " + std::to_string(position);
            const auto* object = value.if_object();
            const auto* name = object != nullptr ? object->if_contains("name") : nullptr;
            if (name != nullptr && name->is_string())
                which += " ('" + std::string(name->as_string()) + "')";
            result.warnings.push_back(which + " left out: " + read.error().message);
            continue;
        }
        result.groups.push_back(std::move(group));
    }
}

// An array of Arch's size is parsed in parts on threads of their own. Below this, one parse is
// as quick.
constexpr std::size_t k_parts_from_bytes = std::size_t{256} * 1024;
constexpr unsigned k_most_parts = 4;

// Where the array may be cut into `parts`: a comma between two objects ("}", the comma, "{",
// white space between them), the first after each equal share. A comma found that is not one
// between two elements of the array (within a string, or within an element) leaves a part that
// does not parse on its own: a string or an element left open.
std::vector<std::size_t> cuts_of(std::string_view document, unsigned parts)
{
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<std::size_t> cuts;
    std::size_t from = 0;
    for (unsigned share = 1; share < parts; ++share) {
        from = std::max(from, document.size() / parts * share);
        for (std::size_t close = document.find('}', from); close != std::string_view::npos;
             close = document.find('}', close + 1)) {
            std::size_t comma = close + 1;
            while (comma < document.size() && is_space(document[comma]))
                ++comma;
            if (comma >= document.size() || document[comma] != ',')
                continue;
            std::size_t open = comma + 1;
            while (open < document.size() && is_space(document[open]))
                ++open;
            if (open >= document.size() || document[open] != '{')
                continue;
            cuts.push_back(comma);
            from = open;
            break;
        }
    }
    return cuts;
}

// One part of the array, parsed as an array of its own: the first part with "]" added, the
// last with "[" put before it, those between with both.
struct ArrayPart {
    boost::json::monotonic_resource resource;
    std::optional<boost::json::value> value; // in `resource`: moved in, never copied
};

std::unique_ptr<ArrayPart> parse_part(std::string_view text, bool first, bool last)
{
    auto part = std::make_unique<ArrayPart>();
    boost::json::stream_parser parser;
    parser.reset(&part->resource);
    boost::system::error_code error;
    if (!first)
        parser.write("[", 1, error);
    if (!error)
        parser.write(text.data(), text.size(), error);
    if (!error && !last)
        parser.write("]", 1, error);
    if (!error)
        parser.finish(error);
    if (error)
        return nullptr;
    part->value.emplace(parser.release());
    // An empty part would be two commas in a row, or a comma after "[".
    const auto* array = part->value->if_array();
    if (array == nullptr || array->empty())
        return nullptr;
    return part;
}

// The groups of a large array parsed in parts at once, as one parse of the whole would give
// them: every part parsed, each an array of at least one element, the parts are the whole
// array's elements in order. None when the array is small, cannot be cut, or a part does not
// parse: one parse of the whole then gives the groups or its error.
std::optional<TrackerGroups> parse_in_parts(std::string_view document)
{
    if (document.size() < k_parts_from_bytes)
        return std::nullopt;
    const std::vector<std::size_t> cuts =
        cuts_of(document, std::min(k_most_parts, reading_threads()));
    if (cuts.empty())
        return std::nullopt;
    const std::size_t count = cuts.size() + 1;
    std::vector<std::unique_ptr<ArrayPart>> parts(count);
    for_each_index(count, static_cast<unsigned>(count), [&](std::size_t i) {
        const std::size_t begin = i == 0 ? 0 : cuts[i - 1] + 1;
        const std::size_t end = i == cuts.size() ? document.size() : cuts[i];
        parts[i] = parse_part(document.substr(begin, end - begin), i == 0, i == cuts.size());
    });
    if (std::ranges::any_of(parts, [](const auto& part) { return part == nullptr; }))
        return std::nullopt;
    std::vector<std::size_t> positions(count, 0);
    for (std::size_t i = 1; i < count; ++i)
        positions[i] = positions[i - 1] + parts[i - 1]->value->as_array().size();
    std::vector<TrackerGroups> read(count);
    for_each_index(count, static_cast<unsigned>(count), [&](std::size_t i) {
        read_groups(parts[i]->value->as_array(), positions[i], read[i]);
    });
    TrackerGroups result = std::move(read[0]);
    for (std::size_t i = 1; i < count; ++i) {
        result.groups.insert(result.groups.end(), std::make_move_iterator(read[i].groups.begin()),
                             std::make_move_iterator(read[i].groups.end()));
        result.warnings.insert(result.warnings.end(),
                               std::make_move_iterator(read[i].warnings.begin()),
                               std::make_move_iterator(read[i].warnings.end()));
    }
    return result;
}

} // namespace

Result<TrackerGroups> parse_security_tracker(std::string_view document)
{
    if (auto in_parts = parse_in_parts(document))
        return std::move(*in_parts);
    boost::json::monotonic_resource resource;
    boost::system::error_code error;
    const boost::json::value parsed = boost::json::parse(document, error, &resource);
    if (error)
        return fail("invalid JSON: " + error.message());
    const auto* groups = parsed.if_array();
    if (groups == nullptr)
        return fail("expected a JSON array");
    TrackerGroups result;
    read_groups(*groups, 0, result);
    return result;
}

std::filesystem::path tracker_cache_file(const std::filesystem::path& directory,
                                         std::string_view url)
{
    return cached_document_file(directory, url, ".security-tracker");
}

} // namespace larkspur
