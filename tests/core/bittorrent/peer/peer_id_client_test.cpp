/*
 * Checks how a 20-byte peer id is turned into a client name, a client family and a printable form.
 * Each test builds ids with make_id and passes the raw pointer to the functions under test, first
 * over a table of known id styles, then over prefixes padded with awkward fill bytes. The name of
 * an unknown client depends on the global debug flag, so the fixture switches that flag off before
 * each test and puts the earlier value back afterwards. The last tests cover the yes-or-no family
 * checks and the base-62 digit text.
 */
#include "core/bittorrent/peer/peer_id_client.h"

#include "core/common/core_globals.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace Core_BitTorrent;

// Exactly 20 bytes on the heap, so a read past the id is caught by the
// address sanitizer.
std::vector<std::uint8_t> make_id(std::string_view prefix, std::uint8_t fill = 'x') {
    // The parentheses matter: braces would build a list of two elements instead of peer_id_size
    // copies of fill.
    std::vector<std::uint8_t> id(peer_id_size, fill);
    // A longer prefix is cut at peer_id_size, and a shorter one leaves the fill byte in the rest
    // of the id.
    for (std::size_t i = 0; i < prefix.size() && i < peer_id_size; ++i) id[i] = static_cast<std::uint8_t>(prefix[i]);
    return id;
}

// The explicit size keeps embedded zero bytes, which a plain literal would lose at the first one.
// It leaves out the terminating zero: twelve zeros and "aa" make 14.
std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

class PeerIdClient : public ::testing::Test {
protected:
    void SetUp() override { Core_Common::core_debug_enabled = false; }
    void TearDown() override { Core_Common::core_debug_enabled = saved_debug_; }

private:
    // Read while the fixture is constructed, which is before SetUp clears the flag. Reading it in
    // SetUp after the assignment would save false and lose the real setting.
    bool saved_debug_ = Core_Common::core_debug_enabled.load();
};

// One table row: prefix and fill make the id, name and family are the expected answers. The prefix
// is a std::string so that rows can hold zero bytes.
struct client_case_t {
    std::string prefix;
    std::uint8_t fill;
    std::string name;
    client_family_enum family;
};

