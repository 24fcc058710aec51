#pragma once
// Base64 for the credentials of an HTTP proxy's Basic authorisation.
#include <cstddef>
#include <string>

namespace Core_Socket {

class CBase64Coding {
public:
    virtual ~CBase64Coding() = default;
    // Standard alphabet, "=" only for an incomplete last group, and no line
    // breaks (the text goes into a single header line, however long the
    // credentials are). Always true.
    virtual bool encode(const void* input, std::size_t length, std::string& output);
};

}  // namespace Core_Socket
