/*
 * Reads a command's positional operands out of argv and checks them before the command uses them.
 * Readers reach argv through at(), which turns a position past the end into an empty optional, and
 * build on one another from raw text up to checked names, lists and plans. Bad input is treated in
 * two ways: counts, flags and the installed filter quietly take a default, while names, ignore
 * patterns and plans return a usage error. The free functions check values that are already
 * extracted and hold no state.
 */
#include "protocol/operands.hpp"

#include "core/digest.hpp"
#include "core/package_name.hpp"
#include "core/text.hpp"

#include <charconv>

namespace larkspur {

// Accepts the whole text or nothing: "+5" gives 5, while "", "+", "++5", "5x" and a number too
// large for 64 bits give nullopt.
std::optional<std::uint64_t> parse_count(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // from_chars would take a second sign or stop early at a non-digit; both must fail here.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An overflow shows in the error, trailing text in an end pointer short of the text's end, so
    // both tests are needed.
    if (error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Positions count from the program name, so the first operand is at 2. The view points into the
// argument's own storage, without a copy.
std::optional<std::string_view> Operands::at(std::size_t position) const
{
    if (position >= m_args.size() || m_args[position] == nullptr)
        return std::nullopt;
    return std::string_view(m_args[position]);
}

// Looking at the first position past the taken ones is enough: with taken = 1 that is argv[3]. An
// empty stray operand is refused too, since at() reports it as present.
Result<> Operands::refuse_beyond(std::size_t taken) const
{
    // argv: program, command word, then the operands.
    if (const auto stray = at(2 + taken))
        return fail_usage("unexpected operand '" + std::string(*stray) + "'");
    return {};
}

// Counts runs of non-space characters, so "<name> [depth]" gives 2. A bracketed group with a space
// inside counts once for each word.
std::size_t operands_named(std::string_view synopsis)
{
    std::size_t count = 0;
    bool in_word = false;
    for (const char c : synopsis) {
        const bool space = c == ' ';
        if (!space && !in_word)
            ++count;
        in_word = !space;
    }
    return count;
}

// A malformed or overflowing number gives the fallback just as a missing operand does, so the
// caller can't tell them apart.
std::uint64_t Operands::count(std::size_t position, std::uint64_t fallback) const
{
    const auto text = at(position);
    if (!text)
        return fallback;
    return parse_count(*text).value_or(fallback);
}

// Only absence is an error here; an empty operand passes as an empty string, unlike in
// optional_text.
Result<std::string> Operands::required_text(std::size_t position, std::string_view what) const
{
    const auto text = at(position);
    if (!text)
        return fail_usage("missing operand: " + std::string(what));
    return std::string(*text);
}

Result<std::string> Operands::package_name(std::size_t position, std::string_view what) const
{
    auto text = required_text(position, what);
    if (!text)
        return text;
    if (auto valid = check_package_name(*text); !valid)
        return std::unexpected(std::move(valid.error()));
    return text;
}

// A missing or empty operand is a success holding no name; only a non-empty malformed name is an
// error.
Result<std::optional<std::string>> Operands::optional_package_name(std::size_t position) const
{
    auto text = optional_text(position);
    if (text)
        if (auto valid = check_package_name(*text); !valid)
            return std::unexpected(std::move(valid.error()));
    return text;
}

std::optional<std::string> Operands::optional_text(std::size_t position) const
{
    const auto text = at(position);
    if (!text || text->empty())
        return std::nullopt;
    return std::string(*text);
}

// The word "all" means no filter, as does a missing or empty operand. The match is exact, so "All"
// is kept as filter text.
std::optional<std::string> Operands::optional_filter_text(std::size_t position) const
{
    auto text = optional_text(position);
    if (text && *text == "all")
        return std::nullopt;
    return text;
}

std::optional<bool> Operands::installed_filter(std::size_t position) const
{
    const auto text = at(position);
    // An empty optional compares unequal to any text, so a missing operand falls through to
    // nullopt, as does any unknown word.
    if (text == "installed")
        return true;
    if (text == "not-installed")
        return false;
    return std::nullopt;
}

bool Operands::flag(std::size_t position) const
{
    return at(position) == "true";
}

// Splits at commas, dropping empty entries and keeping order and duplicates: "foo,,bar," gives foo
// and bar.
std::vector<std::string> Operands::name_list(std::size_t position) const
{
    std::vector<std::string> names;
    const auto text = at(position);
    if (!text)
        return names;
    std::string_view rest = *text;
    while (true) {
        const std::size_t comma = rest.find(',');
        // With no comma left, substr gets npos as its length and takes the whole rest, so the last
        // entry is added before the loop ends.
        if (const std::string_view entry = trim(rest.substr(0, comma)); !entry.empty())
            names.emplace_back(entry);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

// One bad pattern fails the whole list, with the error of the first bad entry.
Result<std::vector<std::string>> Operands::ignore_list(std::size_t position) const
{
    auto names = name_list(position);
    for (const auto& name : names)
        if (auto valid = check_ignore_pattern(name); !valid)
            return std::unexpected(std::move(valid.error()));
    return names;
}

Result<> check_package_name(std::string_view name)
{
    if (!is_package_name(name))
        return fail_usage("invalid package name '" + std::string(name) +
                          "': a name is made of letters, digits and @ . _ + -");
    return {};
}

// Wider than check_package_name, as it also admits glob characters, so a pattern that passes here
// need not be a package name.
Result<> check_ignore_pattern(std::string_view pattern)
{
    if (pattern.empty())
        return fail_usage("package name must not be empty");
    if (pattern.size() > k_max_ignore_pattern_bytes)
        return fail_usage("package name is too long (at most 256 bytes)");
    for (char c : pattern)
        if (!is_package_name_character(c) &&
            std::string_view("*?[]!").find(c) == std::string_view::npos)
            return fail_usage("invalid package name '" + std::string(pattern) +
                              "': only letters, digits, @ . _ + - and the glob characters * ? [ ] "
                              "! are allowed");
    return {};
}

Result<> validate_pagination(std::uint64_t /*offset*/, std::uint64_t limit)
{
    // A limit of 0 is refused rather than read as "no limit".
    if (limit < 1 || limit > k_max_page_limit)
        return fail("limit must be between 1 and 1000");
    return {};
}

// An empty query passes. The size limit is in bytes, so non-ASCII text reaches it with fewer
// characters.
Result<> validate_search_query(std::string_view query)
{
    if (query.size() > k_max_query_bytes)
        return fail("search query is too long (at most 256 bytes)");
    for (std::size_t i = 0; i < query.size(); ++i) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters in the comparison with 0x20.
        const auto byte = static_cast<unsigned char>(query[i]);
        if (byte < 0x20 || byte == 0x7F)
            return fail("search query must not contain control characters");
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
        if (byte == 0xC2 && i + 1 < query.size()) {
            // The lead byte decides: C2 85 is a control character and refused, while C3 85 is a
            // letter and passes.
            const auto next = static_cast<unsigned char>(query[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return fail("search query must not contain control characters");
        }
    }
    if (!is_valid_utf8(query))
        return fail("search query is not valid UTF-8");
    return {};
}

// A missing or empty operand means no plan was given, which is not an error; other text must be a
// full digest.
Result<std::optional<std::string>> Operands::plan(std::size_t position) const
{
    auto text = optional_text(position);
    if (!text)
        return std::nullopt;
    if (!is_sha256_hex(*text))
        return fail_usage("invalid plan: not 64 hexadecimal digits");
    // Folding to lower case gives one spelling per digest, so a plan typed as "AB…" comes back as
    // "ab…" for text comparison.
    for (char& c : *text)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace larkspur
