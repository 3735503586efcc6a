/*
 * Computes SHA-256 through OpenSSL's EVP interface and returns it as hex text. Both public
 * functions run one chain: start a context, feed it bytes, finish it once. A text in memory goes
 * in with one update, a file in blocks of up to 64 KiB. A file that cannot be read comes back as a
 * failed Result, while a fault inside OpenSSL throws.
 */
#include "lib/utils/digest.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/evp.h>

namespace utils {

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Context startSha256() {
    Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return ctx;
}

void update(const Context& ctx, const char* data, size_t size) {
    if (EVP_DigestUpdate(ctx.get(), data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

std::string finishHex(const Context& ctx) {
    // Has room for the largest EVP digest; len then says how many bytes were written.
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) {
        throw std::runtime_error("SHA-256 finish failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(static_cast<size_t>(len) * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 0xf];
    }
    return hex;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
    const Context ctx = startSha256();
    update(ctx, bytes.data(), bytes.size());
    return finishHex(ctx);
}

Result<std::string> FileSha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Fail("cannot read " + path.string() + ": " + std::generic_category().message(errno));
    }
    const Context ctx = startSha256();
    std::array<char, 1 << 16> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        // The last read usually falls short and fails the stream, yet still delivers bytes, so the
        // count decides.
        if (in.gcount() > 0) {
            update(ctx, buf.data(), static_cast<size_t>(in.gcount()));
        }
    }
    if (in.bad()) {
        return Fail("cannot read " + path.string());
    }
    return finishHex(ctx);
}

}  // namespace utils
