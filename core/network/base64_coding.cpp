/*
 * Adapts the argument order of the shared Base64 routine and returns its result.
 */
#include "core/network/base64_coding.h"

#include "core/common/base_n.h"

namespace Core_Socket {

bool CBase64Coding::encode(const void* input, std::size_t length, std::string& output) {
    return Core_Common::base64_encode(output, input, length);
}

}  // namespace Core_Socket
