// The listing parser on gpg's output and on damaged input.

#include "domain/keyring/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace larkspur {
namespace {

// Fills the members in their declared order and checks nothing. parse_date gives std::nullopt for
// a day the calendar lacks, so an expected value such as date(2026, 2, 30) could never be met;
// leave the optional empty instead.
CalendarDate date(int year, unsigned month, unsigned day)
{
    return {year, month, day};
}

// The keyring's path and its underline. Neither line holds a space, so the parser takes the whole
// line as its kind, finds it to be neither pub nor uid and goes on. The closing line feed lets a
// row append a pub line at the start of a new line.
const char* const k_header = "/etc/pacman.d/gnupg/pubring.gpg\n------------------------------\n";

// A row of the table: the text to parse and the keys it must give, in listing order. An empty
// `keys` says that the text must yield nothing, not that the result goes unchecked.
struct ListingCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string listing;
    std::vector<ListedKey> keys;
};

// Needs no set-up or shared state, as the parser's result depends on its argument alone.
class ParseKeyListing : public testing::TestWithParam<ListingCase> {};

TEST_P(ParseKeyListing, GivesTheListedKeys)
{
    // Vector equality compares the length, the order and, through the defaulted operator==, every
    // field of each key. A dropped, doubled or reordered key fails the row, and an absent date
    // equals only an absent date.
    EXPECT_EQ(parse_key_listing(GetParam().listing), GetParam().keys);
}

// `expires` is left out and so stays empty, as the pub line of k_master_text has no expiry
// bracket. The two constants must change together, since rows parse that text and expect this
// value. The type comes from splitting "rsa4096" at its first digit into "rsa" and 4096.
const ListedKey k_master{.fingerprint = "3416FFAE1824117381E48A03BA60450AC674DDBC",
                         .uid = "Pacman Keyring Master Key <pacman@localhost>",
                         .created = date(2026, 12, 23),
                         .validity = ValidityLevel::ultimate,
                         .key_type = {"rsa", 4096}};
// A std::string rather than a literal, so that rows can join it to literals with +. The
// fingerprint line needs its leading space, without which the parser drops the key. The two line
// feeds at the end matter too: NoFinalLineFeed cuts exactly two characters, so with only one there
// the closing '>' would go as well.
const std::string k_master_text = "pub   rsa4096 2026-12-23 [SC]\n"
                                  "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                                  "uid           [ultimate] Pacman Keyring Master Key "
                                  "<pacman@localhost>\n\n";

// For rows that vary only the uid line: fingerprint, creation date and key type stay those of
// k_master, so a mismatch there points at the user id or its validity.
ListedKey master_with(std::string uid, ValidityLevel validity)
{
    ListedKey key = k_master;
    key.uid = std::move(uid);
    key.validity = validity;
    return key;
}

