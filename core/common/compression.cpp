/*
 * Drives zlib over whole memory blocks and wraps the raw streams as gzip members. Both stream
 * loops share one pattern: start with a small output, feed input in slices, double the output when
 * it is full, and trim it to the bytes produced. The gzip functions add or check the header and
 * trailer around those loops. The in-place forms copy their input first, because the output
 * replaces the buffer being read.
 */
#include "core/common/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace Core_Common {
namespace {

// Must not be 0, since grow_output doubles the current size.
constexpr std::size_t initial_output = 4096;
// The fourth byte, the flags, is 0: no optional fields follow, so the body starts at offset 10.
constexpr std::uint8_t gzip_fixed_header[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B};

// zlib counts input in 32-bit units: hand it over in slices.
void refill_input(z_stream& zs, const std::uint8_t*& next, std::size_t& remaining) {
    // Unread input must be used up first; moving next_in earlier would skip bytes.
    if (zs.avail_in != 0 || remaining == 0) return;
    const std::size_t slice = std::min<std::size_t>(remaining, UINT_MAX);
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = static_cast<uInt>(slice);
    next += slice;
    remaining -= slice;
}

// Doubles the output (at most up to `limit`) and points the stream at the new
// room. False when the output already has `limit` bytes.
bool grow_output(z_stream& zs, vector_buffer& out, std::size_t limit) {
    // Called only when avail_out is 0, so the whole size is filled with output.
    const std::size_t used = out.size();
    if (used >= limit) return false;
    // From 4096, fifteen doublings reach inflate_limit exactly. The product cannot overflow, as no
    // caller passes a limit above SIZE_MAX / 2.
    buffer_resize(out, std::min(used * 2, limit));
    // Resizing may move the storage, so the pointer is taken afresh.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(out.size() - used);
    return true;
}

void start_output(z_stream& zs, vector_buffer& out) {
    buffer_resize(out, initial_output);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
}

// Shifts make the result independent of the host's byte order: 0x12345678 is stored as 78 56 34
// 12.
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint32_t crc_of(const void* data, std::size_t len) {
    return static_cast<std::uint32_t>(crc32_z(0, static_cast<const Bytef*>(data), len));
}

}  // namespace

bool raw_deflate(vector_buffer& out, const void* data, std::size_t len) {
    z_stream zs{};
    // Negative window bits select a raw stream; 15 means a 32 KiB window.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    const auto* next = static_cast<const std::uint8_t*>(data);
    std::size_t remaining = len;
    start_output(zs, out);
    bool finished = false;
    for (;;) {
        refill_input(zs, next, remaining);
        // Z_FINISH starts once the last slice is handed over, even if zlib has not read it yet.
        // Empty input finishes at once and still gives a valid stream.
        const int flush = (remaining == 0) ? Z_FINISH : Z_NO_FLUSH;
        const int ret = deflate(&zs, flush);
        if (ret == Z_STREAM_END) {
            finished = true;
            break;
        }
        // Z_BUF_ERROR only means that this call could not progress; the loop goes on with more
        // room.
        if (ret != Z_OK && ret != Z_BUF_ERROR) break;
        if (zs.avail_out == 0 && !grow_output(zs, out, SIZE_MAX / 2)) break;
    }
    buffer_resize(out, zs.total_out);
    deflateEnd(&zs);
    return finished;
}

bool raw_inflate(const void* data, std::size_t len, vector_buffer& out) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return false;
    const auto* next = static_cast<const std::uint8_t*>(data);
    std::size_t remaining = len;
    start_output(zs, out);
    bool finished = false;
    for (;;) {
        refill_input(zs, next, remaining);
        const uInt room_before = zs.avail_out;
        const uInt input_before = zs.avail_in;
        const int ret = inflate(&zs, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) {
            finished = true;
            break;
        }
        if (ret != Z_OK && ret != Z_BUF_ERROR) break;
        // Checked before the end of input: zlib may have read everything and still hold output
        // that did not fit.
        if (zs.avail_out == 0) {
            if (!grow_output(zs, out, inflate_limit)) break;
        } else if (zs.avail_in == 0 && remaining == 0) {
            break;  // the input ended inside the stream
        } else if (zs.avail_out == room_before && zs.avail_in == input_before) {
            break;  // no progress possible
        }
    }
    buffer_resize(out, zs.total_out);
    inflateEnd(&zs);
    return finished;
}

