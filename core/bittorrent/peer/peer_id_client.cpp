/*
 * Turns a 20-byte peer id into a client name with version, or into a client family, by comparing
 * fixed byte positions with known texts. client_name tries its tests in order and the first match
 * wins: the leading table, the longer text prefixes, the single-letter styles, then the trailing
 * table. A table row gives the name and a version style, which version_text uses to cut the
 * version out of the id. The family lookup has its own, shorter chain of tests, so a client may
 * have a name here and still be client_un, as Transmission is.
 */
#include "core/bittorrent/peer/peer_id_client.h"

#include "core/common/byte_values.h"
#include "core/common/core_globals.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Core_BitTorrent {

namespace {

using peer_id_t = const std::uint8_t*;

// How the version after a client's name is written; N is byte N of the id.
enum class version_enum {
    none,
    dotted_four,  // 3.4.5.6
    own_family,   // 3 (only when not '0'), 4.56
    plain_four,   // 3456
    plain_three,  // 345
    dotted_three, // 3.4.5
    base62,       // base-62 digits 3.4.5 as decimal numbers
    flashget,     // 4.5.6 when 3 is '0', else 3.4.5
};

// A client known by bytes 1 and 2 of its id ("-AZ2504-...").
struct two_letter_client_t {
    // Two characters and the closing NUL, which has_code needs to find the length.
    char code[3];
    // Ends in a space when a version follows, since client_text joins the two without a separator.
    const char* name;
    version_enum version;
};

// The clients tested before the other id styles, in the order they are tested.
constexpr two_letter_client_t leading_clients[] = {
    {"AZ", "Azureus ", version_enum::dotted_four},
    {"QM", "Quillmar ", version_enum::own_family},
    {"QL", "QuillmarVuru ", version_enum::own_family},
    {"XL", "XunLei ", version_enum::plain_four},
    {"SD", "XunLei ", version_enum::plain_four},
    {"TT", "TuoTu ", version_enum::plain_three},
    {"VG", "Vagaa ", version_enum::plain_four},
    {"QD", "QQDownload ", version_enum::plain_four},
    {"LW", "LimeWire ", version_enum::plain_four},
    {"UT", "uTorrent ", version_enum::dotted_four},
    {"UM", "uTorrent Mac ", version_enum::dotted_four},
    {"BB", "BitBuddy ", version_enum::dotted_four},
    {"TS", "Torrentstorm", version_enum::none},
    {"G3", "G3 Torrent", version_enum::none},
    {"LT", "libtorrent ", version_enum::base62},
    {"lt", "libTorrent ", version_enum::base62},
    {"FG", "FlashGet ", version_enum::flashget},
};

// The clients tested after every other style has failed.
constexpr two_letter_client_t trailing_clients[] = {
    {"TR", "Transmission ", version_enum::dotted_four},
    {"KT", "KTorrent ", version_enum::dotted_four},
    {"MP", "MooPolice ", version_enum::dotted_three},
    {"GR", "GetRight ", version_enum::dotted_four},
};

// True when `text` stands at `offset`; never reads past the id.
bool has_at(peer_id_t id, std::size_t offset, std::string_view text) {
    return offset + text.size() <= peer_id_size &&
           std::memcmp(id + offset, text.data(), text.size()) == 0;
}

bool has_code(peer_id_t id, const char* code) { return has_at(id, 1, code); }

char shown(std::uint8_t byte) {
    // The byte is unsigned, so values from 128 up pass unchanged and do not count as below 32.
    return byte < 32 || byte == 127 ? '?' : static_cast<char>(byte);
}

// Bytes first .. first + count - 1, shown, with `separator` between them.
std::string id_chars(peer_id_t id, std::size_t first, std::size_t count, std::string_view separator) {
    // The caller keeps first + count within peer_id_size; there is no check here. The largest use
    // is the whole id, 0 and 20.
    std::string text;
    for (std::size_t i = first; i < first + count; ++i) {
        if (i > first) text += separator;
        text += shown(id[i]);
    }
    return text;
}

std::string base62_dotted(peer_id_t id, std::size_t first) {
    // Each digit becomes a decimal number of its own: '0', 'A', 'a' give "0.10.36".
    return base62_digit_text(id[first]) + "." + base62_digit_text(id[first + 1]) + "." +
           base62_digit_text(id[first + 2]);
}

// A version kept as two binary bytes: major.minor with two minor digits.
// Counted in bytes, as the character arithmetic of the id format does.
std::string binary_version(std::uint8_t major, std::uint8_t minor) {
    std::string text;
    // The cast wraps the sum to one byte before shown() looks at it. Major 0 and minor 56 give
    // "0.56", minor 5 gives "05"; a minor of 100 or more has a tens character beyond '9'.
    text += shown(static_cast<std::uint8_t>(major + '0'));
    text += '.';
    text += shown(static_cast<std::uint8_t>(minor / 10 + '0'));
    text += shown(static_cast<std::uint8_t>(minor % 10 + '0'));
    return text;
}

std::string version_text(peer_id_t id, version_enum version) {
    switch (version) {
        case version_enum::none: return {};
        case version_enum::dotted_four: return id_chars(id, 3, 4, ".");
        case version_enum::own_family:
            // A leading '0' is left out: "0456" in bytes 3 to 6 gives "4.56", "1456" gives
            // "14.56".
            return (id[3] != '0' ? std::string(1, shown(id[3])) : std::string()) + shown(id[4]) + "." +
                   id_chars(id, 5, 2, "");
        case version_enum::plain_four: return id_chars(id, 3, 4, "");
        case version_enum::plain_three: return id_chars(id, 3, 3, "");
        case version_enum::dotted_three: return id_chars(id, 3, 3, ".");
        case version_enum::base62: return base62_dotted(id, 3);
        // Both "0123" and "1234" in bytes 3 to 6 give "1.2.3".
        case version_enum::flashget: return id[3] == '0' ? id_chars(id, 4, 3, ".") : id_chars(id, 3, 3, ".");
    }
    return {};
}

template <std::size_t N>
const two_letter_client_t* find_client(peer_id_t id, const two_letter_client_t (&clients)[N]) {
    for (const two_letter_client_t& client : clients) {
        if (has_code(id, client.code)) return &client;
    }
    return nullptr;
}

std::string client_text(peer_id_t id, const two_letter_client_t& client) {
    return client.name + version_text(id, client.version);
}

// Shadow-style ids: 'S', then the version, with 'P' at byte 3 for Bittorrent Plus.
std::string shadow_name(peer_id_t id) {
    std::string name = id[3] == 'P' ? "Bittorrent Plus" : "ShadowExp ";
    // Byte 1 alone decides whether both version bytes are read as text or as binary values: the
    // characters '5' and '8' give "5.8", and so do the bytes 5 and 8.
    const bool digit = id[1] >= '0' && id[1] <= '9';
    if (digit) return name + shown(id[1]) + "." + shown(id[2]);
    return name + shown(static_cast<std::uint8_t>(id[1] + '0')) + "." +
           shown(static_cast<std::uint8_t>(id[2] + '0'));
}

// The word fills bytes 4 to 9, which leaves bytes 10 and 11 for the binary version that
// client_name reads.
bool is_kelmor_id(peer_id_t id) { return Core_Common::all_zero({id, 4}) && has_at(id, 4, "kelmor"); }

}  // namespace

