// The envelope of the P2SP service calls: the request body read back with
// OpenSSL and zlib straight from its layout, and the result head's text.
#include "core/services/p2sp_envelope.h"

#include "core/common/core_globals.h"
#include "core/common/system_info.h"
#include "core/common/xml_node.h"
#include "core/services/p2sp_result.h"
#include "core/services/p2sp_service_table.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

namespace {

using namespace Core_P2SPClient;

// Checks the bytes of a sealed request independently of the code that sealed them: a body is
// deciphered with OpenSSL, inflated with zlib and split into the struct below for the test to
// compare. The program's own reader then opens the same body, so both have to agree on the layout.
// The other tests look at the request document before it is sealed and at the text a result head
// gives for its error. The core language and the LANGUAGE variable are shared by the whole
// process, so the fixture puts them back after each of its tests.
struct opened_t {
    int p = -1;               // low four bits of the first byte
    std::string gzip;         // the bytes after the prefix
    std::string xml;          // inflated
};

// Deciphers a body by its layout: the last 8 bytes are the IV seed, the IV is
// h[i] ^ h[i + 16] of h = SHA-256(seed), the key SHA-256 of the key text.
opened_t open_by_layout(const std::string& body, const std::string& key_text) {
    opened_t out;
    // Eight bytes of seed and at least one enciphered byte are needed, as clear[0] is read below;
    // a shorter body returns with p still -1.
    if (body.size() < 9) return out;
    unsigned char key[32], h[32], iv[16];
    SHA256(reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size(), key);
    SHA256(reinterpret_cast<const unsigned char*>(body.data() + body.size() - 8), 8, h);
    for (int i = 0; i < 16; ++i) iv[i] = h[i] ^ h[i + 16];
    // The seed is not enciphered, so the clear text is 8 bytes shorter than the body.
    std::string clear(body.size() - 8, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // CFB works as a stream: the output is as long as the input and has no padding, so no final
    // call is needed.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(clear.data()), &n,
                      reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(clear.size()));
    EVP_CIPHER_CTX_free(ctx);
    out.p = static_cast<unsigned char>(clear[0]) & 0x0F;
    // The prefix is p + 3 bytes long, its first byte included: with p = 5 the gzip member starts
    // at offset 8.
    out.gzip = clear.substr(static_cast<std::size_t>(out.p) + 3);
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer and check the
    // trailer.
    inflateInit2(&z, 16 + MAX_WBITS);
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(out.gzip.data());
    z.avail_in = static_cast<uInt>(out.gzip.size());
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    // One call has to inflate everything. If the text does not fit the buffer or the member is
    // damaged, the result is not Z_STREAM_END and xml stays empty.
    if (inflate(&z, Z_FINISH) == Z_STREAM_END) out.xml.assign(buf, sizeof buf - z.avail_out);
    inflateEnd(&z);
    return out;
}

std::string as_string(const Core_Common::vector_buffer& b) { return std::string(b.begin(), b.end()); }

// Keeps the core language and the LANGUAGE variable of the test's own.
class P2spEnvelope : public ::testing::Test {
protected:
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
    ~P2spEnvelope() override {
        Core_Common::core_globals.language = saved_language;
        if (had_variable)
            ::setenv("LANGUAGE", saved_variable.c_str(), 1);
        else
            ::unsetenv("LANGUAGE");
    }
    std::wstring saved_language = Core_Common::core_globals.language;
    // Tells an unset variable from one set to an empty text. It must be declared before
    // saved_variable, whose initialiser reads it.
    bool had_variable = ::getenv("LANGUAGE") != nullptr;
    std::string saved_variable = had_variable ? ::getenv("LANGUAGE") : "";
};

TEST_F(P2spEnvelope, RequestBodyIsTheGzippedDocumentEncipheredByItsLayout) {
    ::setenv("LANGUAGE", "zh_CN", 1);
    ASSERT_EQ("zh_CN", Core_Common::get_ui_language());
    // Differs from the LANGUAGE value, so swapping the two language attributes would show.
    Core_Common::core_globals.language = L"en_US";
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* query = p2sp_build_request(root, p2sp_service_info(p2sp_service_mirror).element_path);
    query->add_child(L"Files");

    Core_Common::vector_buffer first, second;
    ASSERT_TRUE(p2sp_seal(root, p2sp_services_key, first));
    ASSERT_TRUE(p2sp_seal(root, p2sp_services_key, second));
    const std::string body = as_string(first);

    // The key text is written out instead of taken from the constant, so a change of the constant
    // shows here.
    const opened_t opened = open_by_layout(body, "pLk29xW&vB41^rT%m8Qe$z7Hn3");
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<Quillmar><P2SP><ComplexQuery version_major=\"0\" version_minor=\"0\" language=\"en_US\" "
              "system_language=\"zh_CN\"><Files/></ComplexQuery></P2SP></Quillmar>\n",
              opened.xml);
    const std::size_t g = opened.gzip.size();
    // p runs from 1 to 15 and fills g up to a multiple of 15. With g = 200, 200 % 15 is 5, p is 10
    // and the body has 200 + 10 + 11 = 221 bytes, which leaves 11 when divided by 15. A g of 210
    // gives p = 15, not 0. The 11 are 3 prefix bytes and 8 seed bytes.
    EXPECT_EQ(static_cast<int>(15 - g % 15), opened.p);
    // The length is passed because the zero bytes would otherwise end the literal.
    EXPECT_EQ(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x0b", 10), opened.gzip.substr(0, 10));
    EXPECT_EQ(g + static_cast<std::size_t>(opened.p) + 11, body.size());
    EXPECT_EQ(11u, body.size() % 15);
    // Enciphered from the first byte, and never the same twice.
    EXPECT_NE(std::string("\x1f\x8b"), body.substr(0, 2));
    EXPECT_NE(body, as_string(second));

    // Our own reader opens it to the request element.
    Core_Common::xml_node_t document;
    Core_Common::service_error_t head;
    // Starts out as an error, so the 0 expected below proves that a successful open resets it.
    head.code = 9;
    Core_Common::xml_node_t* node = p2sp_open_reply(first, p2sp_services_key, L"/P2SP/ComplexQuery", document, head);
    ASSERT_NE(nullptr, node);
    EXPECT_EQ(0, head.code);
    EXPECT_NE(nullptr, node->find_child(L"Files"));
}

TEST_F(P2spEnvelope, EmptyAttributesAreLeftOutAndPathsNestUnderTheRoot) {
    ::setenv("LANGUAGE", "xx", 1);
    Core_Common::core_globals.language.clear();
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* query = p2sp_build_request(root, p2sp_service_info(p2sp_service_restrict).element_path);
    std::string text;
    root.to_string(text, false);
    EXPECT_NE(std::string::npos,
              text.find("<Quillmar><Restrict><Request><Query version_major=\"0\" version_minor=\"0\"/></Request>"))
        << text;
    EXPECT_EQ(L"Query", query->name);
}

TEST(P2spResult, FailureAndErrorText) {
    struct row {
        int code;
        std::wstring message;
        boost::system::error_code transport;
        bool failed;
        std::wstring text;
    };
    // The message is asked of the system, since its wording depends on the platform.
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    const std::string refused_message = refused.message();
    const std::wstring refused_text = L"[" + std::wstring(refused_message.begin(), refused_message.end()) + L"]";
    // A message replaces the code's name, and a transport error is added in brackets. It also
    // makes the result failed by itself: code 0 with a refused connection reads "OK[...]" and
    // still counts as a failure.
    const row rows[] = {
        {0, L"", {}, false, L"OK"},
        {6, L"", {}, true, L"NO_RECORD"},
        {22, L"held for review", {}, true, L"held for review"},
        {3, L"refused", refused, true, L"refused" + refused_text},
        {0, L"", refused, true, L"OK" + refused_text},
        {99, L"", {}, true, L""},
    };
    for (const auto& r : rows) {
        p2sp_result_t result;
        result.error.code = r.code;
        result.error.message = r.message;
        result.transport = r.transport;
        EXPECT_EQ(r.failed, result.failed()) << r.code;
        EXPECT_EQ(r.text, result.error_text()) << r.code;
    }
}

}  // namespace
