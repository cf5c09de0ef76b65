#include "records/desc.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace larkspur {

namespace {

// libalpm refuses lines of 512 KiB; far shorter ones are already unheard of.
constexpr std::size_t k_max_line_size = std::size_t{64} * 1024;

// The keys libalpm reads from a sync database's desc.
enum class Key {
    name,
    version,
    filename,
    base,
    desc,
    groups,
    url,
    license,
    arch,
    builddate,
    packager,
    csize,
    isize,
    md5sum,
    sha256sum,
    pgpsig,
    replaces,
    depends,
    optdepends,
    makedepends,
    checkdepends,
    conflicts,
    provides,
};

struct KeySpelling {
    std::string_view text;
    Key key;
    bool list;
};

constexpr KeySpelling k_keys[] = {
    {"%FILENAME%", Key::filename, false},
    {"%NAME%", Key::name, false},
    {"%BASE%", Key::base, false},
    {"%VERSION%", Key::version, false},
    {"%DESC%", Key::desc, false},
    {"%GROUPS%", Key::groups, true},
    {"%CSIZE%", Key::csize, false},
    {"%ISIZE%", Key::isize, false},
    {"%MD5SUM%", Key::md5sum, false},
    {"%SHA256SUM%", Key::sha256sum, false},
    {"%PGPSIG%", Key::pgpsig, false},
    {"%URL%", Key::url, false},
    {"%LICENSE%", Key::license, true},
    {"%ARCH%", Key::arch, false},
    {"%BUILDDATE%", Key::builddate, false},
    {"%PACKAGER%", Key::packager, false},
    {"%REPLACES%", Key::replaces, true},
    {"%CONFLICTS%", Key::conflicts, true},
    {"%PROVIDES%", Key::provides, true},
    {"%DEPENDS%", Key::depends, true},
    {"%OPTDEPENDS%", Key::optdepends, true},
    {"%MAKEDEPENDS%", Key::makedepends, true},
    {"%CHECKDEPENDS%", Key::checkdepends, true},
};

// The spellings of k_keys by their first letter after the '%', so that a line is compared
// with one to three of them.
struct KeysByLetter {
    std::array<std::array<std::uint8_t, 4>, 26> index{};
    std::array<std::uint8_t, 26> count{};
};

constexpr KeysByLetter k_keys_by_letter = [] {
    KeysByLetter table;
    for (std::size_t i = 0; i < std::size(k_keys); ++i) {
        const auto letter = static_cast<std::size_t>(k_keys[i].text[1] - 'A');
        table.index[letter][table.count[letter]++] = static_cast<std::uint8_t>(i);
    }
    return table;
}();

const KeySpelling* key_of(std::string_view line)
{
    if (line.size() < 3 || line.front() != '%' || line.back() != '%' || line[1] < 'A' ||
        line[1] > 'Z')
        return nullptr;
    const auto letter = static_cast<std::size_t>(line[1] - 'A');
    for (std::uint8_t i = 0; i < k_keys_by_letter.count[letter]; ++i) {
        const KeySpelling& spelling = k_keys[k_keys_by_letter.index[letter][i]];
        if (spelling.text == line)
            return &spelling;
    }
    return nullptr;
}

// The lines of a desc as libalpm's reader gives them: the pieces between line feeds, the last
// one included even when it is empty.
class DescLines {
public:
    explicit DescLines(std::string_view text) : m_rest(text) {}

