/*
 * Writes and reads the RPC frames of both directions. The writers check sizes before appending the
 * first byte, so a length error leaves the output buffer as it was. The readers keep no state: the
 * caller passes the input from the frame's start each time, with more bytes, until the status is
 * something other than incomplete.
 */
#include "core/network/soap_frame.h"

#include "core/common/byte_values.h"

#include <stdexcept>

namespace Core_SOAPClient {
namespace {

// Going through unsigned bytes keeps values of 0x80 and above from being sign-extended when they
// are widened.
const std::uint8_t* bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

std::uint16_t read_be16(const char* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(bytes(p)[0]) << 8) | bytes(p)[1]);
}

void append_be(Core_Common::vector_buffer& out, const std::string& packed) {
    Core_Common::buffer_append(out, packed.data(), packed.size());
}

std::uint32_t checked_body_size(std::size_t body_size) {
    if (body_size > 0xFFFFFFFFu) throw std::length_error("RPC body longer than 2^32 - 1 bytes");
    return static_cast<std::uint32_t>(body_size);
}

bool version_ok(const char* p) { return read_be16(p) == soap_version; }

}  // namespace

void check_soap_request_size(const std::string& name, std::size_t body_size) {
    if (name.size() > soap_max_name_size) throw std::length_error("RPC servlet name too long");
    checked_body_size(body_size);
}

void append_soap_request(Core_Common::vector_buffer& out, std::uint64_t session_id, std::uint32_t method_id,
                         const std::string& name, const char* body, std::size_t body_size) {
    check_soap_request_size(name, body_size);
    const auto body_length = static_cast<std::uint32_t>(body_size);
    Core_Common::buffer_append(out, soap_preamble, soap_preamble_size);
    // The size check above caps the name at 65513 bytes, so this sum is at most 65535 and the cast
    // loses nothing. A 5-byte name gives H = 27, and the body then starts at 16 + 27 = 43.
    append_be(out, Core_Common::be16_string(static_cast<std::uint16_t>(soap_request_header_size + name.size())));
    append_be(out, Core_Common::be16_string(soap_version));
    append_be(out, Core_Common::be32_string(body_length));
    append_be(out, Core_Common::be64_string(session_id));
    append_be(out, Core_Common::be32_string(method_id));
    append_be(out, Core_Common::be16_string(static_cast<std::uint16_t>(name.size())));
    Core_Common::buffer_append(out, name.data(), name.size());
    Core_Common::buffer_append(out, body, body_size);
}

void append_soap_reply(Core_Common::vector_buffer& out, std::uint64_t session_id, std::uint32_t method_id,
                       const char* body, std::size_t body_size) {
    const std::uint32_t body_length = checked_body_size(body_size);
    append_be(out, Core_Common::be16_string(soap_reply_header_size));
    append_be(out, Core_Common::be16_string(soap_version));
    append_be(out, Core_Common::be32_string(body_length));
    append_be(out, Core_Common::be64_string(session_id));
    append_be(out, Core_Common::be32_string(method_id));
    Core_Common::buffer_append(out, body, body_size);
}

soap_frame_status read_soap_reply(const char* data, std::size_t length, std::uint64_t max_frame_size,
                                  soap_reply_frame_t& out) {
    // Eight bytes cover the header length, version and body length, so a bad or oversized reply is
    // refused before the rest of it arrives.
    if (length < 8) return soap_frame_status::incomplete;
    out.header_size = read_be16(data);
    if (out.header_size < soap_reply_header_size) return soap_frame_status::bad_header;
    if (!version_ok(data + 2)) return soap_frame_status::bad_version;
    out.body_size = Core_Common::read_be32(bytes(data + 4));
    // Widened before the addition: a header of 20 and a body of 0xFFFFFFFF add up to 4294967315,
    // where 32 bits would give 19 and pass the limit.
    out.frame_size = std::uint64_t{out.header_size} + out.body_size;
    if (out.frame_size > max_frame_size) return soap_frame_status::too_large;
    // frame_size is at least 20, so once this test passes the reads up to offset 19 stay within
    // the data.
    if (length < out.frame_size) return soap_frame_status::incomplete;
    out.session_id = Core_Common::read_be64(bytes(data + 8));
    out.method_id = Core_Common::read_be32(bytes(data + 16));
    return soap_frame_status::complete;
}

soap_frame_status read_soap_request(const char* data, std::size_t length, std::uint64_t max_frame_size,
                                    soap_request_frame_t& out) {
    if (length < soap_preamble_size + 2) return soap_frame_status::incomplete;
    const char* head = data + soap_preamble_size;
    out.header_size = read_be16(head);
    if (out.header_size < soap_reply_header_size) return soap_frame_status::bad_header;
    // Unlike the reply reader, this waits for the entire header before looking at the version.
    // Since H is at least 20, the fixed fields read below are then all present.
    if (length < soap_preamble_size + out.header_size) return soap_frame_status::incomplete;
    if (!version_ok(head + 2)) return soap_frame_status::bad_version;
    out.body_size = Core_Common::read_be32(bytes(head + 4));
    out.body_offset = soap_preamble_size + out.header_size;
    out.frame_size = std::uint64_t{out.body_offset} + out.body_size;
    if (out.frame_size > max_frame_size) return soap_frame_status::too_large;
    if (length < out.frame_size) return soap_frame_status::incomplete;
    out.session_id = Core_Common::read_be64(bytes(head + 8));
    out.method_id = Core_Common::read_be32(bytes(head + 16));
    out.name.clear();
    // A header of 20 to 22 bytes is accepted with an empty name, as it has no room for one. With H
    // = 27 there are 5 name bytes: a stated length of 5 or less is used, while 6 leaves the name
    // empty and the frame still counts as complete. The body position depends on H alone, so the
    // name length cannot shift it.
    if (out.header_size > soap_request_header_size) {
        const std::uint16_t name_size = read_be16(head + 20);
        if (name_size <= out.header_size - soap_request_header_size) out.name.assign(head + 22, name_size);
    }
    return soap_frame_status::complete;
}

}  // namespace Core_SOAPClient
