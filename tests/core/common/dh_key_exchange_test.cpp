/*
 * Checks the key agreement and the two stream scans that use its results. Keys come first, then
 * the secret from the peer's 96 bytes, then the req1 hash from that secret; a step whose input is
 * absent leaves an empty result. The arithmetic is compared with OpenSSL, which repeats each power
 * on its own. The scans take a buffer and a byte count, report how much the caller may drop, and
 * add the padding they pass to counters in the object, so a pattern can be found over several
 * reads and a search can be given up.
 */
#include "core/common/dh_key_exchange.h"

#include "core/common/rc4_cipher.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Core_Common::DHKeyExchange;

// The modulus as 192 hex digits, that is 96 bytes, which is why keys and secrets here have that
// length.
const char* const mse_prime_hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A362100000000"
    "00090563";

// base^exp mod P with OpenSSL, as 96 big-endian bytes: an arithmetic
// independent of the one under test.
std::string mod_exp(const std::string& base, const std::string& exp) {
    BN_CTX* ctx = BN_CTX_new();
    // BN_hex2bn allocates the number itself when the pointer it gets is null, so p is freed below
    // like the others.
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, mse_prime_hex);
    BIGNUM* b = BN_bin2bn(reinterpret_cast<const unsigned char*>(base.data()), base.size(), nullptr);
    BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(exp.data()), exp.size(), nullptr);
    BIGNUM* r = BN_new();
    BN_mod_exp(r, b, e, p, ctx);
    std::string out(96, '\0');
    // The padded form writes leading zeros. Plain BN_bn2bin would drop them, and a small result
    // would then sit at the wrong end of the 96 bytes.
    BN_bn2binpad(r, reinterpret_cast<unsigned char*>(out.data()), 96);
    BN_free(r);
    BN_free(e);
    BN_free(b);
    BN_free(p);
    BN_CTX_free(ctx);
    return out;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

TEST(DHKeyExchange, TwoSidesAgreeOnSecretAndReq1Hash) {
    DHKeyExchange a, b;
    a.generate_keys();
    b.generate_keys();
    ASSERT_EQ(96u, a.public_key.size());
    ASSERT_EQ(96u, a.private_key.size());
    EXPECT_NE(a.public_key, b.public_key);

    // The private exponent lies in [2^160, 2^180].
    for (const DHKeyExchange* side : {&a, &b}) {
        const std::string& x = side->private_key;
        EXPECT_EQ(std::string(73, '\0'), x.substr(0, 73));
        const auto top = static_cast<unsigned char>(x[73]);
        // After 73 zero bytes 23 remain, or 184 bits, so byte 73 holds bits 176 to 183. The upper
        // bound 2^180 is bit 4 of that byte, hence 0x10.
        EXPECT_LE(top, 0x10);
        EXPECT_TRUE(top != 0 || x[74] != 0);
    }
    // The public key is 2^x mod P; the generator is passed as a single byte.
    EXPECT_EQ(mod_exp(std::string(1, '\x02'), a.private_key), a.public_key);

    a.compute_secret(bytes(b.public_key));
    b.compute_secret(bytes(a.public_key));
    ASSERT_EQ(96u, a.secret.size());
    EXPECT_EQ(a.secret, b.secret);
    // OpenSSL raises b's public key to a's exponent, so this also catches an error that both sides
    // share and that the comparison above would miss.
    EXPECT_EQ(mod_exp(b.public_key, a.private_key), a.secret);

    a.compute_req1_hash();
    b.compute_req1_hash();
    ASSERT_EQ(20u, a.req1_hash.size());
    EXPECT_EQ(a.req1_hash, b.req1_hash);
    // The hash covers the four letters and all 96 secret bytes, leading zeros included.
    const std::string input = "req1" + a.secret;
    unsigned char expected[20];
    SHA1(bytes(input), input.size(), expected);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(expected), 20), a.req1_hash);
}

// The peer key y with y^x mod P = s, for an odd x (P - 1 = 2q with q prime,
// so an odd x below q has an inverse d modulo P - 1 and y = s^d).
std::string root_for(const std::string& x_bytes, const std::string& s_bytes) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = nullptr;
    BN_hex2bn(&p, mse_prime_hex);
    BIGNUM* p1 = BN_dup(p);
    BN_sub_word(p1, 1);
    BIGNUM* x = BN_bin2bn(bytes(x_bytes), x_bytes.size(), nullptr);
    // An even x shares the factor 2 with P - 1 and has no inverse. BN_mod_inverse then returns
    // null, so callers must pass an odd exponent.
    BIGNUM* d = BN_mod_inverse(nullptr, x, p1, ctx);
    std::string d_bytes(96, '\0');
    BN_bn2binpad(d, reinterpret_cast<unsigned char*>(d_bytes.data()), 96);
    BN_free(d);
    BN_free(x);
    BN_free(p1);
    BN_free(p);
    BN_CTX_free(ctx);
    // Raising this result to x gives s^(d*x), and d*x is 1 modulo P - 1, so by Fermat's theorem
    // the outcome is s again.
    return mod_exp(s_bytes, d_bytes);
}

