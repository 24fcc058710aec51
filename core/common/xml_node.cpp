/*
 * Turns XML text into a tree of owned nodes and back, holding text and attributes in UTF-8 and
 * converting to wide, ANSI, URL, time or number form at the accessors. Loading ends in
 * parse_memory, where libxml2 builds a temporary document that copy_element copies into nodes
 * before it is freed. Saving ends in to_string, where write_element walks the nodes and streams
 * them into a string. Attribute setters meet in set_attribute_utf8 and getters in find_attribute,
 * so name matching follows one rule. Parsing clears the node first, which invalidates pointers to
 * its former children.
 */
#include "core/common/xml_node.h"

#include "core/common/fatal_error.h"
#include "core/common/file_system.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"
#include "core/common/url_value.h"
#include "core/common/vector_buffer.h"

#include <boost/lexical_cast.hpp>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <climits>
#include <limits>
#include <type_traits>

namespace Core_Common {

// The writer calls this just before output, so the tree itself keeps the bytes it was given. Pure
// ASCII text takes the short way out and is returned unchanged.
std::string xml_safe(const std::string& utf8) {
    bool plain = true;
    for (char ch : utf8) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
        // allows. One byte of 0x80 or above is enough to send the whole text through the wide
        // conversion, since its validity cannot be judged from that byte alone.
        plain = plain && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c < 0x80;
    }
    if (plain) return utf8;
    std::wstring wide = multibyte_to_wide(utf8, code_page_ansi);
    replace_xml_invalid(wide);
    return wide_to_utf8(wide);
}

namespace {

// Used by set_attribute_time to write and by get_attribute_time as the first format to try.
// Changing it affects both; text that no longer matches is left to parse_time.
const char attribute_time_format[] = "%Y-%m-%d %H:%M:%S%F%Q";

// libxml2 sets up its global tables on first use; doing that once, before
// any two threads can race into it.
void init_libxml() {
    // Initialisation of a local static runs once, and other threads arriving meanwhile wait for it
    // to finish. Both parse_memory and to_string call this before they use libxml2.
    static const bool done = [] {
        xmlInitParser();
        return true;
    }();
    (void)done;
}

// libxml2 returns an allocated copy that the caller must release with xmlFree. A null result
// becomes an empty string.
std::string take_content(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) return std::string();
    std::string out(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return out;
}

// Fills an empty node: attributes and children are appended, so leftovers would mix with the new
// content. Recursion goes as deep as the elements are nested. The name is libxml2's local name, so
// with prefix p declared, <p:item> becomes a node named "item"; xmlns declarations are not among
// the properties and are not kept.
void copy_element(xmlNodePtr element, xml_node_t& node) {
    node.name = utf8_to_wide(reinterpret_cast<const char*>(element->name));
    // The children are scanned first because one child element decides whether text is kept.
    // <a>x</a> gives the text "x", while <a>x<b/>y</a> gives a node with empty text and one child.
    bool has_elements = false;
    for (xmlNodePtr c = element->children; c != nullptr; c = c->next)
        has_elements = has_elements || c->type == XML_ELEMENT_NODE;
    // Character data between child elements is not kept.
    if (!has_elements) node.utf8_text = take_content(element);
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next)
        node.attributes.emplace_back(reinterpret_cast<const char*>(a->name),
                                     take_content(reinterpret_cast<xmlNodePtr>(a)));
    // The child is attached to its parent before it is filled, so the tree owns it from the start.
    // Its empty name is replaced by the recursive call.
    for (xmlNodePtr c = element->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE) copy_element(c, *node.add_child(std::wstring()));
}

