#include "core/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace larkspur {

namespace {

std::string hex_digest(const EVP_MD* algorithm, std::string_view bytes, const char* name)
{
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        throw std::runtime_error(std::string(name) + " is not available");
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(k_digits[digest[i] >> 4]);
        hex.push_back(k_digits[digest[i] & 0xf]);
    }
    return hex;
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    return hex_digest(EVP_sha256(), bytes, "SHA-256");
}

std::string md5_hex(std::string_view bytes)
{
    return hex_digest(EVP_md5(), bytes, "MD5");
}

bool is_sha256_hex(std::string_view text)
{
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c)) != 0;
           });
}

} // namespace larkspur
