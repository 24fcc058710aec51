#pragma once
// The RPC frames on the wire, all integers big-endian and unsigned.
//
// Request (client to server): the 16-character preamble, then
//   u16 header length H = 22 + n, u16 version 1, u32 body length L,
//   u64 session id, u32 method id, u16 name length n, n name bytes,
//   then L body bytes (the body starts at 16 + H).
// Reply (server to client, no preamble):
//   u16 H (at least 20), u16 version 1, u32 L, u64 session id,
//   u32 method id, H - 20 further header bytes, then L body bytes.
//
// Lengths read from the network are added in 64 bits, so a body length near
// 2^32 can never wrap round to a small frame.
#include "core/common/vector_buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Core_SOAPClient {

// The fixed secret text that opens every request and by which the server
// side recognises an incoming RPC connection.
constexpr char soap_preamble[] = "3C91E07AB52D64F8";
constexpr std::size_t soap_preamble_size = 16;
constexpr std::uint16_t soap_version = 1;
// Header of a request without its name, and of a reply as the server writes it.
constexpr std::uint16_t soap_request_header_size = 22;
constexpr std::uint16_t soap_reply_header_size = 20;
// The longest servlet name whose header length still fits 16 bits.
constexpr std::size_t soap_max_name_size = 0xFFFF - soap_request_header_size;

// Throws std::length_error for a name longer than soap_max_name_size or a
// body of 2^32 bytes or more, which no request frame can carry.
void check_soap_request_size(const std::string& name, std::size_t body_size);

// Appends a whole request frame, preamble first (checked as above).
void append_soap_request(Core_Common::vector_buffer& out, std::uint64_t session_id, std::uint32_t method_id,
                         const std::string& name, const char* body, std::size_t body_size);

// Appends a reply frame with H = 20 (throws std::length_error for a body of
// 2^32 bytes or more).
void append_soap_reply(Core_Common::vector_buffer& out, std::uint64_t session_id, std::uint32_t method_id,
                       const char* body, std::size_t body_size);

enum class soap_frame_status {
    incomplete,   // more bytes are needed
    bad_header,   // header length too small
    bad_version,  // version bytes not 00 01
    too_large,    // the declared frame is longer than the reader accepts
    complete,
};

struct soap_reply_frame_t {
    std::uint16_t header_size = 0;
    std::uint32_t body_size = 0;
    std::uint64_t session_id = 0;
    std::uint32_t method_id = 0;
    // header_size + body_size: the bytes the frame takes.
    std::uint64_t frame_size = 0;
};

// Reads a reply frame from the start of data. The header length is checked
// before the version, and both as soon as their bytes are there; a frame
// declaring more than max_frame_size bytes in all is too_large. `out` is
// filled as far as the bytes allow.
soap_frame_status read_soap_reply(const char* data, std::size_t length, std::uint64_t max_frame_size,
                                  soap_reply_frame_t& out);

struct soap_request_frame_t {
    std::uint16_t header_size = 0;  // H, counted after the preamble
    std::uint32_t body_size = 0;
    std::uint64_t session_id = 0;
    std::uint32_t method_id = 0;
    // Empty unless H is above 22 and the name length fits within H - 22.
    std::string name;
    // 16 + H + L: the bytes the frame takes, preamble included.
    std::uint64_t frame_size = 0;
    // Where the body starts (16 + H).
    std::size_t body_offset = 0;
};

// Reads a request frame (preamble included, not checked here) from the start
// of data: waits for 18 bytes, refuses a header length not above 19 or
// version bytes not 00 01, then waits for the whole frame; a frame declaring
// more than max_frame_size bytes is too_large.
soap_frame_status read_soap_request(const char* data, std::size_t length, std::uint64_t max_frame_size,
                                    soap_request_frame_t& out);

}  // namespace Core_SOAPClient
