/*
 * Password encryption is checked here for its output lengths, round trips, refusal of short input
 * and exact byte format. Text is encrypted in place with random padding in front and an eight-byte
 * salt at the end. The fixed vector seeds the generator and then decrypts the result with the
 * openssl command, so that command must be available.
 */
#include "core/common/password_cipher.h"

#include "core/common/byte_values.h"
#include "core/common/random_source.h"

#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace Core_Common;
namespace fs = std::filesystem;

TEST(PasswordCipher, LengthsAndRoundTrips) {
    // The length is plain + 26 - plain % 15: 14 gives 26, while 15 and 16 both give 41. Empty text
    // encrypts to 26 bytes, but decrypting that reports failure.
    const struct { std::size_t plain, cipher; bool decrypts; } cases[] = {
        {0, 26, false}, {14, 26, true}, {15, 41, true}, {16, 41, true}, {1000, 1000 + 26 - 1000 % 15, true}};
    for (const auto& c : cases) {
        const std::string plain(c.plain, 'p');
        std::string text = plain;
        ASSERT_TRUE(encrypt_with_password("pw", text));
        EXPECT_EQ(c.cipher, text.size()) << c.plain;
        EXPECT_EQ(c.decrypts, decrypt_with_password("pw", text)) << c.plain;
        if (c.decrypts) {
            EXPECT_EQ(plain, text);
        }
    }
}

TEST(PasswordCipher, ShortInputIsRefusedUnchanged) {
    // One byte below 26, the shortest output encryption gives.
    std::string text(25, 'q');
    EXPECT_FALSE(decrypt_with_password("pw", text));
    EXPECT_EQ(std::string(25, 'q'), text);
}

TEST(PasswordCipher, BufferFormsReplaceOnlyOnSuccess) {
    vector_buffer b;
    buffer_assign_string(b, "body text");
    ASSERT_TRUE(encrypt_buffer_with_password("key", b));
    // Nine bytes of text: 9 + 26 - 9 = 26.
    EXPECT_EQ(26u, b.size());
    ASSERT_TRUE(decrypt_buffer_with_password("key", b));
    EXPECT_EQ("body text", std::string(b.begin(), b.end()));
    buffer_assign_string(b, std::string(20, 'x'));
    EXPECT_FALSE(decrypt_buffer_with_password("key", b));
    EXPECT_EQ(std::string(20, 'x'), std::string(b.begin(), b.end()));
}

// A failing command is recorded as a test failure, but its output is still returned and the test
// goes on.
std::string run(const std::string& command) {
    const qv_test::command_result_t r = qv_test::run_command(command);
    EXPECT_EQ(0, r.status) << command;
    return r.output;
}

// One fixed vector (seeded generator), cross-checked with `openssl enc`.
TEST(PasswordCipher, FixedVectorAgreesWithOpensslEnc) {
    // Padding and salt come from this thread's generator, so the fixed seed is what makes the
    // expected hex repeatable.
    seed_thread_rand(20110315);
    std::string text = "hello world";
    ASSERT_TRUE(encrypt_with_password("secret", text));
    std::string hex;
    hex_encode(hex, text, false);
    EXPECT_EQ("028f6e14d740edf0ebc44667579f88e9e7dfe5501f9f4b2c2b1e", hex);

    qv_test::TempDir temp;
    const fs::path dir = temp.path();
    // The salt is the last eight bytes; the IV is derived from it, and it is cut off before
    // openssl gets the ciphertext.
    const std::string salt = text.substr(text.size() - 8);
    std::uint8_t iv[16];
    derive_cipher_iv(reinterpret_cast<const std::uint8_t*>(salt.data()), iv);
    std::string iv_hex;
    hex_encode(iv_hex, std::string(reinterpret_cast<char*>(iv), 16), false);
    // The key from the openssl command too, so only the IV rule is ours.
    const std::string key_hex = run("printf '%s' secret | openssl dgst -sha256 -r").substr(0, 64);
    qv_test::write_bytes(dir / "c.bin", text.substr(0, text.size() - 8));
    run("openssl enc -d -aes-256-cfb -nopad -K " + key_hex + " -iv " + iv_hex + " -in " +
        qv_test::shell_quote(dir / "c.bin") + " -out " + qv_test::shell_quote(dir / "p.bin"));
    const std::string plain = qv_test::read_bytes(dir / "p.bin");

    // 11 bytes: n = 4, so a prefix of 7 bytes whose first low nibble is 4.
    ASSERT_EQ(18u, plain.size());
    // The padding count n is 15 - 11 % 15 = 4 and is kept in the low nibble of the first byte; the
    // prefix is 3 + n bytes long.
    EXPECT_EQ(4, plain[0] & 0x0F);
    EXPECT_EQ("hello world", plain.substr(7));

    // The IV rule itself: SHA-256 of the salt, halves folded by XOR.
    qv_test::write_bytes(dir / "salt.bin", salt);
    // The digest is 32 bytes, so byte i is paired with byte i + 16 to give the 16 bytes of the IV.
    const std::string d = hex_decode(run("openssl dgst -sha256 -r " + qv_test::shell_quote(dir / "salt.bin")).substr(0, 64));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<std::uint8_t>(d[i] ^ d[i + 16]), iv[i]) << i;

    EXPECT_TRUE(decrypt_with_password("secret", text));
    EXPECT_EQ("hello world", text);
}

}  // namespace
