#include "core/vercmp.hpp"

#include <cstddef>

namespace larkspur {

namespace {

// The C locale's classes, as libalpm sees them: a byte above 0x7f is a separator.
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(char c)
{
    return is_digit(c) || is_alpha(c);
}

// The byte at `i`, or NUL past the end, as the C string libalpm walks would give it.
char at(std::string_view text, std::size_t i)
{
    return i < text.size() ? text[i] : '\0';
}

int sign_of(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

// libalpm's rpmvercmp.
int rpmvercmp(std::string_view a, std::string_view b)
{
    if (a == b)
        return 0;
    std::size_t one = 0, two = 0;   // start of the current segment
    std::size_t end1 = 0, end2 = 0; // end of the previous one
    while (one < a.size() && two < b.size()) {
        while (one < a.size() && !is_alnum(a[one]))
            ++one;
        while (two < b.size() && !is_alnum(b[two]))
            ++two;
        if (one >= a.size() || two >= b.size())
            break;
        // Separators of different lengths decide.
        if (one - end1 != two - end2)
            return one - end1 < two - end2 ? -1 : 1;
        end1 = one;
        end2 = two;
        const bool numeric = is_digit(a[end1]);
        const auto in_segment = numeric ? is_digit : is_alpha;
        while (end1 < a.size() && in_segment(a[end1]))
            ++end1;
        while (end2 < b.size() && in_segment(b[end2]))
            ++end2;
        // A numeric segment beats an alphabetic one (an empty segment of the other type).
        if (two == end2)
            return numeric ? 1 : -1;
        std::string_view segment1 = a.substr(one, end1 - one);
        std::string_view segment2 = b.substr(two, end2 - two);
        if (numeric) {
            segment1.remove_prefix(std::min(segment1.find_first_not_of('0'), segment1.size()));
            segment2.remove_prefix(std::min(segment2.find_first_not_of('0'), segment2.size()));
            if (segment1.size() != segment2.size())
                return segment1.size() > segment2.size() ? 1 : -1;
        }
        if (const int order = sign_of(segment1.compare(segment2)); order != 0)
            return order;
        one = end1;
        two = end2;
    }
    const char rest1 = at(a, one);
    const char rest2 = at(b, two);
    if (rest1 == '\0' && rest2 == '\0')
        return 0;
    // What is left decides: an alphabetic rest never beats an empty one.
    if ((rest1 == '\0' && !is_alpha(rest2)) || is_alpha(rest1))
        return -1;
    return 1;
}

struct Evr {
    std::string_view epoch, version;
    std::string_view release;
    bool has_release = false;
};

// libalpm's parseEVR: digits then ':' make the epoch ("0" when empty or absent), and the last
// '-' after them starts the release.
Evr parse_evr(std::string_view text)
{
    std::size_t digits = 0;
    while (digits < text.size() && is_digit(text[digits]))
        ++digits;
    Evr evr{.epoch = "0", .version = text};
    const std::size_t dash = text.rfind('-');
    const bool has_dash = dash != std::string_view::npos && dash >= digits;
    std::string_view rest = text;
    if (digits < text.size() && text[digits] == ':') {
        if (digits > 0)
            evr.epoch = text.substr(0, digits);
        rest = text.substr(digits + 1);
    }
    if (has_dash) {
        evr.release = text.substr(dash + 1);
        evr.has_release = true;
        rest = rest.substr(0, dash - (text.size() - rest.size()));
    }
    evr.version = rest;
    return evr;
}

} // namespace

int vercmp(std::string_view a, std::string_view b)
{
    if (a == b)
        return 0;
    const Evr first = parse_evr(a);
    const Evr second = parse_evr(b);
    int order = rpmvercmp(first.epoch, second.epoch);
    if (order == 0) {
        order = rpmvercmp(first.version, second.version);
        if (order == 0 && first.has_release && second.has_release)
            order = rpmvercmp(first.release, second.release);
    }
    return order;
}

std::string_view dependency_name(std::string_view line)
{
    // ": " (with its space, so that an epoch is not taken for it) starts the description.
    const std::string_view head = line.substr(0, line.find(": "));
    for (const char comparison : {'<', '>', '='})
        if (const auto at = head.find(comparison); at != std::string_view::npos)
            return head.substr(0, at);
    return head;
}

} // namespace larkspur
