/*
 * Computes digests through OpenSSL, either in one call or, for SHA-1, piece by piece. The one-call
 * functions share a single helper, and every algorithm handle is obtained on first use and then
 * kept. Failures leave as digest_error, so a normal return means the output buffer is filled.
 * SHA-1 also has shortcuts that skip the hashing, and a per-thread counter records just the bytes
 * that were really hashed.
 */
#include "core/common/digest.h"

#include "core/common/byte_values.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace Core_Common {
namespace {

// Fetched once: an explicit fetch avoids a provider lookup on every digest.
const EVP_MD* fetched(const char* name) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) throw_digest_error(name);
    return md;
}

const EVP_MD* sha1_md() {
    // The static is set once even when several threads arrive together. If the fetch throws, it
    // stays unset and the next call tries again.
    static const EVP_MD* md = fetched("SHA1");
    return md;
}
const EVP_MD* md5_md() {
    static const EVP_MD* md = fetched("MD5");
    return md;
}
const EVP_MD* sha256_md() {
    static const EVP_MD* md = fetched("SHA256");
    return md;
}

void one_shot(const EVP_MD* md, const void* data, std::size_t len, std::uint8_t* out) {
    if (EVP_Digest(data, len, out, nullptr, md, nullptr) != 1) throw_digest_error("EVP_Digest");
}

struct zero_block_t {
    std::size_t size;
    std::uint8_t digest[20];
};

// SHA-1 of that many zero bytes, computed ahead of time.
constexpr zero_block_t zero_blocks[] = {
    {65536, {0x1a, 0xdc, 0x95, 0xbe, 0xbe, 0x9e, 0xea, 0x8c, 0x11, 0x2d,
             0x40, 0xcd, 0x04, 0xab, 0x7a, 0x8d, 0x75, 0xc4, 0xf9, 0x61}},
    {131072, {0x67, 0xdf, 0xd1, 0x9f, 0x3e, 0xb3, 0x64, 0x9d, 0x6f, 0x3f,
              0x66, 0x31, 0xe4, 0x4d, 0x0b, 0xd3, 0x6b, 0x8d, 0x8d, 0x19}},
    {262144, {0x2e, 0x00, 0x0f, 0xa7, 0xe8, 0x57, 0x59, 0xc7, 0xf4, 0xc2,
              0x54, 0xd4, 0xd9, 0xc3, 0x3e, 0xf4, 0x81, 0xe4, 0x59, 0xa7}},
    {524288, {0x6a, 0x52, 0x1e, 0x1d, 0x2a, 0x63, 0x2c, 0x26, 0xe5, 0x3b,
              0x83, 0xd2, 0xcc, 0x4b, 0x0e, 0xde, 0xcf, 0xc1, 0xe6, 0x8c}},
    {1048576, {0x3b, 0x71, 0xf4, 0x3f, 0xf3, 0x0f, 0x4b, 0x15, 0xb5, 0xcd,
               0x85, 0xdd, 0x9e, 0x95, 0xeb, 0xc7, 0xe8, 0x4e, 0xb5, 0xa3}},
    {2097152, {0x7d, 0x76, 0xd4, 0x8d, 0x64, 0xd7, 0xac, 0x54, 0x11, 0xd7,
               0x14, 0xa4, 0xbb, 0x83, 0xf3, 0x7e, 0x3e, 0x5b, 0x8d, 0xf6}},
};

// One counter per thread, so the additions need no lock and a caller reads its own thread's work
// alone.
thread_local std::uint64_t t_sha1_bytes = 0;

}  // namespace

std::uint64_t sha1_bytes_hashed_here() { return t_sha1_bytes; }

void throw_digest_error(const char* what) { throw digest_error(std::string("digest failure: ") + what); }

std::uint8_t* sha1_digest(const void* data, std::size_t len, std::uint8_t out[20], bool use_zero_table) {
    // An empty input skips OpenSSL, so the result differs from sha1_stream, whose final without
    // any update gives the real SHA-1 of the empty message.
    if (len == 0) {
        std::memset(out, 0, 20);
        return out;
    }
    if (use_zero_table) {
        for (const zero_block_t& z : zero_blocks) {
            // The length is compared first, so the scan over the data runs only for the six sizes
            // in the table.
            if (z.size == len && all_zero({static_cast<const std::uint8_t*>(data), len})) {
                std::memcpy(out, z.digest, 20);
                return out;
            }
        }
    }
    one_shot(sha1_md(), data, len, out);
    // Reached only after real hashing: empty input and table hits have returned above and are not
    // counted.
    t_sha1_bytes += len;
    return out;
}

std::uint8_t* md5_digest(std::uint8_t out[16], const void* data, std::size_t len) {
    if (len == 0) {
        std::memset(out, 0, 16);
        return out;
    }
    one_shot(md5_md(), data, len, out);
    return out;
}

void sha256_digest(const void* data, std::size_t len, std::uint8_t out[32]) {
    one_shot(sha256_md(), data, len, out);
}

sha1_stream::sha1_stream() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw_digest_error("EVP_MD_CTX_new");
    if (EVP_DigestInit_ex(ctx_, sha1_md(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context has to be freed
        // here.
        EVP_MD_CTX_free(ctx_);
        throw_digest_error("EVP_DigestInit_ex");
    }
}

sha1_stream::~sha1_stream() { EVP_MD_CTX_free(ctx_); }

void sha1_stream::update(const void* data, std::size_t len) {
    if (EVP_DigestUpdate(ctx_, data, len) != 1) throw_digest_error("EVP_DigestUpdate");
    t_sha1_bytes += len;
}

void sha1_stream::final(std::uint8_t out[20]) {
    if (EVP_DigestFinal_ex(ctx_, out, nullptr) != 1) throw_digest_error("EVP_DigestFinal_ex");
    // Rearms the context for the next message. The digest is already in out if this step throws.
    if (EVP_DigestInit_ex(ctx_, sha1_md(), nullptr) != 1) throw_digest_error("EVP_DigestInit_ex");
}

}  // namespace Core_Common
