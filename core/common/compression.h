#pragma once
// Raw deflate streams and single-member gzip bodies (zlib).
#include "core/common/vector_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Core_Common {

// Inflated output above this many bytes is a failure.
constexpr std::size_t inflate_limit = 134217728;  // 128 MiB

// Raw deflate (no zlib header or checksum) of `len` bytes into `out`; true only
// when the stream was finished. `out` holds the bytes produced.
bool raw_deflate(vector_buffer& out, const void* data, std::size_t len);
// Raw inflate into `out`; true only when the end of the stream was reached.
// `out` holds the bytes produced, also on failure.
bool raw_inflate(const void* data, std::size_t len, vector_buffer& out);

// Length of the gzip member header at `data`, or -1 when it is not one.
int gzip_header_length(std::size_t len, const std::uint8_t* data);
// One gzip member: fixed 10-byte header (OS 11), raw deflate, CRC-32 and
// length. On failure `out` is not touched.
bool gzip_into(const std::uint8_t* data, vector_buffer& out, std::size_t len);
// Reads one member; the trailer is always the last 8 bytes of the input.
// A bad header leaves `out` untouched; a failed inflate leaves the partial
// output in it.
bool gunzip_into(vector_buffer& out, const std::uint8_t* data, std::size_t len);

// In place. gzip_buffer keeps the content on failure.
bool gzip_buffer(vector_buffer& data);
bool gunzip_buffer(vector_buffer& data);
// In place; afterwards the text holds what the decoder produced (empty for a
// bad header, the partial output when inflating failed).
bool gunzip_string(std::string& text);

}  // namespace Core_Common