TEST(DHKeyExchange, SecondGenerateKeepsPairAndSecretKeepsLeadingZeros) {
    auto a = std::make_unique<DHKeyExchange>();
    a->generate_keys();
    const std::string first = a->public_key;
    a->generate_keys();
    EXPECT_EQ(first, a->public_key);

    // A second generate_keys on the same object keeps the old pair, so each new try for an odd
    // exponent needs a new object.
    while (!(a->private_key.back() & 1)) {
        a = std::make_unique<DHKeyExchange>();
        a->generate_keys();
    }
    // A peer key chosen so that S = 2^16: 93 zero bytes, then 01 00 00.
    std::string small(96, '\0');
    small[93] = 1;
    a->compute_secret(bytes(root_for(a->private_key, small)));
    // If the secret lost its leading zeros it would be 3 bytes long here, and its hash would
    // differ from that of a peer that keeps them.
    EXPECT_EQ(small, a->secret);
    a->compute_req1_hash();
    EXPECT_EQ(20u, a->req1_hash.size());
}

TEST(DHKeyExchange, DegeneratePeerKeysLeaveNoSecret) {
    DHKeyExchange a;
    a.generate_keys();
    std::string p(96, '\0');
    BIGNUM* prime = nullptr;
    BN_hex2bn(&prime, mse_prime_hex);
    BN_bn2binpad(prime, reinterpret_cast<unsigned char*>(p.data()), 96);
    BN_free(prime);
    std::string p_minus_1 = p;
    // P is odd, so its last byte is not zero and the subtraction needs no borrow from the byte
    // before.
    p_minus_1[95] = static_cast<char>(p_minus_1[95] - 1);
    std::string one(96, '\0');
    one[95] = 1;
    // The keys are 0, 1, P - 1, P and a number above P. The powers of 0, 1 and P - 1 are only 0, 1
    // or P - 1, so they would give a secret that anyone can predict.
    for (const std::string& key : {std::string(96, '\0'), one, p_minus_1, p, std::string(96, '\xFF')}) {
        // The old value is set again for each key, to show that a refused key clears the secret
        // and does not just leave it alone.
        a.secret = "stale";
        a.compute_secret(bytes(key));
        EXPECT_TRUE(a.secret.empty());
    }
}

TEST(DHKeyExchange, NothingBeforeKeysExist) {
    DHKeyExchange a;
    // This peer key lies well between 1 and P - 1, so the empty secret below comes from the absent
    // private key and not from the range check.
    const std::string peer(96, '\x05');
    a.secret = "stale";
    a.compute_secret(bytes(peer));
    EXPECT_TRUE(a.secret.empty());
    a.compute_req1_hash();
    EXPECT_TRUE(a.req1_hash.empty());

    std::vector<std::uint8_t> data(100, 7);
    int consumed = -1, position = -1;
    bool large = true;
    // With no hash to look for, the scan answers 0, the same as for "not found yet", and
    // overwrites consumed with 0 so that the caller drops nothing.
    EXPECT_EQ(0, a.find_req1_hash(data.data(), 100, consumed, large, position));
    EXPECT_EQ(0, consumed);
    EXPECT_EQ(0, a.req1_skipped);
}

TEST(DHKeyExchange, EncryptedVcIsEightZeroBytesThroughRc4Drop1024) {
    const std::string key(20, '\x11');
    DHKeyExchange a;
    a.compute_encrypted_vc(key);
    Core_Common::RC4Cipher cipher;
    // The expected bytes come from the project's own cipher class. The test ties encrypted_vc to
    // set_key and process, but does not check the key stream against an outside source.
    cipher.set_key(bytes(key), key.size());
    std::uint8_t vc[8] = {};
    cipher.process(vc, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vc), 8), a.encrypted_vc);
}

// Puts a made-up hash straight into the object, so the scan is tested without any key exchange.
// Its bytes run from 0xA0 to 0xB3, all different, and none equals the padding byte.
class Req1Scan : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 20; ++i) hash.push_back(static_cast<char>(0xA0 + i));
        dh.req1_hash = hash;
    }
    // Padding bytes never form the pattern.
    std::vector<std::uint8_t> padded(int padding) {
        std::vector<std::uint8_t> out(padding, 0x55);
        out.insert(out.end(), hash.begin(), hash.end());
        return out;
    }
    // The count is separate from the vector's size, so a test can present only the first part of a
    // stream.
    int scan(const std::vector<std::uint8_t>& data, int count) {
        return dh.find_req1_hash(data.data(), count, consumed, large, position);
    }
    DHKeyExchange dh;
    std::string hash;
    int consumed = -1;
    int position = -1;
    bool large = true;
};

