#pragma once
// What the XML reader promises for any bytes, besides freedom from memory
// errors: a document it refuses leaves the node empty; every value of one it
// accepts reads through the typed accessors; and what it accepted serialises
// to a document it accepts again, with the same elements and text. Shared by
// the fuzz target and the regression test over the inputs it found.
#include "core/common/xml_node.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <climits>
#include <cstdint>
#include <string>

namespace qv_fuzz {

inline void xml_read_everything(Core_Common::xml_node_t& node) {
    using namespace Core_Common;
    std::wstring w;
    std::string s;
    bool b = false;
    node.get_text(w);
    node.get_text_ansi(s);
    node.get_text_url(s);
    node.get_text_bool(b);
    for (const auto& attribute : node.attributes) {
        const std::wstring name(attribute.first.begin(), attribute.first.end());
        std::uint32_t ip = 0;
        boost::posix_time::ptime t;
        std::uint64_t u64 = 0;
        std::uint16_t u16 = 0;
        int i = 0;
        node.get_attribute(name, w);
        node.get_attribute_url(name, s);
        node.get_attribute_bool(name, b);
        node.get_attribute_ip(name, ip);
        node.get_attribute_time(name, t);
        xml_get_uint64(node, name, u64);
        xml_get_attribute_u16(node, name, u16);
        xml_get_int(node, name, i);
    }
    for (xml_node_t* child : node.children) xml_read_everything(*child);
    node.find_path(L"a/b//c");
}

// Same names, element structure and leaf text; the root's text is not written.
inline bool xml_same_tree(const Core_Common::xml_node_t& a, const Core_Common::xml_node_t& b, bool root) {
    if (a.name != b.name || a.children.size() != b.children.size()) return false;
    if (!root && a.children.empty() && a.utf8_text != b.utf8_text) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (!xml_same_tree(*a.children[i], *b.children[i], false)) return false;
    return true;
}

inline bool xml_round_trip(const std::string& bytes) {
    using Core_Common::xml_node_t;
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return true;
    xml_node_t node;
    if (!node.parse_memory(bytes.data(), static_cast<int>(bytes.size())))
        return node.name.empty() && node.children.empty() && node.attributes.empty();
    xml_read_everything(node);
    if (node.name.empty()) return true;
    for (bool indent : {false, true}) {
        std::string written;
        node.to_string(written, indent);
        xml_node_t again;
        if (!again.parse_string(written) || !xml_same_tree(node, again, true)) return false;
    }
    return true;
}

}  // namespace qv_fuzz