// The document goes through libxml2's streaming writer rather than a
// document tree: a detail file of 100,000 files made a tree of millions of
// small allocations, seconds of a close. Its bytes are those of the tree's
// formatted dump (two spaces per level), but for a quotation mark in text,
// written as an entity, and indentation past 30 levels; both read back the
// same.
const xmlChar* x(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// libxml2 takes the return value as the number of bytes accepted; a negative value would signal a
// write error.
int append_to_string(void* context, const char* bytes, int size) {
    static_cast<std::string*>(context)->append(bytes, static_cast<std::size_t>(size));
    return size;
}

// An attribute set twice keeps its first place and takes the last value
// (the setters never do that; a value set twice in a document tree replaced
// the first, and twice in a written element is no XML).
void write_attributes(xmlTextWriterPtr writer, const xml_node_t& node) {
    const auto& attributes = node.attributes;
    // With a=1, b=2, a=3, the first pass finds the later a and writes a="3", the second writes
    // b="2", and the third is skipped because a was seen. The scans are quadratic in the number of
    // attributes on one element.
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        const std::string& name = attributes[i].first;
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = attributes[j].first == name;
        if (seen) continue;
        const std::string* value = &attributes[i].second;
        for (std::size_t j = i + 1; j < attributes.size(); ++j) {
            if (attributes[j].first == name) value = &attributes[j].second;
        }
        // The temporary strings behind both pointers live until the call returns, so x() may point
        // into them here. Keeping such a pointer in a variable would leave it dangling.
        xmlTextWriterWriteAttribute(writer, x(name), x(value->empty() ? *value : xml_safe(*value)));
    }
}

// Inside an element that holds both text and elements, indentation would
// become part of its text: there the writer writes it as it stands, and the
// line ends after its end tag as in the formatted dump.
void write_element(xmlTextWriterPtr writer, const xml_node_t& node, const std::string& text, bool format) {
    // The text comes as a parameter, already passed through xml_safe, so that to_string can leave
    // out the root's. Attributes must follow the start tag directly, because the writer closes
    // that tag as soon as text or a child is written.
    xmlTextWriterStartElement(writer, x(wide_to_utf8(node.name)));
    write_attributes(writer, node);
    const bool mixed = format && !text.empty() && !node.children.empty();
    // Indentation is a setting of the whole writer, not of one element. It is switched off before
    // the text, while this element's own start tag has already been indented.
    if (mixed) xmlTextWriterSetIndent(writer, 0);
    if (!text.empty()) xmlTextWriterWriteString(writer, x(text));
    // Children of a mixed element get format = false. A mixed element further down then leaves the
    // setting alone instead of switching indentation back on inside its ancestor's text.
    for (const xml_node_t* child : node.children)
        write_element(writer, *child, xml_safe(child->utf8_text), format && !mixed);
    xmlTextWriterEndElement(writer);
    if (mixed) {
        xmlTextWriterWriteRaw(writer, BAD_CAST "\n");
        // Restoring 1 is correct because mixed requires format, so indentation was on when this
        // element began.
        xmlTextWriterSetIndent(writer, 1);
    }
}

// The whole value must be a number: "12" converts, "12x" does not. False covers both an absent
// attribute and an unusable value, and out keeps its former content in either case, so callers can
// preset a default.
template <class T>
bool read_number(const xml_node_t& node, const std::wstring& attr, T& out) {
    std::string value;
    if (!node.get_attribute_ansi(attr, value)) return false;
    if constexpr (sizeof(T) < sizeof(int)) {
        // Boost's cast to a type narrower than int multiplies in int and
        // overflows on a long run of digits; read wide and check the range
        // (which also refuses a negative port instead of wrapping it).
        long long wide = 0;
        if (!boost::conversion::try_lexical_convert(value, wide)) return false;
        // For a 16-bit unsigned target, "65535" passes, while "65536" and "-1" are refused here.
        // Digits too many even for long long already fail in the conversion above.
        if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(wide);
        return true;
    } else {
        // Boost takes "-1" for an unsigned type and wraps it to the largest
        // value; an edited file must not turn a sign into a huge size.
        if (std::is_unsigned_v<T> && !value.empty() && value[0] == '-') return false;
        // Converting into a local keeps out untouched when the conversion fails.
        T converted;
        if (!boost::conversion::try_lexical_convert(value, converted)) return false;
        out = converted;
        return true;
    }
}

}  // namespace

