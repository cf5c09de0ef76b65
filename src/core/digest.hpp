#pragma once

// Digests of texts the program compares across runs (the plans of the preflights), of files it
// compares with what the package database records, and of the files it keeps itself. libcrypto
// computes them; where it cannot (no memory, or a configuration whose providers have no such
// digest), the digest is a failure, never a made-up value.

#include "core/error.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace larkspur {

inline constexpr std::size_t k_sha256_size = 32;
using Sha256 = std::array<unsigned char, k_sha256_size>;

// The SHA-256 of bytes given in parts, one after the other. Move-only.
class Sha256Hasher {
public:
    static Result<Sha256Hasher> start();

    Result<> add(std::string_view bytes);
    // The digest of everything added. The hasher is spent: a second call fails.
    Result<Sha256> finish();

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    explicit Sha256Hasher(std::unique_ptr<evp_md_ctx_st, ContextFree> context)
        : m_context(std::move(context))
    {
    }
    std::unique_ptr<evp_md_ctx_st, ContextFree> m_context;
};

// The SHA-256 of `bytes`.
Result<Sha256> sha256(std::string_view bytes);

// Lowercase hexadecimal digits of `bytes`, two a byte.
std::string hex_text(std::span<const unsigned char> bytes);

// The lowercase hexadecimal SHA-256 of `bytes`.
Result<std::string> sha256_text(std::string_view bytes);

// The lowercase hexadecimal MD5 of `bytes`: the checksum libalpm records for backup files.
Result<std::string> md5_text(std::string_view bytes);

// Whether `text` is 64 hexadecimal digits, either case: the shape of sha256_text.
bool is_sha256_hex(std::string_view text);

} // namespace larkspur