// In TypicalKeys a key's second uid line is ignored once one has been taken, and the expiry on a
// sub line does not reach the primary key. Padding inside the validity bracket is trimmed, so "[
// full  ]" reads as full. In PubWithoutFingerprint the uid line arrives where the fingerprint is
// due, which ends that key before its user id is looked at. ExpiryBracketCutShort has "2027-"
// after the marker and no "]" behind it, so the bracket is passed over and the key survives
// without an expiry.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseKeyListing,
    testing::Values(
        ListingCase{"Empty", "", {}}, ListingCase{"HeaderOnly", k_header, {}},
        ListingCase{
            "TypicalKeys",
            std::string(k_header) + k_master_text +
                "pub   rsa2048 2011-08-12 [SC]\n"
                "      02FD1C7A934E614545849F19A6234074498E9CEE\n"
                "uid           [  full  ] Christian Hesse <eworm@archlinux.org>\n"
                "uid           [marginal] Christian Hesse (Signing) <arch@eworm.de>\n"
                "sub   rsa2048 2011-08-12 [E]\n"
                "sub   ed25519 2019-08-29 [S] [expires: 2030-01-01]\n\n"
                "pub   ed25519 2022-12-07 [SC] [expired: 2025-12-31]\n"
                "      04CF0CD6F6EE93AE1896F58407D06351CA5B31BE\n"
                "uid           [ expired] Torsten Keßler <tpkessler@archlinux.org>\n\n"
                "pub   rsa3072 2011-11-18 [SC] [revoked: 2018-10-07]\n"
                "      0E8B644079F599DFC1DDC3973348882F6AC6A4C2\n"
                "uid           [ revoked] Pierre Schmitz <pierre@master-key.archlinux.org>\n\n"
                "pub   dsa1024 2005-06-23 [SC] [expires: 2031-02-28]\n"
                "      0A9DDABB64B993D82AD45E4F32EAB0A976938292\n"
                "uid           [ unknown] One\n"
                "pub   nistp256 2020-01-01 [SC]\n"
                "      1A60DC44245D06FEF90623D6EEEEE2EEEE2EEEEE\n"
                "uid           [  undef ] Two\n"
                "pub   elg2048 2020-01-01 [E]\n"
                "      2612B04099DBD9B9A3DD92A0456C7A9B91B842AE\n"
                "uid           [  never ] Three\n",
            {k_master,
             {.fingerprint = "02FD1C7A934E614545849F19A6234074498E9CEE",
              .uid = "Christian Hesse <eworm@archlinux.org>",
              .created = date(2011, 8, 12),
              .validity = ValidityLevel::full,
              .key_type = {"rsa", 2048}},
             {.fingerprint = "04CF0CD6F6EE93AE1896F58407D06351CA5B31BE",
              .uid = "Torsten Keßler <tpkessler@archlinux.org>",
              .created = date(2022, 12, 7),
              .expires = date(2025, 12, 31),
              .validity = ValidityLevel::expired,
              .key_type = {"ed25519", 255}},
             // A revocation date is no expiry date.
             {.fingerprint = "0E8B644079F599DFC1DDC3973348882F6AC6A4C2",
              .uid = "Pierre Schmitz <pierre@master-key.archlinux.org>",
              .created = date(2011, 11, 18),
              .validity = ValidityLevel::revoked,
              .key_type = {"rsa", 3072}},
             {.fingerprint = "0A9DDABB64B993D82AD45E4F32EAB0A976938292",
              .uid = "One",
              .created = date(2005, 6, 23),
              .expires = date(2031, 2, 28),
              .validity = ValidityLevel::unknown,
              .key_type = {"dsa", 1024}},
             {.fingerprint = "1A60DC44245D06FEF90623D6EEEEE2EEEE2EEEEE",
              .uid = "Two",
              .created = date(2020, 1, 1),
              .validity = ValidityLevel::undefined,
              .key_type = {"nistp256", 256}},
             {.fingerprint = "2612B04099DBD9B9A3DD92A0456C7A9B91B842AE",
              .uid = "Three",
              .created = date(2020, 1, 1),
              .validity = ValidityLevel::never,
              .key_type = {"elg", 2048}}}},
        ListingCase{"CarriageReturns",
                    "pub   rsa4096 2026-12-23 [SC]\r\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\r\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\r\n",
                    {k_master}},
        ListingCase{
            "NoFinalLineFeed", k_master_text.substr(0, k_master_text.size() - 2), {k_master}},
        // The damaged and the unexpected: skipped, never turned into a key.
        ListingCase{"PubWithoutFingerprint",
                    "pub   rsa4096 2026-12-23 [SC]\n"
                    "uid           [ultimate] Nobody <nobody@localhost>\n\n" +
                        k_master_text,
                    {k_master}},
        ListingCase{"PubAtTheEnd", k_master_text + "pub   rsa4096 2026-12-23 [SC]\n", {k_master}},
        ListingCase{"FingerprintNotHex",
                    "pub   rsa4096 2026-12-23 [SC]\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBZ\n"
                    "uid           [ultimate] Nobody\n",
                    {}},
        ListingCase{"FingerprintTooShort",
                    "pub   rsa4096 2026-12-23 [SC]\n      3416FFAE18\nuid           [ultimate] X\n",
                    {}},
        ListingCase{"UnknownRecordKinds",
                    "gpg: WARNING: unsafe permissions on homedir '/x'\n"
                    "xyz   something else entirely\n" +
                        k_master_text +
                        "uat   [ultimate] [jpeg image of size 1234]\n"
                        "zzz\n",
                    {k_master}},
        ListingCase{"UidBeforeAnyPub",
                    "uid           [ultimate] Stray\nsub   rsa2048 2011-08-12 [E]\n" +
                        k_master_text,
                    {k_master}},
        ListingCase{"TruncatedPub",
                    "pub   rsa4096\n      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {[] {
                        // The type is the last word of this pub line, so parse_date is handed an
                        // empty text and gives no date. The fingerprint line still follows, which
                        // is what decides whether the key is kept.
                        ListedKey key = k_master;
                        // Empties the optional; assigning CalendarDate{} would instead expect a
                        // date of zeros.
                        key.created.reset();
                        return key;
                    }()}},
        ListingCase{"BarePub",
                    "pub\n      3416FFAE1824117381E48A03BA60450AC674DDBC\n",
                    {{.fingerprint = "3416FFAE1824117381E48A03BA60450AC674DDBC"}}},
        ListingCase{"InvalidDates",
                    "pub   rsa4096 2026-02-30 [SC] [expires: 2027-13-01]\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {[] {
                        // Both dates have the right shape but fail the calendar check: February
                        // has no 30th day and there is no month 13. Only the creation date needs
                        // clearing, since k_master has no expiry to begin with.
                        ListedKey key = k_master;
                        key.created.reset();
                        return key;
                    }()}},
        ListingCase{"ExpiryBracketCutShort",
                    "pub   rsa4096 2026-12-23 [SC] [expires: 2027-\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {k_master}},
        ListingCase{"TruncatedUidThenAGoodOne",
                    "pub   rsa4096 2026-12-23 [SC]\n"
                    "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
                    "uid           [ultim\n"
                    "uid           \n"
                    "uid           [ultimate] Pacman Keyring Master Key <pacman@localhost>\n",
                    {k_master}},
        ListingCase{
            "UidWithoutValidity",
            "pub   rsa4096 2026-12-23 [SC]\n"
            "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
            "uid                 Pacman Keyring Master Key <pacman@localhost>\n",
            {master_with("Pacman Keyring Master Key <pacman@localhost>", ValidityLevel::unknown)}},
        ListingCase{
            "UnknownValidityWord",
            "pub   rsa4096 2026-12-23 [SC]\n"
            "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
            "uid           [ invalid] Pacman Keyring Master Key <pacman@localhost>\n",
            {master_with("Pacman Keyring Master Key <pacman@localhost>", ValidityLevel::unknown)}},
        ListingCase{
            "UidWithControlAndNonAsciiBytes",
            "pub   rsa4096 2026-12-23 [SC]\n"
            "      3416FFAE1824117381E48A03BA60450AC674DDBC\n"
            "uid           [ultimate] J\xc3\xbcrgen \x1b[31m\t\"q\"\\ \xff\xfe\n",
            {master_with("J\xc3\xbcrgen \x1b[31m\t\"q\"\\ \xff\xfe", ValidityLevel::ultimate)}},
        // A key whose user ids gpg does not show still is a key; its validity then comes
        // from the pub line.
        ListingCase{"NoUid",
                    "pub   rsa4096 2011-11-01 [SC] [revoked: 2018-09-03]\n"
                    "      34C5D94FE7E7913E86DC427E7FB1A3800C84C0A5\n"
                    "sub   rsa4096 2011-11-01 [E]\n",
                    {{.fingerprint = "34C5D94FE7E7913E86DC427E7FB1A3800C84C0A5",
                      .created = date(2011, 11, 1),
                      .validity = ValidityLevel::revoked,
                      .key_type = {"rsa", 4096}}}}),
    [](const testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

} // namespace
} // namespace larkspur
