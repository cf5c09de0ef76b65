#pragma once

// Digests of texts the program compares across runs (the plans of the preflights) and of files
// it compares with what the package database records.

#include <string>
#include <string_view>

namespace larkspur {

// The lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// The lowercase hexadecimal MD5 of `bytes`: the checksum libalpm records for backup files.
std::string md5_hex(std::string_view bytes);

// Whether `text` is 64 hexadecimal digits, either case: the shape of sha256_hex.
bool is_sha256_hex(std::string_view text);

} // namespace larkspur