int gzip_header_length(std::size_t len, const std::uint8_t* data) {
    // Flag values from 32 up use reserved bits, whose meaning is unknown here, so they are
    // refused.
    if (len < 10 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08 || data[3] >= 32) return -1;
    const std::uint8_t flags = data[3];
    std::size_t pos = 10;
    if (flags & 4) {  // FEXTRA
        if (len - pos < 2) return -1;
        const std::size_t xlen = data[pos] | (std::size_t{data[pos + 1]} << 8);
        // pos never exceeds len, so the subtraction cannot wrap. With length bytes 05 00, xlen is
        // 5 and pos moves from 10 to 17.
        if (len - pos < xlen + 2) return -1;
        pos += 2 + xlen;
    }
    for (std::uint8_t flag : {std::uint8_t{8}, std::uint8_t{16}}) {  // FNAME, then FCOMMENT
        if (!(flags & flag)) continue;
        if (pos >= len) return -1;
        // The search is bounded by the input. A name "a.txt" at offset 10 has its zero at 15, so
        // pos becomes 16.
        const void* zero = std::memchr(data + pos, 0, len - pos);
        if (!zero) return -1;
        pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) + 1;
    }
    if (flags & 2) {  // FHCRC: skipped, not checked
        if (len - pos < 2) return -1;
        pos += 2;
    }
    return static_cast<int>(pos);
}

bool gzip_into(const std::uint8_t* data, vector_buffer& out, std::size_t len) {
    vector_buffer body;
    // Compressing into a separate buffer keeps `out` intact on failure. `data` must not point into
    // `out`, which is released below.
    if (!raw_deflate(body, data, len)) return false;
    std::uint8_t trailer[8];
    put_le32(trailer, crc_of(data, len));
    // The format keeps the length modulo 2^32.
    put_le32(trailer + 4, static_cast<std::uint32_t>(len));
    buffer_release(out);
    buffer_resize(out, sizeof gzip_fixed_header + body.size() + sizeof trailer);
    char* p = out.data();
    std::memcpy(p, gzip_fixed_header, sizeof gzip_fixed_header);
    std::memcpy(p + sizeof gzip_fixed_header, body.data(), body.size());
    std::memcpy(p + sizeof gzip_fixed_header + body.size(), trailer, sizeof trailer);
    return true;
}

bool gunzip_into(vector_buffer& out, const std::uint8_t* data, std::size_t len) {
    // 10 header bytes plus 8 trailer bytes is the least a member can have.
    if (len < 18) return false;
    const int header = gzip_header_length(len, data);
    // Optional fields may run into the last 8 bytes; without this test the body length below would
    // wrap.
    if (header < 0 || len < static_cast<std::size_t>(header) + 8) return false;
    if (!raw_inflate(data + header, len - header - 8, out)) return false;
    const std::uint8_t* trailer = data + len - 8;
    // Checked after inflating, so on a mismatch `out` already holds the full output.
    return get_le32(trailer) == crc_of(vector_data(out), out.size()) &&
           get_le32(trailer + 4) == static_cast<std::uint32_t>(out.size());
}

bool gzip_buffer(vector_buffer& data) {
    const vector_buffer input = data;
    return gzip_into(reinterpret_cast<const std::uint8_t*>(vector_data(input)), data, input.size());
}

bool gunzip_buffer(vector_buffer& data) {
    // After a bad header `data` keeps its content, unlike the text in gunzip_string, which is
    // assigned from a fresh buffer either way.
    const vector_buffer input = data;
    return gunzip_into(data, reinterpret_cast<const std::uint8_t*>(vector_data(input)), input.size());
}

bool gunzip_string(std::string& text) {
    vector_buffer out;
    const bool ok = gunzip_into(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    text.assign(vector_data(out), out.size());
    return ok;
}

}  // namespace Core_Common
