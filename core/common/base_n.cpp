/*
 * Runs the input through Crypto++ filter chains that end in a sink appending to the caller's
 * string. Both decoders share decode_with and differ only in the filter they pass to it, while
 * encoding builds its own chain.
 */
#include "core/common/base_n.h"

#include <cryptopp/base64.h>
#include <cryptopp/basecode.h>
#include <cryptopp/filters.h>

#include <algorithm>

namespace Core_Common {
namespace {

// Crypto++'s own Base32 coder uses another alphabet; this one is RFC 4648's.
class MyBase32Decoder : public CryptoPP::BaseN_Decoder {
public:
    explicit MyBase32Decoder(CryptoPP::BufferedTransformation* attachment)
        : CryptoPP::BaseN_Decoder(lookup_table(), 5, attachment) {}

private:
    static const int* lookup_table() {
        static const struct table_t {
            int values[256];
            table_t() {
                static const CryptoPP::byte alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
                // The final argument makes lower-case letters decode like upper-case ones.
                InitializeDecodingLookupArray(values, alphabet, 32, true);
            }
        } table;  // built once per process; static initialisation is thread-safe
        return table.values;
    }
};

void decode_with(CryptoPP::BufferedTransformation* decoder, std::string& out, const void* text,
                 std::size_t len) {
    out.clear();
    // The source owns the decoder and its sink, and with "true" pumps everything during
    // construction, so out is complete on return. The text must not lie inside out, which has just
    // been emptied.
    CryptoPP::StringSource source(static_cast<const CryptoPP::byte*>(text), len, true, decoder);
}

}  // namespace

bool base64_encode(std::string& out, const void* data, std::size_t len) {
    out.clear();
    CryptoPP::StringSource source(static_cast<const CryptoPP::byte*>(data), len, true,
                                  new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), true, 72));
    // The encoder was told to break lines after 72 characters; the breaks are taken out again
    // here.
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return true;
}

bool base64_decode(std::string& out, const void* text, std::size_t len) {
    decode_with(new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)), out, text, len);
    return true;
}

bool base32_decode(std::string& out, const void* text, std::size_t len) {
    decode_with(new MyBase32Decoder(new CryptoPP::StringSink(out)), out, text, len);
    return true;
}

}  // namespace Core_Common