xml_node_t::~xml_node_t() { clear(); }

// Deleting a child runs its destructor, which clears that child in turn, so the whole subtree
// goes. Pointers obtained earlier from add_child, find_child or find_path into it are dangling
// afterwards.
void xml_node_t::clear() {
    for (xml_node_t* child : children) delete child;
    children.clear();
    name.clear();
    utf8_text.clear();
    attributes.clear();
}

// The returned node stays owned by this one and must not be deleted by the caller. Later additions
// do not move it, since the vector holds pointers. Equal names are allowed, but find_child reaches
// only the first.
xml_node_t* xml_node_t::add_child(const std::wstring& child_name) {
    xml_node_t* child = new xml_node_t;
    child->name = child_name;
    children.push_back(child);
    return child;
}

xml_node_t* xml_node_t::find_child(const std::wstring& child_name) {
    return const_cast<xml_node_t*>(find_child_const(child_name));
}

const xml_node_t* xml_node_t::find_child_const(const std::wstring& child_name) const {
    for (const xml_node_t* child : children)
        if (child->name == child_name) return child;
    return nullptr;
}

// For "a//b", the first turn steps to a, the second finds an empty segment and skips it, and the
// third takes b up to the end of the path. "" and "/" never step, so they give null rather than
// this node.
xml_node_t* xml_node_t::find_path(const std::wstring& path) {
    xml_node_t* current = this;
    bool stepped = false;
    std::size_t start = 0;
    while (start <= path.size() && current != nullptr) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos) end = path.size();
        if (end > start) {
            current = current->find_child(path.substr(start, end - start));
            stepped = true;
        }
        start = end + 1;
    }
    return stepped ? current : nullptr;
}

// Text setters replace the old text even with an empty value, unlike the attribute setters. A null
// pointer passed to set_text_wchars therefore clears the text.
void xml_node_t::set_text(const std::wstring& value) { utf8_text = wide_to_utf8(value); }
void xml_node_t::set_text_wchars(const wchar_t* value) { set_text(value ? value : L""); }
void xml_node_t::set_text_ansi(const std::string& value) { utf8_text = ansi_to_utf8(value); }
void xml_node_t::set_text_url(const std::string& url) { set_text(url_unescape_w(url)); }
void xml_node_t::get_text(std::wstring& out) const { out = utf8_to_wide(utf8_text); }
std::wstring xml_node_t::text() const { return utf8_to_wide(utf8_text); }
void xml_node_t::get_text_ansi(std::string& out) const { out = utf8_to_ansi(utf8_text); }
void xml_node_t::get_text_url(std::string& out) const { url_escape(out, text()); }

// Every branch assigns out, so an empty or unknown word is also turned into a value;
// get_attribute_bool instead leaves out alone and answers false.
void xml_node_t::get_text_bool(bool& out) const {
    const std::wstring lower = to_lower_copy(text());
    if (lower == L"true")
        out = true;
    else if (lower == L"false")
        out = false;
    else
        out = parse_leading_number_w(lower) != 0;
}

// Stored names are UTF-8, so the key is converted once and compared byte for byte. The pointer
// leads into the attributes vector and is valid only until that vector changes.
const std::string* xml_node_t::find_attribute(const std::wstring& attr) const {
    const std::string key = wide_to_utf8(attr);
    for (const auto& [n, value] : attributes)
        if (n == key) return &value;
    return nullptr;
}

// Replacing the value in place keeps the attribute's position, so updating a loaded file does not
// reorder it. A new name goes to the end.
void xml_node_t::set_attribute_utf8(const std::wstring& attr, std::string utf8) {
    const std::string key = wide_to_utf8(attr);
    for (auto& [n, value] : attributes) {
        if (n == key) {
            value = std::move(utf8);
            return;
        }
    }
    attributes.emplace_back(key, std::move(utf8));
}

void xml_node_t::set_attribute(const std::wstring& attr, const std::wstring& value) {
    if (!value.empty()) set_attribute_utf8(attr, wide_to_utf8(value));
}

