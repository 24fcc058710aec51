// The framing of RPC requests (the service side) and replies (the client
// side): any bytes give a clean status, and a complete frame lies within the
// bytes and within the size limit.
#include "core/network/soap_frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Core_SOAPClient;
    const char* bytes = reinterpret_cast<const char*>(data);
    const std::uint64_t limit = 1 << 20;
    soap_reply_frame_t reply;
    if (read_soap_reply(bytes, size, limit, reply) == soap_frame_status::complete &&
        (reply.frame_size > size || reply.frame_size > limit || reply.frame_size != reply.header_size + std::uint64_t{reply.body_size}))
        std::abort();
    soap_request_frame_t request;
    if (read_soap_request(bytes, size, limit, request) == soap_frame_status::complete &&
        (request.frame_size > size || request.frame_size > limit || request.body_offset > request.frame_size))
        std::abort();
    return 0;
}
