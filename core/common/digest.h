#pragma once
// SHA-1, MD5 and SHA-256 through OpenSSL.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

struct evp_md_ctx_st;

namespace Core_Common {

// Raised when the digest engine fails (context allocation, update, final).
class digest_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_digest_error(const char* what);

// SHA-1 of `len` bytes. len 0 gives 20 zero bytes. With `use_zero_table` an
// all-zero block of 64 KiB, 128 KiB, ... 2 MiB takes its digest from a table.
std::uint8_t* sha1_digest(const void* data, std::size_t len, std::uint8_t out[20], bool use_zero_table);
// Bytes the calling thread has put through SHA-1 (sha1_digest and
// sha1_stream::update) since it started: tells which thread does the
// hashing.
std::uint64_t sha1_bytes_hashed_here();
// MD5 of `len` bytes; len 0 gives 16 zero bytes.
std::uint8_t* md5_digest(std::uint8_t out[16], const void* data, std::size_t len);
// SHA-256 of the bytes (the empty input hashes normally).
void sha256_digest(const void* data, std::size_t len, std::uint8_t out[32]);

// Incremental SHA-1. After `final` the object starts over for the next message.
class sha1_stream {
public:
    sha1_stream();
    ~sha1_stream();
    sha1_stream(const sha1_stream&) = delete;
    sha1_stream& operator=(const sha1_stream&) = delete;

    void update(const void* data, std::size_t len);
    void final(std::uint8_t out[20]);

private:
    evp_md_ctx_st* ctx_;
};

}  // namespace Core_Common
