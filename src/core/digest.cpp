/*
 * Computes SHA-256 and MD5 digests through libcrypto's EVP interface, either in one call over a
 * whole text or in parts through a hasher that owns its EVP context. The one-call functions share
 * a template that checks sizes, and the text forms pass its bytes on to hex_text. A hasher is
 * started, fed with add and ended by finish, which takes the context away. A failing libcrypto
 * call comes back as an error value that names the digest.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace larkspur {

namespace {

// Fetched once: EVP_sha256() alone looks the implementation up again on every call, which
// costs more than the digest of a small text. Null when the configured providers have none.
const EVP_MD* sha256_algorithm()
{
    // Never freed, so the pointer stays valid for the whole process. A null from a failed fetch is
    // kept too: later calls do not try again.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

const EVP_MD* md5_algorithm()
{
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}

std::unexpected<Error> unavailable(std::string_view name)
{
    return fail(std::string(name) + " is not available");
}

template <std::size_t Size>
Result<std::array<unsigned char, Size>> digest_of(const EVP_MD* algorithm, std::string_view bytes,
                                                  std::string_view name)
{
    std::array<unsigned char, Size> digest{};
    unsigned int length = 0;
    // The size is compared before EVP_Digest runs, because that call writes as many bytes as the
    // algorithm gives and is not told the array's length. A negative size becomes a huge value in
    // the cast and fails the same comparison.
    if (algorithm == nullptr || static_cast<std::size_t>(EVP_MD_get_size(algorithm)) != Size ||
        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm, nullptr) != 1 ||
        length != Size)
        return unavailable(name);
    return digest;
}

} // namespace

void Sha256Hasher::ContextFree::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

Result<Sha256Hasher> Sha256Hasher::start()
{
    std::unique_ptr<evp_md_ctx_st, ContextFree> context(EVP_MD_CTX_new());
    const EVP_MD* algorithm = sha256_algorithm();
    if (!context || algorithm == nullptr ||
        EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1)
        return unavailable("SHA-256");
    return Sha256Hasher(std::move(context));
}

Result<> Sha256Hasher::add(std::string_view bytes)
{
    // The context is null once finish has taken it or the hasher has been moved from.
    if (!m_context || EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) != 1)
        return unavailable("SHA-256");
    return {};
}

Result<Sha256> Sha256Hasher::finish()
{
    // Taking the context into a local spends the hasher even when finalising fails, and frees the
    // context on every return.
    const auto context = std::move(m_context);
    Sha256 digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 ||
        length != digest.size())
        return unavailable("SHA-256");
    return digest;
}

Result<Sha256> sha256(std::string_view bytes)
{
    return digest_of<k_sha256_size>(sha256_algorithm(), bytes, "SHA-256");
}

std::string hex_text(std::span<const unsigned char> bytes)
{
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * bytes.size());
    for (const unsigned char byte : bytes) {
        // High half first: 0xba gives k_digits[11] and then k_digits[10], "ba".
        hex.push_back(k_digits[byte >> 4]);
        hex.push_back(k_digits[byte & 0xf]);
    }
    return hex;
}

Result<std::string> sha256_text(std::string_view bytes)
{
    const auto digest = sha256(bytes);
    if (!digest)
        return std::unexpected(digest.error());
    return hex_text(*digest);
}

Result<std::string> md5_text(std::string_view bytes)
{
    const auto digest = digest_of<16>(md5_algorithm(), bytes, "MD5");
    if (!digest)
        return std::unexpected(digest.error());
    return hex_text(*digest);
}

bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               // isxdigit is undefined for negative values other than EOF, which a plain char can
               // hold; hence the cast.
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

} // namespace larkspur
