/*
 * Parses mirror list text into entries and, in the other direction, turns a list of servers into
 * text and puts it on disk. Reading works line by line: each line is classified, and the comment
 * of the line before it is carried along until the next line has been seen. Writing comes in
 * stages: the servers are checked, rendered as text, digested together with the target path into a
 * plan, and written after the old file has been backed up. The parsing helpers pass views into the
 * caller's text, which are copied into strings only when an entry is stored.
 */
#include "domain/mirror_list.hpp"

#include "core/digest.hpp"
#include "core/file_io.hpp"
#include "core/file_replace.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <sys/stat.h>

namespace larkspur {

namespace {

std::string_view without_leading_hashes(std::string_view line)
{
    // A line made only of '#' and white space has no such position and gives an empty view, which
    // classify tells apart from a comment.
    const auto start = line.find_first_not_of("# \t");
    return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

// The URL of a `Server = URL` line (leading white space already gone), or nothing.
std::optional<std::string_view> server_url(std::string_view line)
{
    constexpr std::string_view k_key = "Server";
    // The match is case-sensitive and only a prefix; a longer word such as "Servers = x" falls out
    // below, where the rest "s = x" does not start with '='.
    if (!line.starts_with(k_key))
        return std::nullopt;
    std::string_view rest = line.substr(k_key.size());
    // With nothing but blanks left the search returns npos; the clamp to the size keeps
    // remove_prefix within the view.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!rest.starts_with('='))
        return std::nullopt;
    rest.remove_prefix(1);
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
    // The bare line is tried first, so only an entry with no '#' before it counts as enabled. Both
    // attempts share server_url, which also finds nothing when the URL is empty: "#Server ="
    // therefore ends up as a comment.
    if (auto url = server_url(line))
        return {.kind = MirrorLine::Kind::entry, .enabled = true, .text = *url};
    if (!line.starts_with('#'))
        return {};
    const std::string_view body = without_leading_hashes(line);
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
        // The last line may lack its newline; removing the whole remainder then ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.kind == MirrorLine::Kind::entry) {
            response.mirrors.push_back(MirrorEntry{
                .url = std::string(line.text),
                .enabled = line.enabled,
                .comment =
                    comment_above ? std::optional<std::string>(*comment_above) : std::nullopt,
            });
        }
        // Set again on every line, so a blank line or an entry clears it. Of two comment lines in
        // a row the lower one wins, and two entries in a row do not share a comment.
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

namespace {

// Returns the reason a server is refused, or nothing when it is acceptable; parse_server_list puts
// the reason behind the entry's text.
std::optional<std::string> server_fault(std::string_view server)
{
    if (server.empty())
        return "an empty entry";
    std::string_view rest;
    if (server.starts_with("https://"))
        rest = server.substr(8);
    else if (server.starts_with("http://"))
        rest = server.substr(7);
    else
        return "not an http or https URL";
    if (rest.empty() || rest.front() == '/' || rest.front() == '$')
        return "no host";
    for (const char c : server) {
        // Plain char may be signed; the cast makes bytes from 0x80 up compare as large values
        // instead of negative ones.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f)
            return "white space, a control character or a byte outside ASCII";
        if (c == '#')
            return "a '#', which the mirror list reads as a comment";
    }
    if (server.find("$repo") == std::string_view::npos ||
        server.find("$arch") == std::string_view::npos)
        return "no $repo and $arch";
    return std::nullopt;
}

} // namespace

Result<std::vector<std::string>> parse_server_list(std::string_view list)
{
    if (list.empty())
        return fail_usage("no server given");
    std::vector<std::string> servers;
    // The loop ends after the entry that has no comma behind it, not at the end of the text. A
    // trailing comma, as in "a,", thus yields one more, empty entry, which server_fault refuses.
    for (std::size_t start = 0;;) {
        const auto end = list.find(',', start);
        const auto server = list.substr(start, end == std::string_view::npos ? list.npos : end - start);
        if (const auto fault = server_fault(server))
            return fail_usage("invalid server '" + std::string(server) + "': " + *fault);
        servers.emplace_back(server);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return servers;
}

std::string mirror_list_text(const std::vector<std::string>& servers, std::int64_t now)
{
    // The day is taken in UTC, so the same `now` gives the same text in any time zone, and with it
    // the same plan digest.
    const std::time_t time = now;
    std::tm parts{};
    ::gmtime_r(&time, &parts);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &parts);
    // A blank line after the header, so that it is not read as the first entry's comment.
    std::string text = "# Written by larkspur-backend write-mirrorlist on " + std::string(day) +
                       " (UTC)\n\n";
    for (const auto& server : servers)
        text += "Server = " + server + "\n";
    return text;
}

Result<std::string> mirror_list_plan(const std::filesystem::path& path, std::string_view text)
{
    // The NUL marks where the path ends, which no path can contain: path "ab" with text "c" and
    // path "a" with text "bc" give different digests.
    auto digest = sha256_text(path.string() + '\0' + std::string(text));
    if (!digest)
        return std::unexpected(std::move(digest.error()).with_context("computing the plan"));
    return digest;
}

Result<> write_mirror_list(const std::filesystem::path& path, std::string_view text,
                           const std::function<Result<>()>& stop_check,
                           const std::function<void(const std::filesystem::path&)>& step)
{
    // Stays empty only when the path does not exist. It decides whether there is anything to back
    // up, and is handed to replace_file for both files.
    std::optional<struct stat> current;
    struct stat status {};
    // lstat looks at a symbolic link itself, so a link in place of the list fails the regular file
    // check below instead of being followed.
    if (::lstat(path.c_str(), &status) == 0)
        current = status;
    else if (errno != ENOENT)
        return std::unexpected(errno_error("reading mirror list '" + path.string() + "'", errno));
    if (current && !S_ISREG(current->st_mode))
        return fail("mirror list '" + path.string() + "' is not a regular file");
    if (current) {
        auto old_text = read_file(path, k_max_mirror_list_bytes);
        if (!old_text)
            return std::unexpected(
                errno_error("reading mirror list '" + path.string() + "'", old_text.error()));
        if (auto stop = stop_check(); !stop)
            return stop;
        const auto backup = std::filesystem::path(path.string() + ".bak");
        // A failure here returns before the list itself has been touched.
        if (auto kept = replace_file(backup, *old_text, current); !kept)
            return std::unexpected(std::move(kept.error())
                                       .with_context("keeping the mirror list as '" +
                                                     backup.string() + "'"));
        step(backup);
    }
    // Asked again because the backup may have taken time. Stopping here leaves the fresh backup in
    // place and the list unchanged.
    if (auto stop = stop_check(); !stop)
        return stop;
    if (auto written = replace_file(path, text, current); !written)
        return std::unexpected(
            std::move(written.error()).with_context("writing mirror list '" + path.string() + "'"));
    step(path);
    return {};
}

} // namespace larkspur