TEST_F(PeerIdClient, NameAndFamilyOfEveryIdStyle) {
    // Version text depends on the client: "-QM0102-" gives 1.02 while "-UT1850-" gives 1.8.5.0.
    // Letter case counts too, as "-LT" and "-lt" are different clients. A binary minor version is
    // split into tens and units, so 0x0a shows as 10, and 0xff (255) gives 25 and 5, where 25 +
    // '0' is 'I', hence "I5".
    const std::vector<client_case_t> cases = {
        {bytes("", 0), 0, "", client_un},
        // Azureus style: bytes 1 and 2 name the client.
        {"abcdeAzureus", 'x', "Azureus 2.0.3.2", client_az},
        {"-AZ2504-", 'x', "Azureus 2.5.0.4", client_az},
        {"-QM0102-", 'x', "Quillmar 1.02", client_qm},
        {"-QM1102-", 'x', "Quillmar 11.02", client_qm},
        {"-QL0190-", 'x', "QuillmarVuru 1.90", client_un},
        {"-XL0012-", 'x', "XunLei 0012", client_xl},
        {"-SD0100-", 'x', "XunLei 0100", client_xl},
        {"-TT210w-", 'x', "TuoTu 210", client_un},
        {"-VG0105-", 'x', "Vagaa 0105", client_un},
        {"-QD1234-", 'x', "QQDownload 1234", client_qq},
        {"-LW0001-", 'x', "LimeWire 0001", client_un},
        {"-UT1850-", 'x', "uTorrent 1.8.5.0", client_ut},
        {"-UM1870-", 'x', "uTorrent Mac 1.8.7.0", client_un},
        {"-BB1234-", 'x', "BitBuddy 1.2.3.4", client_un},
        {"-TS0000-", 'x', "Torrentstorm", client_un},
        {"-G3abcd-", 'x', "G3 Torrent", client_un},
        {"-LT2080-", 'x', "libtorrent 2.0.8", client_un},
        {"-lt0D60-", 'x', "libTorrent 0.13.6", client_un},
        {"-FG0123-", 'x', "FlashGet 1.2.3", client_fg},
        {"-FG1234-", 'x', "FlashGet 1.2.3", client_fg},
        {"-SP3021-", 'x', "BitSpirit 3.0.2.1", client_bs},
        {"-TR3000-", 'x', "Transmission 3.0.0.0", client_un},
        {"-KT4100-", 'x', "KTorrent 4.1.0.0", client_un},
        {"-MP123-", 'x', "MooPolice 1.2.3", client_un},
        {"-GR6400-", 'x', "GetRight 6.4.0.0", client_un},
        // Ids of zero bytes with a mark.
        {bytes("\0\0\0\0\0\0\0\0\0\0\0\0aa", 14), 'x', "Experi", client_of},
        {bytes("\0\0\0\0\0\0\0\0\0\0\0\0bb", 14), 'x', "Official", client_of},
        {bytes("\0\0\0\0kelmor\x01\x05", 12), 'x', "Quillmar 1.05", client_qm},
        // Whole-word marks.
        {"turbobt5.0.1", 'x', "TurboBT 5.0.1", client_un},
        {"DansClient", 'x', "XanTorrent", client_un},
        {bytes("\0\x03" "BS", 4), 'x', "BitSpirit", client_bs},
        {"P87", 'x', "Bittorrent Plus", client_un},
        {"Plus", 'x', "Bittorrent Plus", client_un},
        {"PRC", 'x', "Bittorrent Plus II", client_un},
        {"Deadman", 'x', "Deadman", client_un},
        {"BTDW", 'x', "Deadman", client_un},
        {"exqm\x01\x0aLOR", 'x', "BitLord 1.10", client_un},
        {"exqm\x02\x05zz", 'x', "Quillmar 2.05", client_qm},
        // Mainline and Shadow styles, tested by byte 0.
        {"UTR3000-", 'x', "UPnP Exp", client_un},  // byte 0 wins over a later two-letter code
        {"M4-0-2--", 'x', "Official 4.0.2", client_of},
        {"T03I----", 'x', "BitTornado 0.3.18", client_un},
        {"S58B----", 'x', "ShadowExp 5.8", client_un},
        {"S\x01\x02P", 'x', "Bittorrent Plus1.2", client_un},
        // Unknown clients.
        {"-qB4520-", 'x', "n/a", client_un},
        {"A2-1-36-0-", 'x', "n/a", client_un},
        // Hostile bytes in the version places never reach the name raw; the
        // binary versions wrap in a byte (0xD0 + '0' is 0) and show as "?".
        {bytes("-AZ\0\x01\x7f\xff", 7), 0, "Azureus ?.?.?.\xff", client_az},
        {bytes("\0\0\0\0kelmor\xd0\xff", 12), 0, "Quillmar ?.I5", client_qm},
        {bytes("exqm\xd1\x00", 6), 0xff, "Quillmar ?.00", client_qm},
        {"S\xd0\xd1", 0, "ShadowExp ?.?", client_un},
        {bytes("T\x00\xff!", 4), 0, "BitTornado ?.?.?", client_un},
        {"", 0xff, "n/a", client_un},
    };
    for (const client_case_t& c : cases) {
        const std::vector<std::uint8_t> id = make_id(c.prefix, c.fill);
        // Names the failing row by its id, since all rows share the same two checks.
        SCOPED_TRACE(peer_id_printable(id.data()));
        EXPECT_EQ(c.name, peer_id_to_client_name(id.data()));
        EXPECT_EQ(c.family, peer_id_to_client_family(id.data()));
    }
}

TEST_F(PeerIdClient, UnknownClientShowsItsPrintableIdInDebugMode) {
    Core_Common::core_debug_enabled = true;
    const std::vector<std::uint8_t> id = make_id(bytes("-qB4520-\x07\0\x7f\x80", 12), 'z');
    // Bytes 0x07, 0 and 0x7f each become "?", while 0x80 passes through unchanged. The 12 given
    // bytes and 8 fill bytes keep the length at 20.
    EXPECT_EQ("-qB4520-???\x80zzzzzzzz", peer_id_to_client_name(id.data()));
    EXPECT_EQ("-qB4520-???\x80zzzzzzzz", peer_id_printable(id.data()));
    // A known client keeps its name; an all-zero id stays nameless.
    EXPECT_EQ("Transmission 3.0.0.0", peer_id_to_client_name(make_id("-TR3000-").data()));
    EXPECT_EQ("", peer_id_to_client_name(make_id("", 0).data()));
}

