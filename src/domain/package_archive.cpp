/*
 * Finds a package's files in the Archive: it builds the address of the package's directory,
 * fetches the index page, collects the file names that its links point to and turns the matching
 * ones into a sorted list. Link targets are decoded before they are compared as names, and encoded
 * again when a file's URL is built. A link that does not name a file directly in the directory is
 * dropped during collection, so the later steps work on plain file names.
 */
#include "domain/package_archive.hpp"

#include "alpm/interrupt.hpp"
#include "core/http.hpp"
#include "domain/package_cache.hpp"

#include <alpm.h>
#include <libxml/HTMLparser.h>
#include <sys/utsname.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace larkspur {

namespace {

// Written out because std::isalnum depends on the locale, while a URL's unreserved letters and
// digits are ASCII only.
bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// RFC 3986's pchar less the percent sign: unreserved, sub-delims, ':' and '@'.
bool is_path_character(char c)
{
    return is_ascii_alnum(c) ||
           std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// `text` with its %XX escapes decoded; nothing when one is broken or decodes to a control
// character.
std::optional<std::string> percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must be there: "%4" at the end of the text is refused. For "%41" at
            // index 0 the check is 2 >= 3, which lets it through.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%3A" gives 3 * 16 + 10 = 58, the ':' that a version with an epoch has in its file
            // name.
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Applies to literal characters as well as decoded ones.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
        out.push_back(c);
    }
    return out;
}

// The file a link of an index page names directly in its directory: the target decoded,
// without a leading "./", and free of anything that leads elsewhere (a '/', a query, a
// fragment, a backslash). Nothing for any other link.
std::optional<std::string> linked_file_name(std::string_view href)
{
    // Tested before decoding: a literal '?' or '#' ends the path, while "%3F" is part of a name.
    if (href.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    auto name = percent_decoded(href);
    if (!name)
        return std::nullopt;
    if (name->starts_with("./"))
        name->erase(0, 2);
    // Tested after decoding, so an escaped slash, "%2F", is caught like a literal one. The parent
    // link "../" falls out here too.
    if (name->empty() || name->find_first_of("/\\") != std::string::npos)
        return std::nullopt;
    return name;
}

// The link targets of an HTML page, collected as the parser meets <a href> start tags: no tree
// is built, no error is printed, nothing is fetched.
class LinkCollector {
public:
    // Moves the collected names out, so a collector serves for one page. It gives an empty set
    // when the parser cannot be created.
    std::set<std::string, std::less<>> read(std::string_view html)
    {
        // Starts with every callback null; only start tags and errors get one, so text and end
        // tags are ignored.
        htmlSAXHandler handler{};
        handler.startElement = &LinkCollector::on_start_element;
        // A structured handler that drops them, so that libxml2 never prints its errors.
        handler.initialized = XML_SAX2_MAGIC;
        // (Generic: libxml2 2.12 made the error const.)
        handler.serror = [](void*, auto*) {};
        handler.warning = nullptr;
        handler.error = nullptr;
        handler.fatalError = nullptr;
        const std::unique_ptr<htmlParserCtxt, decltype(&htmlFreeParserCtxt)> parser(
            htmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8),
            &htmlFreeParserCtxt);
        if (!parser)
            return {};
        // The names are ASCII: the page is read as UTF-8 whatever it declares, and a page in
        // another encoding only hides them.
        htmlCtxtUseOptions(parser.get(), HTML_PARSE_RECOVER | HTML_PARSE_NONET |
                                             HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                             HTML_PARSE_IGNORE_ENC);
        (void)htmlParseChunk(parser.get(), html.data(), static_cast<int>(html.size()), 1);
        return std::move(m_targets);
    }

private:
    static void on_start_element(void* context, const xmlChar* name, const xmlChar** attributes)
    {
        // The pointer is the `this` given to the parser as user data; the callback is static
        // because libxml2 is a C library.
        auto& self = *static_cast<LinkCollector*>(context);
        if (name == nullptr || attributes == nullptr ||
            xmlStrcasecmp(name, reinterpret_cast<const xmlChar*>("a")) != 0)
            return;
        // The array alternates names and values and ends with a null name. A value is null for an
        // attribute written without one.
        for (const xmlChar** attribute = attributes; attribute[0] != nullptr; attribute += 2)
            if (attribute[1] != nullptr &&
                xmlStrcasecmp(attribute[0], reinterpret_cast<const xmlChar*>("href")) == 0)
                if (auto file = linked_file_name(reinterpret_cast<const char*>(attribute[1])))
                    self.m_targets.insert(std::move(*file));
    }

    // A set, since index pages may link a file more than once, and because the listing looks up
    // signature names in it.
    std::set<std::string, std::less<>> m_targets;
};

// The compressions the Archive keeps packages in, in the order a version prefers them.
constexpr std::string_view k_archive_compressions[] = {".pkg.tar.zst", ".pkg.tar.xz"};

// The index in the preference table, lower being better; the table's size stands for "none of
// them". A ".pkg.tar.zst.sig" ends differently and so does not count as a package.
std::size_t compression_rank(std::string_view filename)
{
    for (std::size_t rank = 0; rank < std::size(k_archive_compressions); ++rank)
        if (filename.ends_with(k_archive_compressions[rank]))
            return rank;
    return std::size(k_archive_compressions);
}

// The file's architecture, when it is NAME-VERSION-ARCH with one of the Archive's compressions.
std::optional<std::string> archive_arch_of(std::string_view filename)
{
    const std::size_t rank = compression_rank(filename);
    if (rank == std::size(k_archive_compressions))
        return std::nullopt;
    const std::string_view stem =
        filename.substr(0, filename.size() - k_archive_compressions[rank].size());
    // The text after the last dash: "foo-1.0-1-x86_64" gives "x86_64". Without a dash rfind
    // returns npos, the + 1 wraps to 0 and the whole stem is returned.
    return std::string(stem.substr(stem.rfind('-') + 1));
}

} // namespace

