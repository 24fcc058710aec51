// Answers of a name server to the direct A query, read as the resolver reads
// them: a success names an address and nothing else is looked at.
#include "platform/dns_query.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t address = 0;
    platform::read_ipv4_answer(data, size, address);
    return 0;
}