std::string base62_digit_text(std::uint8_t digit) {
    if (digit >= '0' && digit <= '9') return std::to_string(digit - '0');
    if (digit >= 'A' && digit <= 'Z') return std::to_string(digit - 'A' + 10);
    if (digit >= 'a' && digit <= 'z') return std::to_string(digit - 'a' + 36);
    return "?";
}

std::string peer_id_printable(const std::uint8_t* peer_id) {
    return id_chars(peer_id, 0, peer_id_size, "");
}

bool peer_id_is_own_family(const std::uint8_t* peer_id) {
    // The number decides only when bytes 3 and 4 are both zero, as anything else there is at least
    // 65536. The smallest value that passes is 0, 0, 0x36, 0x33; a version written in digits
    // passes whatever it says.
    return !Core_Common::all_zero({peer_id, peer_id_size}) && has_at(peer_id, 0, "-QM") &&
           Core_Common::read_be32(peer_id + 3) >= 13875;
}

bool peer_id_is_xunlei(const std::uint8_t* peer_id) {
    return !Core_Common::all_zero({peer_id, peer_id_size}) && (has_code(peer_id, "XL") || has_code(peer_id, "SD"));
}

namespace {

std::string client_name(const std::uint8_t* peer_id, bool id_when_unknown) {
    peer_id_t id = peer_id;
    if (Core_Common::all_zero({id, peer_id_size})) return {};
    // Tested at byte 5, ahead of the tables, so it wins over whatever code stands in bytes 1 and
    // 2.
    if (has_at(id, 5, "Azureus")) return "Azureus 2.0.3.2";
    if (const two_letter_client_t* client = find_client(id, leading_clients)) return client_text(id, *client);
    // An id of zeros throughout has already returned, so at least one of the last eight bytes is
    // set here.
    if (Core_Common::all_zero({id, 12})) return has_at(id, 12, "aa") ? "Experi" : "Official";
    if (is_kelmor_id(id)) return "Quillmar " + binary_version(id[10], id[11]);
    if (has_at(id, 0, "turbobt")) return "TurboBT " + id_chars(id, 7, 5, "");
    if (has_at(id, 0, "DansClient")) return "XanTorrent";
    if (has_at(id, 2, "BS")) return "BitSpirit";
    if (has_code(id, "SP")) return "BitSpirit " + version_text(id, version_enum::dotted_four);
    if (has_at(id, 0, "P87") || has_at(id, 0, "Plus")) return "Bittorrent Plus";
    if (has_at(id, 0, "PRC")) return "Bittorrent Plus II";
    if (has_at(id, 0, "Deadman") || has_at(id, 0, "BTDW")) return "Deadman";
    // Bytes 4 and 5 hold the binary version for both names; only the text at byte 6 tells them
    // apart.
    if (has_at(id, 0, "exqm"))
        return (has_at(id, 6, "LOR") ? "BitLord " : "Quillmar ") + binary_version(id[4], id[5]);
    // One letter is the loosest test, so it follows the longer prefixes: an id with 'S' first and
    // "BS" at byte 2 is BitSpirit, not a shadow-style one. It also hides the trailing table: 'T'
    // first with "TR" after it is BitTornado.
    switch (id[0]) {
        case 'U': return "UPnP Exp";
        // Bytes 2 and 4 are skipped as separators: "M4-2-0" gives "Official 4.2.0".
        case 'M': return std::string("Official ") + shown(id[1]) + '.' + shown(id[3]) + '.' + shown(id[5]);
        case 'T': return "BitTornado " + base62_dotted(id, 1);
        case 'S': return shadow_name(id);
        default: break;
    }
    if (const two_letter_client_t* client = find_client(id, trailing_clients)) return client_text(id, *client);
    return id_when_unknown ? peer_id_printable(id) : "n/a";
}

}  // namespace

