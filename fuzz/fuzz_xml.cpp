// Feeds arbitrary bytes to the XML reader, reads every value through the
// typed accessors, and writes what was read and reads it back: anything the
// reader accepts must serialise to a document the reader accepts again, with
// the same elements and text.
#include "fuzz/xml_round_trip.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!qv_fuzz::xml_round_trip(std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
