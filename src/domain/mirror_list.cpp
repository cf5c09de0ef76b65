/*
 * Turns the text of a mirror list into entries, both enabled and switched off, and counts the
 * enabled ones. Each line is classified on its own as an entry, a comment or something else, and
 * the parsing loop carries one piece of state between lines: the comment found on the line just
 * before. The classified lines are views into the text being parsed, so the loop copies what it
 * keeps into strings.
 */
#include "domain/mirror_list.hpp"

#include "core/file_io.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <optional>

namespace larkspur {

namespace {

std::string_view without_leading_hashes(std::string_view line)
{
    const auto start = line.find_first_not_of("# \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// The URL of a `Server = URL` line (leading white space already gone), or nothing.
std::optional<std::string_view> server_url(std::string_view line)
{
    constexpr std::string_view k_key = "Server";
    if (!line.starts_with(k_key))
        return std::nullopt;
    std::string_view rest = line.substr(k_key.size());
    // With nothing but blanks left, the search gives npos, and the minimum turns that into
    // removing everything.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with('='))
        return std::nullopt;
    rest.remove_prefix(1);
    // "Server = URL # note" gives just "URL"; a line with nothing before the '#' is no entry.
    rest = trim(rest.substr(0, rest.find('#')));
    if (rest.empty())
        return std::nullopt;
    return rest;
}

struct MirrorLine {
    enum class Kind { entry, comment, other } kind = Kind::other;
    bool enabled = false;
    std::string_view text; // the URL of an entry, the text of a comment
};

MirrorLine classify(std::string_view raw)
{
    const std::string_view line = trim(raw);
    if (line.empty())
        return {};
    if (auto url = server_url(line))
        return {.kind = MirrorLine::Kind::entry, .enabled = true, .text = *url};
    if (!line.starts_with('#'))
        return {};
    const std::string_view body = without_leading_hashes(line);
    // The same test runs again behind the hashes: "#Server = URL" is a switched-off entry, while
    // "## Server list" has no '=' after the key and stays a comment.
    if (auto url = server_url(body))
        return {.kind = MirrorLine::Kind::entry, .enabled = false, .text = *url};
    if (body.empty())
        return {}; // a rule of '#'s says nothing
    return {.kind = MirrorLine::Kind::comment, .text = trim(body)};
}

} // namespace

MirrorListResponse parse_mirror_list(std::string_view text)
{
    MirrorListResponse response;
    std::optional<std::string_view> comment_above;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const MirrorLine line = classify(text.substr(0, end));
        // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would never end.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.kind == MirrorLine::Kind::entry) {
            response.mirrors.push_back(MirrorEntry{
                .url = std::string(line.text),
                .enabled = line.enabled,
                .comment =
                    comment_above ? std::optional<std::string>(*comment_above) : std::nullopt,
            });
        }
        // Any line that is not a comment clears this, so of two entries under one comment only the
        // first gets it, and a blank line in between drops it.
        comment_above = line.kind == MirrorLine::Kind::comment
                            ? std::optional<std::string_view>(line.text)
                            : std::nullopt;
    }
    response.enabled_count = static_cast<std::size_t>(std::ranges::count_if(
        response.mirrors, [](const MirrorEntry& entry) { return entry.enabled; }));
    return response;
}

Result<MirrorListResponse> read_mirror_list(const Settings& settings)
{
    auto text = read_file(settings.mirrorlist, k_max_mirror_list_bytes);
    if (!text)
        return std::unexpected(
            errno_error("reading mirror list '" + settings.mirrorlist + "'", text.error()));
    return parse_mirror_list(*text);
}

} // namespace larkspur