void xml_node_t::set_attribute_ansi(const std::wstring& attr, const std::string& value) {
    if (!value.empty()) set_attribute_utf8(attr, ansi_to_utf8(value));
}

// Null becomes an empty value, which set_attribute ignores, so an existing attribute survives.
void xml_node_t::set_attribute_wchars(const std::wstring& attr, const wchar_t* value) {
    set_attribute(attr, value ? value : L"");
}

void xml_node_t::set_attribute_bool(const std::wstring& attr, bool value) {
    set_attribute(attr, value ? L"true" : L"false");
}

void xml_node_t::set_attribute_url(const std::wstring& attr, const std::string& url) {
    set_attribute(attr, url_unescape_w(url));
}

void xml_node_t::set_attribute_time(const std::wstring& attr, const boost::posix_time::ptime& value) {
    set_attribute_ansi(attr, time_to_string(value, attribute_time_format));
}

bool xml_node_t::get_attribute(const std::wstring& attr, std::wstring& out) const {
    const std::string* value = find_attribute(attr);
    if (value == nullptr) return false;
    out = utf8_to_wide(*value);
    return true;
}

bool xml_node_t::get_attribute_ansi(const std::wstring& attr, std::string& out) const {
    const std::string* value = find_attribute(attr);
    if (value == nullptr) return false;
    out = utf8_to_ansi(*value);
    return true;
}

bool xml_node_t::get_attribute_url(const std::wstring& attr, std::string& out) const {
    std::wstring value;
    if (!get_attribute(attr, value)) {
        // An absent attribute empties out here, while get_attribute and get_attribute_ansi leave
        // theirs as it was.
        out.clear();
        return false;
    }
    url_escape(out, value);
    return true;
}

bool xml_node_t::get_attribute_bool(const std::wstring& attr, bool& out) const {
    std::wstring value;
    if (!get_attribute(attr, value)) return false;
    to_lower(value);
    if (value == L"true") {
        out = true;
        return true;
    }
    if (value == L"false") {
        out = false;
        return true;
    }
    return false;
}

// The result tells only whether the attribute exists. Text that is no address still answers true,
// with out = 0.
bool xml_node_t::get_attribute_ip(const std::wstring& attr, std::uint32_t& out) const {
    std::string value;
    if (!get_attribute_ansi(attr, value)) {
        out = 0;
        return false;
    }
    out = ip_from_string(value);
    return true;
}

bool xml_node_t::get_attribute_time(const std::wstring& attr, boost::posix_time::ptime& out) const {
    // Set before the lookup, so that out is defined even when the attribute is absent or its value
    // is empty.
    out = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    std::string value;
    if (!get_attribute_ansi(attr, value)) return false;
    if (value.empty()) return true;
    if (!parse_time_format(out, value, attribute_time_format)) parse_time(out, value);
    return true;
}

bool xml_node_t::parse_memory(const char* data, int length) {
    // Clearing comes before reading, so data must not point into this node's own text, attributes
    // or children; copy such text first. It also means that every failure below leaves the node
    // empty.
    clear();
    if (data == nullptr || length <= 0) return false;
    init_libxml();
    // No recovery and no entity substitution beyond the predefined ones; no
    // network access for external subsets; errors are not printed.
    xmlDocPtr doc = xmlReadMemory(data, length, nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root != nullptr) copy_element(root, *this);
    // copy_element has copied every string, so nothing in the tree refers to the document any
    // more.
    xmlFreeDoc(doc);
    return root != nullptr;
}

bool xml_node_t::parse_string(const std::string& data) {
    // libxml2 takes the length as an int. Without this check, on a 64-bit build a size of
    // 4294967396 would be cut to 100, and only the first 100 bytes would be parsed.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        clear();
        return false;
    }
    return parse_memory(data.data(), static_cast<int>(data.size()));
}

bool xml_node_t::parse_buffer(const vector_buffer& data) {
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        clear();
        return false;
    }
    return parse_memory(data.data(), static_cast<int>(data.size()));
}