TEST_F(Req1Scan, HitsMissesAndGivingUp) {
    struct row {
        int padding;
        int result, consumed, position;
        bool large;
    };
    // A hit consumes the padding and the 20 hash bytes: 512 + 20 = 532. The large flag changes
    // between 512 and 513 bytes of padding.
    for (const row r : {row{0, 1, 20, 0, false}, row{512, 1, 532, 512, false},
                        row{513, 1, 533, 513, true}, row{600, 1, 620, 600, true}}) {
        SCOPED_TRACE(r.padding);
        dh.req1_skipped = 0;
        const auto data = padded(r.padding);
        EXPECT_EQ(r.result, scan(data, static_cast<int>(data.size())));
        EXPECT_EQ(r.consumed, consumed);
        EXPECT_EQ(r.position, position);
        EXPECT_EQ(r.large, large);
    }

    dh.req1_skipped = 0;
    // A miss keeps the last 19 bytes, which could be the start of a hash. 5140 - 19 = 5121 skipped
    // bytes is one above the limit of 5120, so the scan answers 2.
    const std::vector<std::uint8_t> noise(5140, 0x55);
    EXPECT_EQ(2, scan(noise, 5140));
    EXPECT_EQ(5121, consumed);
    EXPECT_EQ(5121, dh.req1_skipped);
    EXPECT_FALSE(large);

    dh.req1_skipped = 0;
    EXPECT_EQ(0, scan(noise, 5139));  // 5120 skipped: not yet more than the limit
    EXPECT_EQ(0, scan(noise, 19));    // fewer bytes than the pattern: nothing consumed
    EXPECT_EQ(0, consumed);
}

TEST_F(Req1Scan, PatternSplitOverTwoReadsIsFound) {
    // 30 padding bytes then the hash; the first read stops halfway through it.
    std::vector<std::uint8_t> stream = padded(30);
    EXPECT_EQ(0, scan(stream, 40));
    EXPECT_EQ(21, consumed);  // the last 19 bytes stay for the next read
    // The caller's part of the contract: drop exactly the consumed bytes and put what remains in
    // front of the next read.
    std::vector<std::uint8_t> rest(stream.begin() + consumed, stream.end());
    EXPECT_EQ(1, scan(rest, static_cast<int>(rest.size())));
    EXPECT_EQ(29, consumed);
    EXPECT_EQ(9, position);
    // The counter adds up over the reads and leaves the hash itself out: 21 bytes from the first
    // and 9 from the second.
    EXPECT_EQ(30, dh.req1_skipped);

    // Hash as the exact last 20 bytes of a buffer.
    dh.req1_skipped = 0;
    const auto tail = padded(44);
    // 44 + 20 = 64, so the match starts at the last possible offset; a loop ending one step early
    // would miss it.
    EXPECT_EQ(1, scan(tail, 64));
    EXPECT_EQ(44, position);
}

TEST(DHKeyExchange, VcScanLeavesThePatternInPlace) {
    DHKeyExchange dh;
    dh.compute_encrypted_vc(std::string(20, '\x22'));
    std::vector<std::uint8_t> data(40, 0);
    // Zero padding cannot match: RC4 output of zeros is not eight zeros here.
    ASSERT_NE(std::string(8, '\0'), dh.encrypted_vc);
    data.insert(data.end(), dh.encrypted_vc.begin(), dh.encrypted_vc.end());
    int consumed = -1;
    EXPECT_EQ(1, dh.find_encrypted_vc(data.data(), static_cast<int>(data.size()), consumed));
    // Only the 40 padding bytes are consumed and the pattern stays in the buffer, unlike the req1
    // scan, which consumes its match too.
    EXPECT_EQ(40, consumed);
    EXPECT_EQ(40, dh.vc_skipped);

    dh.vc_skipped = 0;
    const std::vector<std::uint8_t> noise(5128, 0);
    // The pattern has 8 bytes, so 7 are kept: 5127 - 7 = 5120, just at the limit. The next call
    // skips one more byte, and the total of 5121 gives 2.
    EXPECT_EQ(0, dh.find_encrypted_vc(noise.data(), 5127, consumed));
    EXPECT_EQ(5120, consumed);
    EXPECT_EQ(2, dh.find_encrypted_vc(noise.data(), 8, consumed));
    EXPECT_EQ(1, consumed);
}

TEST(DHKeyExchange, ResetClearsKeysButKeepsCounters) {
    DHKeyExchange dh;
    dh.generate_keys();
    dh.req1_skipped = 7;
    dh.vc_skipped = 9;
    dh.compute_encrypted_vc("k");
    dh.reset();
    EXPECT_FALSE(dh.is_initialized());
    EXPECT_TRUE(dh.public_key.empty());
    EXPECT_TRUE(dh.private_key.empty());
    EXPECT_TRUE(dh.encrypted_vc.empty());
    // Since reset leaves both counters alone, a caller who reuses the object for a new scan has to
    // set them to 0, as the scan tests do.
    EXPECT_EQ(7, dh.req1_skipped);
    EXPECT_EQ(9, dh.vc_skipped);
    dh.generate_keys();
    EXPECT_EQ(96u, dh.public_key.size());
}

}  // namespace
