/*
 * Hashes a file by reading it in 64 KiB pieces and feeding them to one OpenSSL digest context, so
 * memory use does not grow with the file. Open, read and digest failures all end in an exception,
 * so a caller gets a complete digest or none.
 */
#include "tools/math/digest.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace tools::math {

std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    std::array<char, 1 << 16> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        // The last read usually falls short and sets eofbit and failbit, yet gcount still holds
        // bytes that belong in the hash.
        if (in.gcount() > 0 &&
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount())) != 1) {
            throw std::runtime_error("SHA-256 of " + path + " failed");
        }
    }
    // A read error also ends the loop; badbit tells it apart from reaching the end.
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
        throw std::runtime_error("SHA-256 of " + path + " failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", md[i]);
        hex += byte;
    }
    return hex;
}

}  // namespace tools::math
