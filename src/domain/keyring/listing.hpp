#pragma once

// The keys of gpg's human-readable key listing, as `pacman-key --list-keys` prints it in the C
// locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

struct CalendarDate {
    int year = 0;
    unsigned month = 0; // 1 to 12
    unsigned day = 0;   // 1 to 31
    bool operator==(const CalendarDate&) const = default;
};

// The validity gpg shows for a key, in gpg's own order.
enum class ValidityLevel { unknown, undefined, never, marginal, full, ultimate, expired, revoked };

struct KeyType {
    std::string algorithm; // "rsa", "dsa", "ed25519"
    std::uint32_t bits = 0;
    bool operator==(const KeyType&) const = default;
};

// One key of the listing: the primary key with its first shown user id.
struct ListedKey {
    std::string fingerprint;
    std::string uid;
    std::optional<CalendarDate> created;
    std::optional<CalendarDate> expires;
    ValidityLevel validity = ValidityLevel::unknown;
    KeyType key_type;
    bool operator==(const ListedKey&) const = default;
};

// A key is taken only when its `pub` line is followed by a fingerprint line; subkeys, the
// keyring header and lines of unknown kinds are skipped. Dates that are not valid calendar dates
// are left absent. User ids are kept byte for byte; the JSON writer makes invalid UTF-8 safe.
std::vector<ListedKey> parse_key_listing(std::string_view listing);

// Whether `text` is one or more hexadecimal digits.
bool is_hex(std::string_view text);

} // namespace larkspur
