#pragma once

// A key received from the keyring's key server into a private GnuPG home, as gpg receives it for
// `pacman-key --recv-keys`, and exported from there: what the user sees and confirms before the
// keyring is changed.

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "domain/keyring/listing.hpp"
#include "domain/keyring/operations.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// A key's full fingerprint: 40 hexadecimal digits, with or without "0x", uppercased. Anything
// else (a short or long key id included) is a usage error.
Result<std::string> full_fingerprint(std::string_view text);

struct ReceivedKey {
    std::string fingerprint; // of the primary key, uppercase
    std::string uid;         // the first user id that is not revoked, or the first
    std::optional<CalendarDate> created;
    std::optional<CalendarDate> expires;
    bool revoked = false;
    std::string exported; // `gpg --export` of the key: its OpenPGP packets
    std::string digest;   // sha256_text(exported)
};

// Receives `fingerprint` with `gpg --recv-keys` into a new private GnuPG home that has the
// keyring's gpg.conf and dirmngr.conf (`keyring_dir`: so the keyring's key server, with its
// options), lists and exports it from there, ends the home's daemons and removes it. Each gpg
// run is bounded by `limit` and ends when `token` is cancelled. gpg's lines go to `progress`.
// Errors: the key server has no such key or cannot be reached (gpg's failure), or what it gave
// is not exactly the key of that fingerprint.
boost::asio::awaitable<Result<ReceivedKey>>
receive_key(boost::asio::any_io_executor executor, std::filesystem::path keyring_dir,
            std::string fingerprint, std::chrono::seconds limit, CancellationToken token,
            LineCallback progress);

// The keys of `gpg --with-colons --fixed-list-mode --list-keys`, for receive_key.
std::vector<ReceivedKey> parse_colon_listing(std::string_view listing);

} // namespace larkspur
