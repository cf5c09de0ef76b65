/*
 * Runs back end queries and compares their JSON replies with pacman's own output for the same test
 * system. A test builds the system with system_with or details_system, gets a parsed reply from
 * reply_of, and hands it with a PacmanRecord to expect_common_fields_match. The small converters
 * bring both sides to one form first: null and empty lists become pacman's "None", timestamps
 * become its date text, and its dependency entries are cut to bare names. The checks are EXPECT
 * ones, so a test goes on after a mismatch and can report several; the label in each message tells
 * which case failed.
 */
#pragma once

// What the package query tests share: running a query that has to succeed or fail, reading the
// reply's fields, pacman's way of printing them, and the system the two detail queries
// (package-info, sync-info) are asked about.

#include "fixture.hpp"
#include "json_check.hpp"
#include "pacman_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspur::query_check {

using fixture::PackageSpec;
using fixture::pacman_items;
using fixture::PacmanRecord;
using fixture::Reason;
using fixture::RepoSpec;

// Names the failing command in a test message: {"package-info", "full"} gives "'package-info'
// 'full' ". Each operand is cut to 40 bytes so that a test with a huge operand does not flood the
// log.
inline std::string label_of(const std::vector<std::string>& operands)
{
    std::string label;
    for (const auto& operand : operands)
        label += "'" + operand.substr(0, 40) + "' ";
    return label;
}

// The reply of a command that has to succeed.
inline boost::json::object reply_of(const fixture::System& system,
                                    const std::vector<std::string>& operands)
{
    const auto run = fixture::run_backend(system, operands);
    // EXPECT does not stop the function, so the output is parsed even after a failed run;
    // parse_object throws if it is not a JSON object.
    EXPECT_EQ(run.exit_code, 0) << label_of(operands) << run.err;
    EXPECT_EQ(run.err, "") << label_of(operands);
    return fixture::parse_object(run.out);
}

// A command that has to fail with exactly `message` (the raw bytes; `json_message` is how the
// reply spells it, and standard error too) and exit status `exit_code`.
inline void expect_failure(const fixture::System& system, const std::vector<std::string>& operands,
                           const std::string& message, const std::string& json_message,
                           int exit_code = 1)
{
    const auto run = fixture::run_backend(system, operands);
    EXPECT_EQ(run.exit_code, exit_code) << label_of(operands);
    // The whole output is compared, final newline included, so anything printed before or after
    // the error object fails the test too.
    EXPECT_EQ(run.out, "{\"error\":\"" + json_message + "\"}\n") << label_of(operands);
    // Standard error spells it as the reply does, but for quotes and backslashes.
    std::string printable;
    for (std::size_t i = 0; i < json_message.size(); ++i) {
        if (json_message[i] == '\\' && i + 1 < json_message.size() &&
            (json_message[i + 1] == '"' || json_message[i + 1] == '\\'))
            ++i;
        printable.push_back(json_message[i]);
    }
    EXPECT_EQ(run.err, "larkspur-backend: " + printable + "\n") << label_of(operands);
    // What holds no control byte and is valid UTF-8 reaches standard error as it is.
    if (std::ranges::none_of(message, [](char c) { return c < 0x20 || c == 0x7f; }) &&
        std::ranges::none_of(message, [](char c) { return (c & 0x80) != 0; })) {
        EXPECT_EQ(printable, message) << label_of(operands);
    }
}

// `none` is the word pacman prints for a field without a value, where the reply has null. A value
// that is neither null nor a string throws.
inline std::string text_or(const boost::json::value& value, std::string_view none)
{
    return value.is_null() ? std::string(none) : std::string(value.as_string());
}

inline std::vector<std::string> strings_of(const boost::json::value& list)
{
    std::vector<std::string> out;
    for (const auto& item : list.as_array())
        out.emplace_back(item.as_string());
    return out;
}

// to_number accepts whichever integer kind the parser chose and throws if the value does not fit,
// so a bad number cannot turn into a wrong one unnoticed.
inline std::int64_t signed_of(const boost::json::value& value)
{
    return value.to_number<std::int64_t>();
}

// Returns the builder rather than the system, so that a test can add to it before calling build().
// Repositories are added in the order given, which matters to tests where two of them hold the
// same package.
inline fixture::SystemBuilder system_with(const std::vector<PackageSpec>& installed,
                                          const std::vector<RepoSpec>& repos)
{
    fixture::SystemBuilder builder;
    for (const auto& package : installed)
        builder.installed(package);
    for (const auto& repo : repos)
        builder.repo(repo);
    return builder;
}