Result<std::string> archive_directory_url(std::string_view archive_url, std::string_view name)
{
    std::string base(archive_url);
    const auto scheme_end = base.find("://");
    const std::string_view scheme = scheme_end == std::string::npos
                                        ? std::string_view()
                                        : std::string_view(base).substr(0, scheme_end);
    // The order of the tests matters: without "://" the scheme is empty and the first test fails,
    // so scheme_end + 3 is not used as an index when scheme_end is npos.
    const bool usable = (scheme == "http" || scheme == "https") && base.size() > scheme_end + 3 &&
                        base[scheme_end + 3] != '/' &&
                        base.find_first_of("?#") == std::string::npos &&
                        std::ranges::none_of(base, [](char c) {
                            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
                        });
    if (!usable)
        return fail("the Archive's address (archive_url) must be an http:// or https:// URL "
                    "without a query or fragment, not '" +
                    base + "'");
    if (!base.ends_with('/'))
        base.push_back('/');
    // Packages are filed under their first character: "gcc" adds "g/gcc/" to the base. Both parts
    // are encoded, the base is taken as it stands.
    return archive_file_url(base, name.substr(0, 1)) + "/" + archive_file_url("", name) + "/";
}

std::string archive_file_url(std::string_view directory, std::string_view filename)
{
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string url(directory);
    // The directory has been copied unchanged and must already be encoded. In the name, '/' and
    // '%' are escaped too, so it stays a single path segment; '+' and ':' are kept.
    for (const char c : filename) {
        if (is_path_character(c)) {
            url.push_back(c);
        } else {
            // Unsigned, so that the shift gives an index from 0 to 15 for bytes above 0x7f as
            // well: 0xC3 becomes "%C3".
            const auto byte = static_cast<unsigned char>(c);
            url += {'%', k_hex[byte >> 4], k_hex[byte & 0xf]};
        }
    }
    return url;
}

// The configured list wins, and its order is the order of preference in the listing. If uname
// fails the list is empty, which leaves only "any" packages acceptable.
std::vector<std::string> archive_architectures(const PacmanConfig& config)
{
    if (!config.architectures.empty())
        return config.architectures;
    struct utsname names {};
    if (::uname(&names) != 0)
        return {};
    return {names.machine};
}

std::vector<ArchiveFile> parse_archive_listing(std::string_view html, std::string_view directory,
                                               std::string_view name,
                                               const std::vector<std::string>& architectures)
{
    // htmlParseChunk takes the length as an int, so a larger page could not be passed on whole.
    if (html.size() > static_cast<std::size_t>(INT_MAX))
        return {};
    const auto targets = LinkCollector().read(html);
    // The position in the list, then "any", then everything else. With only x86_64 configured,
    // x86_64 ranks 0, "any" 1 and i686 2; the filter below drops ranks above the list's size, here
    // 1.
    const auto arch_rank = [&](std::string_view arch) {
        const auto found = std::ranges::find(architectures, arch);
        return found != architectures.end()
                   ? static_cast<std::size_t>(found - architectures.begin())
               : arch == "any" ? architectures.size()
                               : architectures.size() + 1;
    };
    std::vector<ArchiveFile> files;
    for (const auto& target : targets) {
        const auto parsed = parse_package_file_name(target);
        const auto arch = archive_arch_of(target);
        // The parsed name must be equal, not merely a prefix, so "foo-bar" files are not taken for
        // "foo".
        if (!parsed || !arch || parsed->name != name || arch_rank(*arch) > architectures.size())
            continue;
        files.push_back(ArchiveFile{
            .filename = target,
            .version = parsed->version,
            .arch = *arch,
            .url = archive_file_url(directory, target),
            .is_signed = targets.contains(target + ".sig"),
        });
    }
    // Newest version first, by libalpm's rules, under which 1.10 is newer than 1.9. Ties go to the
    // preferred architecture, then to the preferred compression. The file name comes last and is
    // unique within the set, so the order is always the same.
    std::ranges::sort(files, [&](const ArchiveFile& a, const ArchiveFile& b) {
        if (const int order = alpm_pkg_vercmp(a.version.c_str(), b.version.c_str()); order != 0)
            return order > 0;
        if (a.arch != b.arch)
            return arch_rank(a.arch) < arch_rank(b.arch);
        if (const auto ranks =
                std::pair(compression_rank(a.filename), compression_rank(b.filename));
            ranks.first != ranks.second)
            return ranks.first < ranks.second;
        return a.filename < b.filename;
    });
    return files;
}

Result<std::vector<ArchiveFile>> read_archive_listing(const Settings& settings,
                                                      std::string_view name,
                                                      const std::vector<std::string>& architectures)
{
    auto directory = archive_directory_url(settings.archive_url, name);
    if (!directory)
        return std::unexpected(std::move(directory.error()));
    // A signal that a guard holds back ends the request too, not only the process.
    auto page =
        http_get_unless_missing({.url = *directory,
                                 .timeout_seconds = settings.http_timeout_seconds,
                                 .max_body_bytes = k_max_archive_listing_bytes,
                                 .cancelled = [] { return SignalGuard::received().has_value(); }});
    if (!page)
        return std::unexpected(
            std::move(page.error())
                .with_context("reading the Archive's listing '" + *directory + "'"));
    // The outer result carries errors, the inner one whether the page exists: a missing page means
    // that the Archive has no files for the name, which is an empty list and not an error.
    if (!*page)
        return std::vector<ArchiveFile>{};
    return parse_archive_listing(**page, *directory, name, architectures);
}

} // namespace larkspur