bool xml_node_t::load_file(const std::wstring& path) {
    if (!is_regular_file(path)) return false;
    // An empty file reaches parse_memory with length 0, which clears the node and returns false.
    std::vector<char> data;
    read_file(path, data);
    if (data.size() > static_cast<std::size_t>(INT_MAX)) {
        clear();
        return false;
    }
    return parse_memory(data.data(), static_cast<int>(data.size()));
}

void xml_node_t::to_string(std::string& out, bool indent) const {
    // Only the root's name is checked here; the names of its descendants go to the writer as they
    // are.
    if (name.empty()) crash();
    init_libxml();
    out.clear();
    // The callback appends straight to out, which must therefore outlive the writer. Text may
    // still sit in libxml2's buffer until the writer is freed, so out is complete only after that.
    xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(append_to_string, nullptr, &out, nullptr);
    xmlTextWriterPtr writer = xmlNewTextWriter(buffer);
    if (writer == nullptr) crash();
    xmlTextWriterSetIndent(writer, indent ? 1 : 0);
    xmlTextWriterSetIndentString(writer, BAD_CAST "  ");
    xmlTextWriterStartDocument(writer, "1.0", "UTF-8", "yes");
    // The root's own text is not written.
    write_element(writer, *this, std::string(), indent);
    xmlTextWriterEndDocument(writer);
    // Frees the output buffer too, flushing it into the string.
    xmlFreeTextWriter(writer);
}

void xml_node_t::to_buffer(vector_buffer& out) const {
    std::string text;
    to_string(text, false);
    // The old storage is released first and the new capacity is rounded up to whole pages: 5000
    // bytes of XML give a size of 5000 and a capacity of 8192.
    buffer_assign_string(out, text);
}

// The document is built in memory before the file is written, so an unnamed root stops the program
// with the old file still in place.
bool xml_node_t::save_file(const std::wstring& path) const {
    std::string text;
    to_string(text, true);
    return write_file(path, false, text);
}

bool xml_get_int(const xml_node_t& node, const std::wstring& attr, int& out) {
    return read_number(node, attr, out);
}
// Zero is written as "0", which is not empty, so unlike an empty string it replaces an earlier
// value.
void xml_set_int(xml_node_t& node, const std::wstring& attr, int value) {
    node.set_attribute(attr, Core_Common::to_wstring(value));
}
// A leading minus sign is refused, and so is a number above the type's maximum, such as 4294967296
// for a 32-bit unsigned int.
bool xml_get_uint(const xml_node_t& node, const std::wstring& attr, unsigned int& out) {
    return read_number(node, attr, out);
}
void xml_set_uint(xml_node_t& node, const std::wstring& attr, unsigned int value) {
    node.set_attribute(attr, Core_Common::to_wstring(value));
}
bool xml_get_uint64(const xml_node_t& node, const std::wstring& attr, std::uint64_t& out) {
    return read_number(node, attr, out);
}
void xml_set_uint64(xml_node_t& node, const std::wstring& attr, std::uint64_t value) {
    // Depending on the platform, std::uint64_t is unsigned long or unsigned long long; the cast
    // gives to_wstring the same type everywhere.
    node.set_attribute(attr, Core_Common::to_wstring(static_cast<unsigned long long>(value)));
}
// The target is narrower than int, so this goes through read_number's range check.
bool xml_get_attribute_u16(const xml_node_t& node, const std::wstring& attr, std::uint16_t& out) {
    return read_number(node, attr, out);
}
void xml_set_attribute_u16(xml_node_t& node, const std::wstring& attr, std::uint16_t value) {
    node.set_attribute(attr, Core_Common::to_wstring(value));
}
void xml_set_attribute_i64(xml_node_t& node, const std::wstring& attr, std::int64_t value) {
    node.set_attribute(attr, Core_Common::to_wstring(static_cast<long long>(value)));
}
void xml_set_attribute_u64(xml_node_t& node, const std::wstring& attr, std::uint64_t value) {
    xml_set_uint64(node, attr, value);
}

}  // namespace Core_Common
