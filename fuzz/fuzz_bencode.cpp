// libFuzzer target for the bencode reader: any input must give a clean
// success or failure, and what the tree reports must be consistent
// (fuzz/bencode_consistency.h).
#include "fuzz/bencode_consistency.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!qv_fuzz::bencode_inconsistency(reinterpret_cast<const char*>(data), size).empty()) std::abort();
    return 0;
}