    bool next(std::string_view& line)
    {
        if (m_done)
            return false;
        const std::size_t end = m_rest.find('\n');
        if (end == std::string_view::npos) {
            line = m_rest;
            m_done = true;
        } else {
            line = m_rest.substr(0, end);
            m_rest.remove_prefix(end + 1);
        }
        m_too_long = m_too_long || line.size() > k_max_line_size;
        return true;
    }
    bool too_long() const { return m_too_long; }

private:
    std::string_view m_rest;
    bool m_done = false;
    bool m_too_long = false;
};

// libalpm's reading of %CSIZE% and %ISIZE%: bare digits, -1 otherwise.
std::int64_t size_value(std::string_view text)
{
    const std::string line(text);
    if (line.empty() || line[0] < '0' || line[0] > '9')
        return -1;
    errno = 0;
    char* end = nullptr;
    const unsigned long long result = std::strtoull(line.c_str(), &end, 10);
    if ((result == ULLONG_MAX && errno == ERANGE) || *end != '\0')
        return -1;
    return static_cast<std::int64_t>(result);
}

// libalpm's reading of %BUILDDATE%: a whole number, 0 otherwise.
std::int64_t date_value(std::string_view text)
{
    const std::string line(text);
    errno = 0;
    char* end = nullptr;
    const long long result = std::strtoll(line.c_str(), &end, 10);
    if ((result == 0 && end == line.c_str()) || errno == ERANGE || *end != '\0')
        return 0;
    return result;
}

// Reads a desc the way libalpm does, handing each value to `take` (null: only checking).
// Fails where libalpm would read it differently or refuse the database.
template <class Take> Result<> scan_desc(std::string_view text, Take take)
{
    if (text.find('\0') != std::string_view::npos)
        return fail("a NUL byte in a desc");
    DescLines lines(text);
    std::string_view line;
    while (lines.next(line)) {
        if (line.empty())
            continue;
        const KeySpelling* spelling = key_of(line);
        std::string_view value;
        if (spelling == nullptr) {
            // libalpm 14 and later pass over a line they do not know together with the rest of
            // its block, up to the next empty line; libalpm 13 passes over the line alone. Where
            // the two differ (a key inside that block), or where libalpm 14 refuses the
            // database (the block runs to the end), or for a key this reader does not know,
            // the file is left to libalpm.
            if (line.front() == '%' && line.back() == '%')
                return fail("key '" + std::string(line.substr(0, 40)) + "' in a desc");
            while (true) {
                if (!lines.next(value))
                    return fail("a stray line at the end of a desc");
                if (value.empty())
                    break;
                if (key_of(value) != nullptr)
                    return fail("a key right after a stray line in a desc");
            }
            continue;
        }
        if (!spelling->list) {
            if (!lines.next(value))
                return fail(std::string(spelling->text) + " without a value");
            if (spelling->key == Key::filename &&
                (value.empty() || value.front() == '.' ||
                 value.find('/') != std::string_view::npos || value.size() > NAME_MAX))
                return fail("%FILENAME% '" + std::string(value) + "'");
            take(spelling->key, value);
            continue;
        }
        while (true) {
            if (!lines.next(value))
                return fail(std::string(spelling->text) + " runs to the end of the desc");
            if (value.empty())
                break;
            take(spelling->key, value);
        }
    }
    if (lines.too_long())
        return fail("a line too long in a desc");
    return {};
}

} // namespace

Result<std::optional<std::string_view>> check_sync_desc(std::string_view desc)
{
    std::optional<std::string_view> description;
    auto scanned = scan_desc(desc, [&](Key key, std::string_view value) {
        if (key == Key::desc)
            description = value;
    });
    if (!scanned)
        return std::unexpected(std::move(scanned.error()));
    return description;
}

SyncDescFields parse_sync_desc(std::string_view desc)
{
    SyncDescFields fields;
    const auto take = [&](Key key, std::string_view value) {
        switch (key) {
        case Key::desc: fields.description = value; break;
        case Key::url: fields.url = value; break;
        case Key::filename: fields.filename = value; break;
        case Key::packager: fields.packager = value; break;
        case Key::arch: fields.architecture = value; break;
        case Key::license: fields.licenses.push_back(value); break;
        case Key::groups: fields.groups.push_back(value); break;
        case Key::provides: fields.provides.push_back(value); break;
        case Key::depends: fields.depends.push_back(value); break;
        case Key::optdepends: fields.optdepends.push_back(value); break;
        case Key::conflicts: fields.conflicts.push_back(value); break;
        case Key::replaces: fields.replaces.push_back(value); break;
        case Key::csize: fields.download_size = size_value(value); break;
        case Key::isize: fields.installed_size = size_value(value); break;
        case Key::builddate: fields.build_date = date_value(value); break;
        default: break;
        }
    };
    (void)scan_desc(desc, take);
    return fields;
}

std::optional<std::string_view> sync_desc_base(std::string_view desc)
{
    constexpr std::string_view k_field = "%BASE%";
    for (std::size_t at = desc.find(k_field); at != std::string_view::npos;
         at = desc.find(k_field, at + 1)) {
        const std::size_t value = at + k_field.size();
        if ((at != 0 && desc[at - 1] != '\n') || value >= desc.size() || desc[value] != '\n')
            continue;
        const std::string_view rest = desc.substr(value + 1);
        return rest.substr(0, std::min(rest.find('\n'), rest.size()));
    }
    return std::nullopt;
}

} // namespace larkspur
