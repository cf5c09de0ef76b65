#include "domain/keyring/listing.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

namespace larkspur {

bool is_hex(std::string_view text)
{
    return !text.empty() &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

namespace {

bool is_digits(std::string_view text)
{
    return !text.empty() &&
           std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// v3 keys have 32 hex digits, v4 keys 40, v5 keys 64.
bool is_fingerprint(std::string_view text)
{
    return (text.size() == 32 || text.size() == 40 || text.size() == 64) && is_hex(text);
}

std::optional<CalendarDate> parse_date(std::string_view text)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !is_digits(text.substr(0, 4)) ||
        !is_digits(text.substr(5, 2)) || !is_digits(text.substr(8, 2)))
        return std::nullopt;
    const int year = std::stoi(std::string(text.substr(0, 4)));
    const auto month = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
    const auto day = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    // OpenPGP dates count seconds from 1970.
    if (!date.ok() || year < 1970)
        return std::nullopt;
    return CalendarDate{year, month, day};
}

KeyType key_type_of(std::string_view token)
{
    // gpg writes "rsa4096", "dsa1024", "elg2048" for the sized algorithms and the curve name
    // ("ed25519", "nistp256") for the elliptic ones.
    const auto digits = token.find_first_of("0123456789");
    const auto name = token.substr(0, digits);
    if (digits != std::string_view::npos && (name == "rsa" || name == "dsa" || name == "elg") &&
        is_digits(token.substr(digits)) && token.size() - digits <= 5)
        return {std::string(name),
                static_cast<std::uint32_t>(std::stoul(std::string(token.substr(digits))))};
    static constexpr std::pair<std::string_view, std::uint32_t> k_curves[] = {
        {"ed25519", 255},         {"cv25519", 255},         {"ed448", 448},
        {"cv448", 448},           {"nistp256", 256},        {"nistp384", 384},
        {"nistp521", 521},        {"brainpoolP256r1", 256}, {"brainpoolP384r1", 384},
        {"brainpoolP512r1", 512}, {"secp256k1", 256},
    };
    for (const auto& [curve, bits] : k_curves)
        if (token == curve)
            return {std::string(curve), bits};
    return {std::string(token), 0};
}

// What the `pub` line tells beside the validity: "rsa4096 2011-09-23 [SC] [expires: 2030-01-01]".
// The bracket is "[expires: D]" or "[expired: D]" for an expiry, "[revoked: D]" for a revoked key.
struct PubLine {
    KeyType key_type;
    std::optional<CalendarDate> created;
    std::optional<CalendarDate> expires;
    std::optional<ValidityLevel> status; // expired or revoked, as the bracket says
};

PubLine parse_pub(std::string_view rest)
{
    PubLine pub;
    rest = trim(rest);
    const auto first_end = rest.find(' ');
    const auto first = rest.substr(0, first_end);
    std::string_view after =
        first_end == std::string_view::npos ? "" : trim(rest.substr(first_end));
    if (!first.empty() && first.front() != '[') {
        if (auto date = parse_date(first))
            pub.created = date;
        else {
            pub.key_type = key_type_of(first);
            const auto date_end = after.find(' ');
            pub.created = parse_date(after.substr(0, date_end));
        }
    }
    static constexpr std::pair<std::string_view, ValidityLevel> k_markers[] = {
        {"[expires: ", ValidityLevel::unknown},
        {"[expired: ", ValidityLevel::expired},
        {"[revoked: ", ValidityLevel::revoked},
    };
    for (const auto& [marker, level] : k_markers) {
        const auto at = rest.find(marker);
        if (at == std::string_view::npos)
            continue;
        const auto date_text = rest.substr(at + marker.size(), 10);
        if (rest.substr(at + marker.size() + date_text.size(), 1) != "]")
            continue;
        if (level != ValidityLevel::unknown)
            pub.status = level;
        if (level != ValidityLevel::revoked)
            pub.expires = parse_date(date_text);
    }
    return pub;
}

ValidityLevel validity_of(std::string_view word)
{
    static constexpr std::pair<std::string_view, ValidityLevel> k_words[] = {
        {"unknown", ValidityLevel::unknown}, {"undef", ValidityLevel::undefined},
        {"never", ValidityLevel::never},     {"marginal", ValidityLevel::marginal},
        {"full", ValidityLevel::full},       {"ultimate", ValidityLevel::ultimate},
        {"expired", ValidityLevel::expired}, {"revoked", ValidityLevel::revoked},
    };
    for (const auto& [text, level] : k_words)
        if (word == text)
            return level;
    return ValidityLevel::unknown;
}

struct UidLine {
    std::string uid;
    ValidityLevel validity = ValidityLevel::unknown;
};

// "uid           [  full  ] Name <mail>"; without validity (list-options no-show-uid-validity)
// the user id follows the spaces directly. A bracket that never closes is a truncated line.
std::optional<UidLine> parse_uid(std::string_view rest)
{
    const auto text = rest.substr(std::min(rest.find_first_not_of(' '), rest.size()));
    if (text.empty())
        return std::nullopt;
    if (text.front() != '[')
        return UidLine{std::string(text), ValidityLevel::unknown};
    const auto close = text.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    auto uid = text.substr(close + 1);
    if (!uid.empty() && uid.front() == ' ')
        uid.remove_prefix(1);
    if (uid.empty())
        return std::nullopt;
    return UidLine{std::string(uid), validity_of(trim(text.substr(1, close - 1)))};
}

} // namespace

std::vector<ListedKey> parse_key_listing(std::string_view listing)
{
    std::vector<ListedKey> keys;
    // The key being read. A plain value and a flag rather than an optional: g++ 12 at -O3 takes
    // the optional's strings for uninitialised where it destroys them.
    ListedKey pending{};
    bool reading_key = false;
    std::optional<ValidityLevel> pending_status;
    bool awaiting_fingerprint = false;
    bool have_uid = false;

    const auto finish = [&] {
        if (reading_key && !pending.fingerprint.empty()) {
            if (!have_uid)
                pending.validity = pending_status.value_or(ValidityLevel::unknown);
            keys.push_back(std::move(pending));
        }
        reading_key = false;
    };

    while (!listing.empty()) {
        const auto end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (awaiting_fingerprint) {
            awaiting_fingerprint = false;
            // The fingerprint is the indented line right below `pub`; a key without one is
            // dropped rather than reported under a made-up identity.
            if (!line.empty() && line.front() == ' ' && is_fingerprint(trim(line))) {
                pending.fingerprint = std::string(trim(line));
                continue;
            }
            reading_key = false;
        }
        const auto kind_end = line.find_first_of(" \t");
        const auto kind = line.substr(0, kind_end);
        const auto rest = kind_end == std::string_view::npos ? "" : line.substr(kind_end);
        if (kind == "pub") {
            finish();
            const PubLine pub = parse_pub(rest);
            pending =
                ListedKey{.created = pub.created, .expires = pub.expires, .key_type = pub.key_type};
            reading_key = true;
            pending_status = pub.status;
            awaiting_fingerprint = true;
            have_uid = false;
        } else if (kind == "uid" && reading_key && !have_uid) {
            if (auto uid = parse_uid(rest)) {
                pending.uid = std::move(uid->uid);
                pending.validity = uid->validity;
                have_uid = true;
            }
        }
        // sub, ssb, uat, the keyring's name and its underline, and anything gpg adds later
        // are no keys of their own.
    }
    if (awaiting_fingerprint)
        reading_key = false;
    finish();
    return keys;
}

} // namespace larkspur
