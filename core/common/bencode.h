#pragma once
// Bencode (.torrent files, tracker replies, extension messages) read into a
// flat tree of leaves addressed by "-"-joined key paths ("info-name",
// "announce-list-0-1"), and the four writers.
//
// Reading is lenient where real-world encoders are sloppy (a container cut
// off by the end of the input ends there; integers take "-" anywhere and
// wrap), and strict where hostile input could hurt: string lengths that
// overflow 64 bits or run past the end fail, nesting deeper than
// `bencode_max_depth` fails, and the key paths stored for one input are
// bounded by a multiple of its length.
//
// A key may itself hold "-", so two routes can give one path text. Paths
// under "info-" are taken only from inside the outermost "info" value (the
// last one, when there are several): what is read as the info dictionary is
// always what the info hash covers.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Core_Common {

constexpr std::size_t bencode_max_depth = 512;

class bencode_tree_t {
public:
    bencode_tree_t() = default;

    // Reads one value from the start of `data`; bytes after it are ignored.
    // The maps are not cleared first: a tree serves one input. On failure
    // what was stored before the fault stays.
    bool parse(const char* data, std::size_t length);

    bool get_string(const std::string& path, std::string& out) const;
    bool get_int64(const std::string& path, std::int64_t& out) const;
    bool get_uint64(const std::string& path, std::uint64_t& out) const;
    bool get_int(const std::string& path, int& out) const;  // the low 32 bits
    // The UTF-8 variant wins whenever present, whatever its conversion gives;
    // otherwise the plain entry is converted with `code_page`.
    bool get_text_w(const std::string& utf8_path, const std::string& plain_path, std::wstring& out,
                    int code_page) const;

    // Span of the top-level "info" value in the input (0 until one is read).
    std::size_t info_start() const { return info_start_; }
    std::size_t info_length() const { return info_length_; }
    // Offset just past the value `parse` read (where trailing data begins).
    std::size_t end_offset() const { return position_; }

    const std::map<std::string, std::string>& strings() const { return strings_; }
    const std::map<std::string, std::int64_t>& integers() const { return integers_; }

private:
    bool read_value(std::size_t depth);
    bool read_dictionary(std::size_t depth);
    bool read_list(std::size_t depth);
    bool read_integer(std::int64_t& value);
    bool read_string(std::string& value);
    bool store_path_bytes();
    void push_path(const std::string& part);
    void pop_path();
    void record_info(std::size_t start);

    std::size_t info_start_ = 0;
    std::size_t info_length_ = 0;
    std::map<std::string, std::string> strings_;
    std::map<std::string, std::int64_t> integers_;

    const char* input_ = nullptr;
    std::size_t length_ = 0;
    std::size_t position_ = 0;
    // The full path of the innermost container being read, and where each
    // enclosing container's path ends in it.
    std::string path_;
    std::vector<std::size_t> path_marks_;
    bool inside_info_ = false;  // reading the outermost dictionary's "info" value
    std::size_t path_bytes_stored_ = 0;
    std::size_t path_bytes_budget_ = 0;
};

std::string bencode_string(const std::string& bytes);
std::string bencode_int(std::int64_t n);
// Members are already encoded and copied unchanged.
std::string bencode_list(const std::vector<std::string>& encoded);
// Keys in ascending raw byte order (unsigned bytes, a prefix first).
std::string bencode_dict(const std::map<std::string, std::string>& encoded);

}  // namespace Core_Common