std::string peer_id_to_client_name(const std::uint8_t* peer_id) {
    // The switch is read on each call, so a change shows in the next name asked for.
    return client_name(peer_id, Core_Common::core_debug_enabled.load());
}

std::string peer_id_to_known_client_name(const std::uint8_t* peer_id) { return client_name(peer_id, false); }

client_family_enum peer_id_to_client_family(const std::uint8_t* peer_id) {
    peer_id_t id = peer_id;
    if (Core_Common::all_zero({id, peer_id_size})) return client_un;
    if (has_at(id, 5, "Azureus") || has_code(id, "AZ")) return client_az;
    if (has_code(id, "QM")) return client_qm;
    if (has_code(id, "XL") || has_code(id, "SD")) return client_xl;
    if (has_code(id, "QD")) return client_qq;
    if (has_code(id, "UT")) return client_ut;
    if (has_code(id, "FG")) return client_fg;
    if (Core_Common::all_zero({id, 12})) return client_of;
    if (is_kelmor_id(id)) return client_qm;
    if (has_at(id, 2, "BS") || has_code(id, "SP")) return client_bs;
    // Without the "exqm" prefix only an 'M' at byte 0 still means something; the other
    // single-letter styles that client_name can name stay client_un.
    if (!has_at(id, 0, "exqm")) return id[0] == 'M' ? client_of : client_un;
    return has_at(id, 6, "LOR") ? client_un : client_qm;
}

}  // namespace Core_BitTorrent
