#pragma once

// The AUR, read-only, through its RPC (aurweb's version 5): searches, package details, and a
// package base's snapshot of build files unpacked for the user to read and build. Nothing
// fetched from it is ever run.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// The RPC's search fields ("by"), name-desc first: it is the default.
bool is_aur_search_field(std::string_view field);
// "name-desc, name, maintainer, ..." for the usage error of another word.
std::string aur_search_fields_text();

// The RPC's results as our records (the risk left to the caller), and a warning for each result
// that lacks a field or has one of the wrong type (it is left out).
struct AurResults {
    std::vector<AurPackageDetails> packages;
    std::vector<std::string> warnings;
};

// Reads one RPC reply of the type `expected` ("search" or "multiinfo"). Errors: the reply is no
// JSON object, an RPC error (its own text), or another type.
Result<AurResults> read_aur_reply(std::string_view body, std::string_view expected);

// GET URL/rpc?v=5&type=search&by=BY&arg=ARG with the words percent-encoded.
std::string aur_search_url(std::string_view base, std::string_view by, std::string_view arg);

// As few info requests (URL/rpc?v=5&type=info&arg[]=A&arg[]=B...) as keep each URI within
// `max_uri_bytes`; a name that alone is longer still gets its own request.
inline constexpr std::size_t k_max_aur_uri_bytes = 4400;
std::vector<std::string> aur_info_urls(std::string_view base, const std::vector<std::string>& names,
                                       std::size_t max_uri_bytes = k_max_aur_uri_bytes);

// The search through the settings' AUR. Errors name the AUR's address; HTTP 429 is "the AUR's
// rate limit was reached".
Result<AurResults> search_aur(const Settings& settings, std::string_view by, std::string_view arg);

// The details of `names` (in any number of requests), in the RPC's order.
Result<AurResults> aur_info(const Settings& settings, const std::vector<std::string>& names);

// The snapshot of URL_PATH (a package base's build files, tar.gz) from the settings' AUR.
Result<std::string> fetch_aur_snapshot(const Settings& settings, std::string_view url_path);

// Unpacks a snapshot whose entries all lie in the folder `package_base/` into the empty
// directory `dir` (the folder becomes `dir` itself), refusing the whole archive, before
// anything is written, when an entry is outside that folder, absolute, climbs with "..", is a
// link, a device or another special file, or is a file over 16 MiB. Files are 0644, or 0755
// when the archive marks them executable. Gives the files written, in archive order, relative
// to `dir`. A failure while writing removes what was written.
Result<std::vector<std::string>> unpack_aur_snapshot(std::string_view archive,
                                                     std::string_view package_base,
                                                     const std::filesystem::path& dir);

} // namespace larkspur
