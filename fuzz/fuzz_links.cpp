// Feeds arbitrary text to the download-link parsers (product links in their
// wrapped, plain and task forms, magnet links), the classifier, the cookie
// parser and the path scrambler. Besides memory errors it checks that a
// link that parses composes into one that parses back to the same record.
#include "fuzz/link_round_trip.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!qv_fuzz::links_round_trip(std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    return 0;
}
