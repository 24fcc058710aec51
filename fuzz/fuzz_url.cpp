// Feeds arbitrary text to the URL layer: parsing, composing, the encoders and
// decoders, query strings, resolution and the wire/display conversions.
// Besides memory errors it checks the properties the rest of the core relies
// on: the wire form is stable, and decoding never invents bytes.
#include "fuzz/url_properties.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!qv_fuzz::url_properties_hold(std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