// Gives the first line of a field. A missing field becomes a text such as "<no URL>", so the
// comparison fails with the key in its message instead of ending the test. front() has an element
// to return because pacman_records adds a value whenever it adds a key.
inline std::string pacman_value(const PacmanRecord& record, const std::string& key)
{
    const auto found = record.find(key);
    return found == record.end() ? "<no " + key + ">" : found->second.front();
}

// A dependency entry as pacman prints it, cut to its name: "a>=1", "b: why", "c [installed]".
inline std::string bare_name(const std::string& entry)
{
    // Cuts at the first character that can follow a name: "libdep>=1.2" gives "libdep" and
    // "helper: for the extra mode" gives "helper". With none of them present the entry stays
    // whole, so pacman's "None" passes through unchanged.
    return entry.substr(0, entry.find_first_of("<>=: ["));
}

// Works on its own copy of the list and keeps order and duplicates, so the comparison still
// notices either.
inline std::vector<std::string> bare_names(std::vector<std::string> entries)
{
    std::transform(entries.begin(), entries.end(), entries.begin(), bare_name);
    return entries;
}

// pacman's size display: two decimals in the given unit, or, without one, in the first unit
// that brings the value to 2048 or below. Gives the unit's letter back through `unit_used`.
inline std::string pacman_size(std::int64_t bytes, char unit = '\0', char* unit_used = nullptr)
{
    static constexpr const char* k_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t index = 0;
    // Without a unit, 2048 stays "2048.00 B", 2049 becomes "2.00 KiB", and 5000000 is divided
    // twice to give "4.77 MiB". With a unit the division goes on until its letter matches, however
    // small the value gets: 123456 with 'M' gives "0.12 MiB". The loop stops short of the last
    // unit, so TiB takes whatever is left.
    for (; index + 1 < std::size(k_units); ++index) {
        if (unit != '\0' ? k_units[index][0] == unit : value <= 2048.0)
            break;
        value /= 1024.0;
    }
    if (unit_used != nullptr)
        *unit_used = k_units[index][0];
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", value, k_units[index]);
    return text;
}

// The text pacman prints for a timestamp. It is local time on both sides, as the pacman child
// inherits our TZ. The %c form agrees because run_pacman sets LC_ALL=C and a program starts in the
// C locale; a test that calls setlocale could break the match.
inline std::string pacman_date(std::int64_t seconds)
{
    const std::time_t time = seconds;
    std::tm local{};
    localtime_r(&time, &local);
    char text[64];
    std::strftime(text, sizeof text, "%c", &local);
    return text;
}

// pacman prints "None" for an empty list, which pacman_items returns as one item. A field missing
// from the record gives no items at all, so it does not pass for an empty list.
inline std::vector<std::string> or_none(std::vector<std::string> items)
{
    if (items.empty())
        items.emplace_back("None");
    return items;
}

// The fields both detail records share, as pacman -Qi and -Si print them.
inline void expect_common_fields_match(const boost::json::object& ours, const PacmanRecord& pacman,
                                       const std::string& label)
{
    EXPECT_EQ(std::string(ours.at("name").as_string()), pacman_value(pacman, "Name")) << label;
    EXPECT_EQ(std::string(ours.at("version").as_string()), pacman_value(pacman, "Version"))
        << label;
    EXPECT_EQ(text_or(ours.at("description"), "None"), pacman_value(pacman, "Description"))
        << label;
    EXPECT_EQ(text_or(ours.at("url"), "None"), pacman_value(pacman, "URL")) << label;
    EXPECT_EQ(text_or(ours.at("architecture"), "None"), pacman_value(pacman, "Architecture"))
        << label;
    const std::string packager = pacman_value(pacman, "Packager");
    EXPECT_EQ(text_or(ours.at("packager"), packager == "Unknown" ? "Unknown" : "None"), packager)
        << label;
    EXPECT_EQ(or_none(strings_of(ours.at("licenses"))), pacman_items(pacman, "Licenses")) << label;
    EXPECT_EQ(or_none(strings_of(ours.at("groups"))), pacman_items(pacman, "Groups")) << label;
    // The keys of the reply beside the field names pacman uses for the same lists.
    const std::pair<const char*, const char*> lists[] = {
        {"provides", "Provides"},        {"depends", "Depends On"}, {"optdepends", "Optional Deps"},
        {"conflicts", "Conflicts With"}, {"replaces", "Replaces"},
    };
    // Only pacman's side is cut to names, so the reply's lists must hold bare names already, in
    // pacman's order. Versions and descriptions of dependencies are not compared here.
    for (const auto& [our_key, pacman_key] : lists)
        EXPECT_EQ(or_none(strings_of(ours.at(our_key))),
                  bare_names(pacman_items(pacman, pacman_key)))
            << label << our_key;
    EXPECT_EQ(pacman_date(signed_of(ours.at("build_date"))), pacman_value(pacman, "Build Date"))
        << label;
}

