#pragma once
// The core's one XML representation: every settings, detail and task-list
// file and every XML message body is read into and written from a tree of
// these nodes. libxml2 parses and serialises; the node is a plain owned tree
// with typed accessors over the stored UTF-8.
//
// A tree belongs to one thread at a time; the node pool is thread-safe.
#include "core/common/pool_allocate_fast.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Core_Common {

struct vector_buffer;

// What a text or attribute value is written as: characters XML 1.0 does
// not allow (control characters, U+FFFE, ...) and bytes that are not UTF-8
// would make the written document unreadable, and with it every other value
// in the file; they become "_", which is also what reading them back
// through the text accessors gives.
std::string xml_safe(const std::string& utf8);

// Blocks of 256 KiB: a detail file of 100,000 files is a tree of as many
// nodes, and page-sized blocks made thousands of maps, each unmapped with a
// flush of every core's address cache when the tree went.
class xml_node_t : public pool_allocate_fast<xml_node_t, 32, 262144> {
public:
    std::wstring name;
    // The character content in UTF-8. An element that has element children
    // carries no text when parsed (mixed content is dropped).
    std::string utf8_text;
    // (name, value) in UTF-8, in document or insertion order; the setters
    // never create a second attribute of the same name.
    std::vector<std::pair<std::string, std::string>> attributes;
    // Owned by this node.
    std::vector<xml_node_t*> children;

    xml_node_t() = default;
    ~xml_node_t();
    xml_node_t(const xml_node_t&) = delete;
    xml_node_t& operator=(const xml_node_t&) = delete;

    // Deletes every child and empties name, text and attributes.
    void clear();
    xml_node_t* add_child(const std::wstring& child_name);
    // First direct child of that name (exact, case-sensitive), or null.
    xml_node_t* find_child(const std::wstring& child_name);
    const xml_node_t* find_child_const(const std::wstring& child_name) const;
    // "/"-separated child names from this node; empty segments are skipped;
    // null when a step is missing or the path names no step at all.
    xml_node_t* find_path(const std::wstring& path);

    void set_text(const std::wstring& value);
    void set_text_wchars(const wchar_t* value);
    void set_text_ansi(const std::string& value);
    // `url` in wire form; stored in its readable display form.
    void set_text_url(const std::string& url);
    void get_text(std::wstring& out) const;
    std::wstring text() const;
    void get_text_ansi(std::string& out) const;
    // The wire form of the stored address.
    void get_text_url(std::string& out) const;
    // "true"/"false" in any case, else whether the leading number is non-zero.
    void get_text_bool(bool& out) const;

    // An empty value sets nothing: an existing attribute keeps its value.
    void set_attribute(const std::wstring& attr, const std::wstring& value);
    void set_attribute_ansi(const std::wstring& attr, const std::string& value);
    void set_attribute_wchars(const std::wstring& attr, const wchar_t* value);
    void set_attribute_bool(const std::wstring& attr, bool value);
    void set_attribute_url(const std::wstring& attr, const std::string& url);
    void set_attribute_time(const std::wstring& attr, const boost::posix_time::ptime& value);
    // Getters answer false for an absent attribute.
    bool get_attribute(const std::wstring& attr, std::wstring& out) const;
    bool get_attribute_ansi(const std::wstring& attr, std::string& out) const;
    bool get_attribute_url(const std::wstring& attr, std::string& out) const;
    // Only "true"/"false" (any case) answer true; out is untouched otherwise.
    bool get_attribute_bool(const std::wstring& attr, bool& out) const;
    // Network-order IPv4 address, 0 when the text is not one.
    bool get_attribute_ip(const std::wstring& attr, std::uint32_t& out) const;
    // An empty value is a valid not-a-date-time.
    bool get_attribute_time(const std::wstring& attr, boost::posix_time::ptime& out) const;

    // Replaces this node with the document's root element; false (and the
    // node empty) for anything that is not a well-formed document.
    bool parse_memory(const char* data, int length);
    bool parse_string(const std::string& data);
    bool parse_buffer(const vector_buffer& data);
    // False without touching the node when the path is not a regular file.
    bool load_file(const std::wstring& path);

    // UTF-8 with an XML declaration (standalone="yes"); the root's own text
    // is not written. An unnamed root is a fatal error.
    void to_string(std::string& out, bool indent) const;
    void to_buffer(vector_buffer& out) const;
    // Indented; replaces the file whole or leaves the old one untouched.
    bool save_file(const std::wstring& path) const;

private:
    const std::string* find_attribute(const std::wstring& attr) const;
    void set_attribute_utf8(const std::wstring& attr, std::string utf8);
};

bool xml_get_int(const xml_node_t& node, const std::wstring& attr, int& out);
void xml_set_int(xml_node_t& node, const std::wstring& attr, int value);
bool xml_get_uint(const xml_node_t& node, const std::wstring& attr, unsigned int& out);
void xml_set_uint(xml_node_t& node, const std::wstring& attr, unsigned int value);
bool xml_get_uint64(const xml_node_t& node, const std::wstring& attr, std::uint64_t& out);
void xml_set_uint64(xml_node_t& node, const std::wstring& attr, std::uint64_t value);
bool xml_get_attribute_u16(const xml_node_t& node, const std::wstring& attr, std::uint16_t& out);
void xml_set_attribute_u16(xml_node_t& node, const std::wstring& attr, std::uint16_t value);
void xml_set_attribute_i64(xml_node_t& node, const std::wstring& attr, std::int64_t value);
void xml_set_attribute_u64(xml_node_t& node, const std::wstring& attr, std::uint64_t value);

}  // namespace Core_Common