// Runs 18 prefixes with 7 fills in both debug modes, 252 ids in all. No prefix is empty, so no id
// is all zero and a name is expected every time.
TEST_F(PeerIdClient, NamesFromHostileIdsCarryNoControlBytes) {
    const char* prefixes[] = {"-AZ", "-QM", "-QL", "-XL", "-TT", "-UT", "-LT", "-FG", "-SP", "-TR", "-MP",
                              "turbobt", "exqm", "M", "T", "S", "SP", "-"};
    // The values sit at the edges of the control range: 0x1f is the last byte below 32, 0x7f is
    // 127 and 0x80 comes just after it. 0xd0 is the byte that wraps to 0 when '0' is added.
    const std::uint8_t fills[] = {0x00, 0x07, 0x1f, 0x7f, 0x80, 0xd0, 0xff};
    for (const char* prefix : prefixes) {
        for (std::uint8_t fill : fills) {
            for (bool debug : {false, true}) {
                Core_Common::core_debug_enabled = debug;
                const std::vector<std::uint8_t> id = make_id(prefix, fill);
                const std::string name = peer_id_to_client_name(id.data());
                SCOPED_TRACE(std::string(prefix) + " fill " + std::to_string(fill));
                EXPECT_FALSE(name.empty());
                for (char ch : name) {
                    // Plain char may be signed, in which case 0x80 and above would be negative and
                    // fail the >= 32 test.
                    const auto byte = static_cast<std::uint8_t>(ch);
                    EXPECT_TRUE(byte >= 32 && byte != 127) << int(byte);
                }
                // Relies on client_un having the highest value among the families returned here.
                EXPECT_LE(static_cast<int>(peer_id_to_client_family(id.data())), client_un);
                // Unprintable bytes are replaced one for one, never dropped or expanded.
                EXPECT_EQ(peer_id_size, peer_id_printable(id.data()).size());
            }
        }
    }
}

TEST_F(PeerIdClient, OwnFamilyAndXunLeiMarks) {
    EXPECT_TRUE(peer_id_is_own_family(make_id("-QM0000-").data()));
    // With the higher byte first, 0x36 0x33 is 54 * 256 + 51 = 13875, the lowest value shown to be
    // accepted; one less is refused below.
    EXPECT_TRUE(peer_id_is_own_family(make_id(bytes("-QM\0\0\x36\x33", 7)).data()));   // 13875
    EXPECT_FALSE(peer_id_is_own_family(make_id(bytes("-QM\0\0\x36\x32", 7)).data()));  // 13874
    EXPECT_FALSE(peer_id_is_own_family(make_id("xQM0102-").data()));
    EXPECT_FALSE(peer_id_is_own_family(make_id("-QL0102-").data()));
    EXPECT_FALSE(peer_id_is_own_family(make_id("", 0).data()));

    EXPECT_TRUE(peer_id_is_xunlei(make_id("-XL0012-").data()));
    EXPECT_TRUE(peer_id_is_xunlei(make_id("-SD0100-").data()));
    // The same letters without the leading dash do not count, because the mark is tied to its
    // position.
    EXPECT_FALSE(peer_id_is_xunlei(make_id("XL0012--").data()));
    EXPECT_FALSE(peer_id_is_xunlei(make_id("-XM0012-").data()));
    EXPECT_FALSE(peer_id_is_xunlei(make_id("", 0).data()));
}

// Digits run 0-9, then A-Z as 10-35, then a-z as 36-61. That is why "T03I" above reads as 0.3.18:
// 'I' is 10 + 8.
TEST_F(PeerIdClient, Base62Digits) {
    // The "?" rows include the characters directly before and after each of the three ranges, so a
    // bound that is off by one fails here.
    const std::pair<std::uint8_t, const char*> cases[] = {
        {'0', "0"}, {'9', "9"}, {'A', "10"}, {'Z', "35"}, {'a', "36"}, {'z', "61"},
        {'-', "?"}, {'/', "?"}, {':', "?"}, {'@', "?"}, {'[', "?"}, {'`', "?"}, {'{', "?"}, {0, "?"}, {0xff, "?"},
    };
    for (const auto& [digit, text] : cases) EXPECT_EQ(text, base62_digit_text(digit)) << int(digit);
}

}  // namespace