// "full" sets every text and list field, while "bare" leaves nearly everything out to show how
// absent values are reported. Of the names "full" refers to, "iface" and "other" are not
// installed, so both met and unmet dependencies occur. The sizes of "libdep" and "helper", 2048
// and 2049, lie on either side of the point where pacman_size changes unit, and the validation
// lists cover none, one and two methods.
inline std::vector<PackageSpec> details_installed()
{
    return {
        {.name = "full",
         .version = "2:1.4.2-3",
         .description = "A package with every field",
         .url = "https://full.example.org/",
         .packager = "Ann Example <ann@example.org>",
         .architecture = "x86_64",
         .licenses = {"GPL-2.0-or-later", "MIT"},
         .groups = {"tools", "base-devel"},
         .depends = {"libdep>=1.2", "plain", "iface"},
         .optdepends = {"helper: for the extra mode", "other>=2: a newer other", "bare"},
         .provides = {"full-iface=1.4", "fullish"},
         .conflicts = {"full-git<2"},
         .replaces = {"full-old"},
         .installed_size = 123456,
         .build_date = 1690000000,
         .install_date = 1700000000,
         .validation = {"sha256", "pgp"}},
        {.name = "bare", .version = "1-1", .reason = Reason::dependency},
        {.name = "libdep",
         .version = "1.3-1",
         .installed_size = 2048,
         .reason = Reason::dependency,
         .validation = {"none"}},
        {.name = "plain",
         .version = "1-1",
         .installed_size = 5000000,
         .reason = Reason::dependency,
         .validation = {"md5"}},
        {.name = "helper",
         .version = "1-1",
         .installed_size = 2049,
         .reason = Reason::dependency,
         .validation = {"md5", "sha256"}},
    };
}

// "libdep" and "dup" are in both repositories, with the higher version in the second one. A lookup
// by repository order and one by version therefore give different answers, and the descriptions of
// "dup" tell which was used. "full" is newer here than the installed one, so a reply that mixes up
// the two sources shows. "sparse" has just a name and a version.
inline std::vector<RepoSpec> details_repos()
{
    return {
        {.name = "core",
         .packages =
             {
                 {.name = "full",
                  .version = "2:1.5-1",
                  .description = "A package with every field, newer",
                  .url = "https://full.example.org/",
                  .packager = "Bob Builder <bob@example.org>",
                  .architecture = "x86_64",
                  .licenses = {"GPL-2.0-or-later"},
                  .groups = {"tools"},
                  .depends = {"libdep>=1.3", "plain"},
                  .optdepends = {"helper: for the extra mode"},
                  .provides = {"full-iface=1.5"},
                  .conflicts = {"full-git"},
                  .replaces = {"full-old<1"},
                  .installed_size = 150000,
                  .download_size = 50000,
                  .build_date = 1695000000},
                 {.name = "libdep",
                  .version = "1.3-1",
                  .installed_size = 2048,
                  .download_size = 1000},
                 {.name = "dup",
                  .version = "1-1",
                  .description = "from core",
                  .installed_size = 3000,
                  .download_size = 3000},
             }},
        {.name = "extra",
         .packages =
             {
                 {.name = "libdep",
                  .version = "1.4-1",
                  .description = "newer, but second",
                  .installed_size = 4096,
                  .download_size = 1},
                 {.name = "plain",
                  .version = "1-1",
                  .installed_size = 5000000,
                  .download_size = 2500000},
                 {.name = "dup",
                  .version = "2-1",
                  .description = "from extra",
                  .architecture = "any",
                  .installed_size = 100,
                  .download_size = 100},
                 {.name = "sparse", .version = "0.1-1"},
             }},
    };
}

// Builds a new system on each call, so tests do not see each other's changes.
inline fixture::System details_system()
{
    return system_with(details_installed(), details_repos()).build();
}

} // namespace larkspur::query_check
