// Replies of the IP helper service and the reverse requests it sends to our
// listening port, read by the real detector as the RPC client and server
// hand them over: anyone who answers in the helper's place, or connects to
// the port, chooses these bytes. The first input byte picks the reply (even)
// or the reverse request (odd) and, with its second bit, whether the rest is
// the XML plaintext (sealed here with the helper's key, as the helper
// sends it, so that the reading of its elements and attributes is reached)
// or the sealed body itself.
#include "core/common/compression.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/password_cipher.h"
#include "core/network/interface_soap_server_handler.h"
#include "core/network/ip_detector.h"
#include "core/network/soap_client_received.h"

#include <cstddef>
#include <cstdint>

namespace {

// The timer and message modules the detector arms and posts to.
struct CoreModules {
    CoreModules() {
        timers.do_initialize();
        messages.do_initialize();
    }
    Core_Common::InterfaceTimer timers;
    Core_Common::InterfaceMessage messages;
};

// Made once per process and never torn down (libFuzzer calls the target
// many times).
CoreModules* core_modules = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (core_modules == nullptr) core_modules = new CoreModules;
    if (size < 1) return 0;
    Core_Common::vector_buffer body(data + 1, data + size);
    if ((data[0] & 2) != 0 && (!Core_Common::gzip_buffer(body) ||
                               !Core_Common::encrypt_buffer_with_password(Core_QMIPClient::qmip_key(), body)))
        return 0;
    {
        Core_QMIPClient::IPDetector detector(nullptr);
        if ((data[0] & 1) == 0) {
            Core_Common::soap_client_received_t received;
            received.remote_ip = 0x0100007F;
            received.body = std::move(body);
            detector.callback_received(received);
        } else {
            Core_SOAPServer::soap_server_request_t request;
            request.remote_ip = 0x0100007F;
            request.name = Core_QMIPClient::qmip_reverse_servlet;
            request.body = std::move(body);
            Core_Common::vector_buffer reply;
            detector.on_request(request, reply);
        }
    }
    // What the detector posted runs (and finds it gone: its sender cancels).
    while (Core_Common::InterfaceMessage::queue()->size() > 0) Core_Common::InterfaceMessage::queue()->dispatch();
    return 0;
}
