#include "core/common/bencode.h"

#include "core/common/byte_values.h"
#include "core/common/digest.h"
#include "core/common/string_utils.h"

#include <limits>

namespace Core_Common {
namespace {

// Stored key paths may add up to this many bytes per input byte (plus a
// fixed allowance): real torrents stay far below it, while input built to
// repeat one long path across many tiny leaves is refused.
constexpr std::size_t path_bytes_per_input_byte = 64;
constexpr std::size_t path_bytes_allowance = 1 << 20;

// Entries the reader itself writes for the info dictionary. Input leaves at
// these paths are not stored: data must not be able to pose as the info hash.
bool is_reserved_path(const std::string& path) {
    return path == "__InfoHash__" || path == "__InfoHashHex__" || path == "__MetaData__";
}

// Paths below the info dictionary. A key may hold the "-" that joins path
// elements, so a top-level key "info-name" reads as the info dictionary's
// name: such leaves are taken only from inside the info value, whose bytes
// the info hash covers.
constexpr char info_prefix[] = "info-";
constexpr std::size_t info_prefix_length = sizeof(info_prefix) - 1;

bool is_info_path(const std::string& path) { return path.compare(0, info_prefix_length, info_prefix) == 0; }

template <class Map>
void erase_info_paths(Map& map) {
    map.erase(map.lower_bound(info_prefix), map.lower_bound("info."));  // '.' follows '-'
}

}  // namespace

bool bencode_tree_t::parse(const char* data, std::size_t length) {
    input_ = data;
    length_ = data ? length : 0;
    position_ = 0;
    path_.clear();
    path_marks_.clear();
    path_bytes_stored_ = 0;
    inside_info_ = false;
    path_bytes_budget_ = length_ > (std::numeric_limits<std::size_t>::max() - path_bytes_allowance) /
                                       path_bytes_per_input_byte
                             ? std::numeric_limits<std::size_t>::max()
                             : length_ * path_bytes_per_input_byte + path_bytes_allowance;
    const bool ok = read_value(0);
    input_ = nullptr;
    path_.clear();
    path_.shrink_to_fit();
    path_marks_.clear();
    return ok;
}

bool bencode_tree_t::read_value(std::size_t depth) {
    if (position_ >= length_) return false;
    switch (input_[position_]) {
    case 'd':
        return depth < bencode_max_depth && read_dictionary(depth + 1);
    case 'l':
        return depth < bencode_max_depth && read_list(depth + 1);
    case 'i': {
        ++position_;
        std::int64_t value;
        if (!read_integer(value)) return false;
        ++position_;  // the "e"
        if (inside_info_ || !is_info_path(path_)) integers_[path_] = value;
        return store_path_bytes();
    }
    default: {
        std::string value;
        if (!read_string(value)) return false;
        if (!is_reserved_path(path_) && (inside_info_ || !is_info_path(path_))) strings_[path_] = std::move(value);
        return store_path_bytes();
    }
    }
}

bool bencode_tree_t::read_dictionary(std::size_t depth) {
    const bool outermost = path_marks_.empty();
    ++position_;
    while (position_ < length_ && input_[position_] != 'e') {
        std::string key;
        if (!read_string(key)) return false;
        // Only the outermost dictionary's "info" is the torrent's info
        // dictionary; an "info" key deeper down is ordinary data.
        const bool info = outermost && key == "info";
        const std::size_t value_start = position_;
        if (info) {
            // Only the info value that the hash will cover has leaves here.
            erase_info_paths(strings_);
            erase_info_paths(integers_);
            inside_info_ = true;
        }
        push_path(key);
        const bool read = read_value(depth);
        if (info) inside_info_ = false;
        if (!read) return false;
        if (info) record_info(value_start);
        pop_path();
    }
    if (position_ < length_) ++position_;
    return true;
}

bool bencode_tree_t::read_list(std::size_t depth) {
    ++position_;
    std::uint64_t index = 0;
    while (position_ < length_ && input_[position_] != 'e') {
        push_path(std::to_string(index));
        if (!read_value(depth)) return false;
        pop_path();
        ++index;
    }
    if (position_ < length_) ++position_;
    return true;
}

bool bencode_tree_t::read_integer(std::int64_t& value) {
    std::uint64_t magnitude = 0;  // unsigned: overflow wraps without undefined behaviour
    bool negative = false;
    for (;; ++position_) {
        if (position_ >= length_) return false;
        const char c = input_[position_];
        if (c == 'e') break;
        if (c == '-') {
            negative = true;
        } else if (c >= '0' && c <= '9') {
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        } else {
            return false;
        }
    }
    value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

bool bencode_tree_t::read_string(std::string& value) {
    std::uint64_t length = 0;
    std::size_t pos = position_;
    for (; pos < length_ && input_[pos] >= '0' && input_[pos] <= '9'; ++pos) {
        const auto digit = static_cast<std::uint64_t>(input_[pos] - '0');
        if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        length = length * 10 + digit;
    }
    if (pos >= length_ || input_[pos] != ':') return false;
    // The bytes from the ":" (included) to the end must outnumber the length.
    if (length_ - pos <= length) return false;
    value.assign(input_ + pos + 1, static_cast<std::size_t>(length));
    position_ = pos + 1 + static_cast<std::size_t>(length);
    return true;
}

bool bencode_tree_t::store_path_bytes() {
    path_bytes_stored_ += path_.size();
    return path_bytes_stored_ <= path_bytes_budget_;
}

void bencode_tree_t::push_path(const std::string& part) {
    path_marks_.push_back(path_.size());
    if (path_marks_.size() > 1) path_ += '-';
    path_ += part;
}

void bencode_tree_t::pop_path() {
    path_.resize(path_marks_.back());
    path_marks_.pop_back();
}

void bencode_tree_t::record_info(std::size_t start) {
    // Start, length and the reserved entries change together, so a later
    // "info" whose value fails leaves the earlier one intact.
    info_start_ = start;
    info_length_ = position_ - info_start_;
    sha1_hash_t hash;
    sha1_digest(input_ + info_start_, info_length_, hash.data(), false);
    strings_["__InfoHash__"] = hash.to_bytes();
    strings_["__InfoHashHex__"] = hash.to_hex(false);
    strings_["__MetaData__"].assign(input_ + info_start_, info_length_);
}

bool bencode_tree_t::get_string(const std::string& path, std::string& out) const {
    const auto it = strings_.find(path);
    if (it == strings_.end()) return false;
    out = it->second;
    return true;
}

bool bencode_tree_t::get_int64(const std::string& path, std::int64_t& out) const {
    const auto it = integers_.find(path);
    if (it == integers_.end()) return false;
    out = it->second;
    return true;
}

bool bencode_tree_t::get_uint64(const std::string& path, std::uint64_t& out) const {
    std::int64_t value;
    if (!get_int64(path, value)) return false;
    out = static_cast<std::uint64_t>(value);
    return true;
}

bool bencode_tree_t::get_int(const std::string& path, int& out) const {
    std::int64_t value;
    if (!get_int64(path, value)) return false;
    out = static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
    return true;
}

bool bencode_tree_t::get_text_w(const std::string& utf8_path, const std::string& plain_path,
                                std::wstring& out, int code_page) const {
    std::string bytes;
    if (get_string(utf8_path, bytes)) {
        out = utf8_to_wide(bytes);
        return true;
    }
    if (get_string(plain_path, bytes)) {
        out = multibyte_to_wide(bytes, static_cast<unsigned>(code_page));
        return true;
    }
    return false;
}

std::string bencode_string(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }

std::string bencode_int(std::int64_t n) { return "i" + std::to_string(n) + "e"; }

std::string bencode_list(const std::vector<std::string>& encoded) {
    std::string out = "l";
    for (const std::string& member : encoded) out += member;
    return out + "e";
}

std::string bencode_dict(const std::map<std::string, std::string>& encoded) {
    // std::string compares through char_traits<char>, which orders as unsigned bytes.
    std::string out = "d";
    for (const auto& [key, value] : encoded) out += bencode_string(key) + value;
    return out + "e";
}

}  // namespace Core_Common
