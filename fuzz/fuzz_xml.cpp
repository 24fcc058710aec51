// Feeds arbitrary bytes to the XML reader, reads every value through the
// typed accessors, and writes what was read and reads it back: anything the
// reader accepts must serialise to a document the reader accepts again, with
// the same elements and text.
#include "core/common/xml_node.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace Core_Common;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void read_everything(xml_node_t& node) {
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
    for (xml_node_t* child : node.children) read_everything(*child);
    node.find_path(L"a/b//c");
}

// Same names, element structure and leaf text; the root's text is not written.
bool same_tree(const xml_node_t& a, const xml_node_t& b, bool root) {
    if (a.name != b.name || a.children.size() != b.children.size()) return false;
    if (!root && a.children.empty() && a.utf8_text != b.utf8_text) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i)
        if (!same_tree(*a.children[i], *b.children[i], false)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > INT_MAX) return 0;
    xml_node_t node;
    if (!node.parse_memory(reinterpret_cast<const char*>(data), static_cast<int>(size))) {
        check(node.name.empty() && node.children.empty() && node.attributes.empty());
        return 0;
    }
    read_everything(node);
    if (node.name.empty()) return 0;
    for (bool indent : {false, true}) {
        std::string written;
        node.to_string(written, indent);
        xml_node_t again;
        check(again.parse_string(written));
        check(same_tree(node, again, true));
    }
    return 0;
}
