#include "core/bittorrent/storage/storage.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/fatal_error.h"
#include "core/common/file_system.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"

#include <algorithm>
#include <utility>
#include <charconv>
#include <cstring>
#include <limits>
#include <set>

namespace Core_BitTorrent {

namespace {

using Core_Common::to_path;

// Room a name component leaves for what is appended to it on disk: the
// unfinished suffix after a file name, the piece-part suffix after the
// torrent's name.
constexpr std::size_t file_name_room = Core_Common::max_file_name_bytes - 4;     // ".qm!"
constexpr std::size_t torrent_name_room = Core_Common::max_file_name_bytes - 15;  // ".piece_part.qm!"
constexpr std::size_t folder_name_room = Core_Common::max_file_name_bytes;
// Executable names with a longer stem are checked for a hidden extension.
constexpr std::size_t spoof_stem_limit = 40;

std::string key(const std::string& prefix, std::size_t i, const std::string& rest) {
    return prefix + std::to_string(i) + rest;
}

// The hash in `bytes`; all zero when they are not one.
template <std::size_t N>
std::array<std::uint8_t, N> hash_from(const std::string& bytes) {
    std::array<std::uint8_t, N> out{};
    if (bytes.size() == N) std::memcpy(out.data(), bytes.data(), N);
    return out;
}

template <std::size_t N>
bool is_zero(const std::array<std::uint8_t, N>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

template <std::size_t N>
std::wstring hex_of(const std::array<std::uint8_t, N>& bytes) {
    std::string text;
    Core_Common::hex_encode(text, std::string(reinterpret_cast<const char*>(bytes.data()), N), false);
    return Core_Common::utf8_to_wide(text);
}

// A name that would stand for the folder itself or its parent.
bool is_unusable_name(const std::wstring& name) { return name.empty() || name == L"." || name == L".."; }

// Joins path components below the data folder. Empty, "." and ".."
// components are dropped, so the path can neither climb out of the folder
// nor start at the root; an empty last component keeps the path's meaning
// of a folder. Empty when no component is left.
std::wstring join_components(const std::vector<std::wstring>& components) {
    std::wstring path;
    for (const std::wstring& c : components) {
        if (is_unusable_name(c)) continue;
        if (!path.empty()) path += L'/';
        path += c;
    }
    if (!path.empty() && !components.empty() && components.back().empty()) path += L'/';
    return path;
}

// A path read back from a detail file, held to the same rules as a
// torrent's: separators of either kind split it and no component may leave
// the data folder.
std::wstring safe_relative_path(const std::wstring& text) {
    std::vector<std::wstring> components(1);
    for (wchar_t c : text) {
        if (Core_Common::is_path_separator(c)) {
            components.emplace_back();
        } else {
            components.back() += c;
        }
    }
    return join_components(components);
}

// Stands in for a file whose path has no usable component.
std::wstring generated_file_name(std::size_t index) { return L"File" + std::to_wstring(index + 1) + L".data"; }

// One file of the torrent's list as the walk reads it.
struct torrent_file_t {
    std::wstring path;      // the path below the data folder (may be empty)
    std::int64_t length = 0;
    std::string file_hash;
    std::string ed2k_hash;
    bool padding = false;  // "attr" holds "p": the bytes only pad the file before
};

// Reads the files of a multi-file torrent up to the first without a
// length, with the name rules applied to every component. False for a list
// beyond the storage's limits.
bool read_torrent_files(const Core_Common::bencode_tree_t& torrent, unsigned code_page,
                        std::vector<torrent_file_t>& out) {
    out.clear();
    for (std::size_t i = 0;; ++i) {
        const std::string prefix = key("info-files-", i, "");
        std::vector<std::wstring> components;
        for (std::size_t j = 0;; ++j) {
            if (j > Storage::max_path_elements) return false;
            std::wstring component;
            if (!torrent.get_text_w(key(prefix + "-path.utf-8-", j, ""), key(prefix + "-path-", j, ""), component,
                                    static_cast<int>(code_page))) {
                break;
            }
            components.push_back(std::move(component));
        }
        torrent_file_t file;
        if (!torrent.get_int64(prefix + "-length", file.length)) return true;
        if (i == Storage::max_file_count) return false;
        for (std::size_t j = 0; j < components.size(); ++j) {
            const bool last = j + 1 == components.size();
            components[j] = torrent_file_name(components[j], last ? file_name_room : folder_name_room);
        }
        file.path = join_components(components);
        torrent.get_string(prefix + "-filehash", file.file_hash);
        torrent.get_string(prefix + "-ed2k", file.ed2k_hash);
        std::string attr;
        torrent.get_string(prefix + "-attr", attr);
        file.padding = is_padding_attribute(attr);
        out.push_back(std::move(file));
    }
}

// The torrent's name after the name rules; false when it has none.
bool read_torrent_name(const Core_Common::bencode_tree_t& torrent, unsigned code_page, std::wstring& out) {
    std::wstring text;
    if (!torrent.get_text_w("info-name.utf-8", "info-name", text, static_cast<int>(code_page))) return false;
    out = torrent_file_name(std::move(text), torrent_name_room);
    Core_Common::trim(out, save_name_blanks);
    return true;
}

bool parse_int64(const std::string& text, std::int64_t& out) {
    const char* end = text.data() + text.size();
    return std::from_chars(text.data(), end, out).ptr == end && !text.empty();
}

}  // namespace

std::wstring torrent_file_name(std::wstring name, std::size_t max_bytes) {
    Core_Common::make_safe_file_name(name);
    // The system takes no NUL in a name; it would cut the path short.
    std::replace(name.begin(), name.end(), L'\0', L'_');

    // "clip.avi<40 blanks>.exe" shows as a video in a narrow column: keep
    // only what precedes the first dot of such a stem.
    const Core_Common::path_t as_path = to_path(name);
    if (Core_Common::get_file_type(as_path) == Core_Common::file_type_executable) {
        std::wstring stem = Core_Common::path_stem(as_path);
        const bool odd = std::any_of(stem.begin(), stem.end(), [](wchar_t c) { return c <= 32 || c >= 127; });
        if (stem.size() > spoof_stem_limit && odd) {
            const std::size_t dot = stem.find(L'.');
            if (dot != std::wstring::npos) name = stem.substr(0, dot) + Core_Common::path_extension(as_path);
        }
    }
    name = Core_Common::path_native_string(to_path(name));
    return Core_Common::shorten_file_name(name, max_bytes);
}

Storage::Storage(StorageCallback* task) : task_(task) {}

Storage::~Storage() = default;

void Storage::clear() {
    sources_.clear();
    files_.clear();
    video_files_known_ = false;
    forget_placement();
}

bool Storage::placed_as(const std::wstring& path, bool generated_names) const {
    // An entry's relative path changed since (it is public) is placed, and
    // checked to stay below the data folder, again.
    return placed_ && placed_->save_path == path && placed_->generated_names == generated_names &&
           placed_->single_file == single_file_ && placed_->count == files_.size() &&
           std::all_of(files_.begin(), files_.end(), [](const auto& entry) { return entry->location_current(); });
}

void Storage::forget_placement() {
    placed_.reset();
    placed_paths_.reset();
    survey_ahead_.reset();
}

const std::vector<std::uint32_t>& Storage::video_files() const {
    if (!video_files_known_) {
        video_files_.clear();
        for (const auto& entry : files_) {
            if (Core_Common::get_file_type(to_path(entry->full_path())) == Core_Common::file_type_video)
                video_files_.push_back(static_cast<std::uint32_t>(entry->index()));
        }
        video_files_known_ = true;
    }
    return video_files_;
}

CFileEntry* Storage::add_entry(const std::wstring& relative_path, std::uint64_t offset, std::uint64_t size) {
    auto entry = std::make_unique<CFileEntry>();
    entry->place(static_cast<std::int32_t>(files_.size()),
                 relative_path.empty() ? generated_file_name(files_.size()) : relative_path, offset, size);
    entry->set_files_encrypted(files_encrypted_);
    sources_.push_back(std::make_unique<P2spClientList>(entry.get()));
    files_.push_back(std::move(entry));
    video_files_known_ = false;
    forget_placement();
    return files_.back().get();
}

bool Storage::load_from_torrent(const Core_Common::bencode_tree_t& torrent, unsigned code_page) {
    clear();
    std::wstring torrent_name;
    if (!read_torrent_name(torrent, Core_Common::code_page_ansi, torrent_name)) return false;
    // The name becomes a folder or file beside others in the save folder.
    if (is_unusable_name(torrent_name)) return false;
    name_ = torrent_name;
    if (code_page != Core_Common::code_page_ansi && read_torrent_name(torrent, code_page, torrent_name) &&
        !is_unusable_name(torrent_name)) {
        name_ = torrent_name;
    }

    std::int64_t length = 0;
    if (torrent.get_int64("info-length", length)) {
        if (length < 0) return false;
        single_file_ = true;
        CFileEntry* entry = add_entry(name_, 0, static_cast<std::uint64_t>(length));
        std::string bytes;
        torrent.get_string("info-filehash", bytes);
        entry->set_file_hash(hash_from<20>(bytes));
        bytes.clear();
        torrent.get_string("info-ed2k", bytes);
        entry->set_ed2k_hash(hash_from<16>(bytes));
    } else {
        single_file_ = false;
        std::vector<torrent_file_t> list;
        if (!read_torrent_files(torrent, code_page, list)) return false;
        std::uint64_t offset = 0;
        for (const torrent_file_t& file : list) {
            const auto size = static_cast<std::uint64_t>(file.length);
            if (file.length < 0 || offset > std::numeric_limits<std::uint64_t>::max() - size) {
                clear();
                return false;
            }
            if (file.padding && !files_.empty()) {
                files_.back()->add_padding(size);
            } else {
                CFileEntry* entry = add_entry(file.path, offset, size);
                entry->set_file_hash(hash_from<20>(file.file_hash));
                entry->set_ed2k_hash(hash_from<16>(file.ed2k_hash));
            }
            offset += size;
        }
        // Nothing to store: every later step expects at least one file.
        if (files_.empty()) return false;
        make_paths_unique();
    }
    if (task_) task_->on_file_info_changed();
    return true;
}

void Storage::take_entries_of(Storage& built) {
    clear();
    name_ = std::move(built.name_);
    single_file_ = built.single_file_;
    files_ = std::move(built.files_);
    sources_ = std::move(built.sources_);
    // Placed by the other layout as this one would place them without a
    // task's generated names: the same save path given here keeps them
    // (set_save_path decides).
    placed_ = std::move(built.placed_);
    placed_paths_ = std::move(built.placed_paths_);
    survey_ahead_ = std::move(built.survey_ahead_);
    built.clear();
    for (const auto& entry : files_) entry->set_files_encrypted(files_encrypted_);
    if (task_) task_->on_file_info_changed();
}

void Storage::make_paths_unique() {
    forget_placement();
    std::set<std::wstring> file_paths, folder_paths;
    for (const auto& entry : files_) {
        std::vector<std::wstring> parts;
        Core_Common::split(entry->relative_path(), L"/", parts);
        parts.erase(std::remove(parts.begin(), parts.end(), std::wstring()), parts.end());
        const bool folder_entry = Core_Common::path_has_trailing_separator(to_path(entry->relative_path()));
        std::wstring path;
        for (std::size_t j = 0; j < parts.size(); ++j) {
            const bool leaf = j + 1 == parts.size() && !folder_entry;
            const std::wstring prefix = path.empty() ? path : path + L'/';
            // A folder may hold many files but never share its name with a
            // file; a file's name is its own, and so is its unfinished name
            // (final name + ".qm!"): a torrent path equal to another file's
            // unfinished name would otherwise be taken for that file's
            // partial data, adopted and deleted. A top-level name of the
            // form the detail file gives padding would come back as padding.
            const auto taken = [&](const std::wstring& p) {
                if (file_paths.count(p) != 0) return true;
                if (!leaf) return false;
                const std::wstring unfinished = p + CFileEntry::unfinished_suffix;
                return folder_paths.count(p) != 0 || file_paths.count(unfinished) != 0 ||
                       folder_paths.count(unfinished) != 0 || (prefix.empty() && is_padding_entry_name(p));
            };
            std::wstring part = parts[j];
            for (std::size_t n = entry->index() + 1; taken(prefix + part); ++n) {
                const Core_Common::path_t as_path = to_path(parts[j]);
                const std::wstring ext = leaf ? Core_Common::path_extension(as_path) : std::wstring();
                const std::wstring stem = leaf ? Core_Common::path_stem(as_path) : parts[j];
                const std::wstring tail = L"_" + std::to_wstring(n) + ext;
                const std::size_t room = leaf ? file_name_room : folder_name_room;
                const std::size_t tail_bytes = Core_Common::wide_to_utf8(tail).size();
                part = Core_Common::shorten_file_name(stem, room > tail_bytes ? room - tail_bytes : 0) + tail;
            }
            path = prefix + part;
            if (!leaf) folder_paths.insert(path);
        }
        if (path.empty()) continue;
        if (folder_entry) {
            entry->set_relative_path(path + L'/');
        } else {
            file_paths.insert(path);
            file_paths.insert(path + CFileEntry::unfinished_suffix);
            entry->set_relative_path(path);
        }
    }
}

std::wstring Storage::data_folder() const {
    if (single_file_) return Core_Common::path_parent_string(to_path(save_path_));
    return save_path_;
}

void Storage::set_save_path(const std::wstring& path) {
    save_path_ = path;
    suffixes_decided_ = false;
    video_files_known_ = false;
    const bool encrypted = task_ && task_->file_encrypted_flag() && *task_->file_encrypted_flag();
    const bool generated_names = encrypted || (task_ && task_->simple_file_name());
    // Set where the names are: the flag's transfers and names go together.
    if (encrypted != files_encrypted_) set_files_encrypted(encrypted);
    if (placed_as(path, generated_names)) return;
    forget_placement();
    placed_ = placement_t{path, generated_names, single_file_, files_.size()};
    entries_placed_ += files_.size();
    if (generated_names) {
        name_ = L"Files";
        for (std::size_t k = 0; k < files_.size(); ++k) files_[k]->set_relative_path(generated_file_name(k));
    } else if (single_file_ && !files_.empty()) {
        files_[0]->set_relative_path(Core_Common::path_file_name(to_path(path)));
    }
    // The data folder is the save path or its parent: with a plain last
    // element both lie in the folder the save path was made from. A path
    // such as "folder/.." or "" names no place for the files at all.
    std::vector<std::wstring> elements;
    Core_Common::path_elements(to_path(path), elements);
    if (elements.empty() || !Core_Common::is_plain_path_element(elements.back())) {
        for (const auto& entry : files_) entry->forget_location();
        return;
    }
    const Core_Common::path_t folder = to_path(Core_Common::path_native_string(to_path(data_folder())));
    const std::wstring save_folder = Core_Common::path_native_string(Core_Common::path_parent(to_path(path)));
    auto paths = std::make_shared<std::vector<std::wstring>>();
    paths->reserve(files_.size());
    for (std::size_t k = 0; k < files_.size(); ++k) {
        CFileEntry& entry = *files_[k];
        if (!Core_Common::path_stays_below(entry.relative_path())) entry.set_relative_path(generated_file_name(k));
        const Core_Common::path_t full_path = Core_Common::path_join(folder, to_path(entry.relative_path()));
        entry.set_location(save_folder, Core_Common::path_native_string(full_path));
        paths->push_back(entry.full_path());
    }
    placed_paths_ = std::move(paths);
}

std::uint64_t Storage::total_length() const {
    if (files_.empty()) return 0;
    return files_.back()->offset() + files_.back()->size();
}

template <class Visit>
void Storage::for_each_piece(std::uint64_t offset, std::uint64_t length, Visit visit) const {
    if (length == 0) return;
    const std::uint64_t end = offset + length;
    std::uint64_t remaining = length;
    // The entries tile the stream in order, so the first one the range
    // touches is found by halving: every pick of a slice asks about its
    // range, and a torrent may have thousands of files.
    const auto first = std::partition_point(files_.begin(), files_.end(), [offset](const auto& entry) {
        return entry->offset() + entry->span() <= offset;
    });
    for (auto it = first; it != files_.end(); ++it) {
        entries_visited_.fetch_add(1, std::memory_order_relaxed);
        const auto& entry = *it;
        const std::uint64_t entry_end = entry->offset() + entry->span();
        if (entry->span() == 0 || entry_end <= offset) continue;
        if (entry->offset() >= end) break;
        const std::uint64_t start = offset > entry->offset() ? offset - entry->offset() : 0;
        const std::uint64_t piece = entry_end >= end ? remaining : entry->span() - start;
        visit(*entry, file_span_t{entry->index(), start, piece});
        remaining -= piece;
    }
}

std::vector<file_span_t> Storage::map_range(std::uint64_t offset, std::uint64_t length) const {
    std::vector<file_span_t> spans;
    std::uint64_t covered = 0;
    for_each_piece(offset, length, [&](const CFileEntry&, const file_span_t& span) {
        spans.push_back(span);
        covered += span.length;
    });
    if (covered == length) return spans;

    // The entries tile the stream, so this is a caller's error: record the
    // layout the request met and end the operation.
    const std::uint64_t end = offset + length;
    const Core_Common::sha1_hash_t hash = task_ ? task_->info_hash() : Core_Common::sha1_hash_t{};
    std::wstring text = L"hash=" + Core_Common::utf8_to_wide(hash.to_hex(false)) +
                        L",size=" + std::to_wstring(total_length()) + L",ask[" + std::to_wstring(offset) + L"," +
                        std::to_wstring(length) + L"]";
    for (const auto& entry : files_) {
        const std::wstring numbers = std::to_wstring(entry->offset()) + L"," + std::to_wstring(entry->size()) +
                                     L"," + std::to_wstring(entry->span()) + L"]";
        if (entry->span() == 0 || entry->offset() + entry->span() <= offset) {
            text += L"skip[" + numbers;
        } else if (entry->offset() >= end) {
            text += L"break[" + numbers;
        } else {
            const std::uint64_t start = offset > entry->offset() ? offset - entry->offset() : 0;
            const std::uint64_t piece = std::min(entry->span() - start, end - entry->offset() - start);
            text += L"file[" + numbers + L"return[" + std::to_wstring(start) + L"," + std::to_wstring(piece) + L"]";
        }
    }
    Core_Common::set_debug_info(text);
    Core_Common::crash(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(length),
                       static_cast<std::int64_t>(length - covered));
}

bool Storage::find_padding_in_range(std::uint64_t offset, std::uint32_t length, std::uint64_t& padding_offset,
                                    std::uint32_t& padding_length) const {
    // Asked for every slice a peer may be sent for: the files the range
    // touches are visited in place, nothing is gathered.
    bool found = false;
    std::uint64_t covered = 0;
    for_each_piece(offset, length, [&](const CFileEntry& entry, const file_span_t& span) {
        covered += span.length;
        if (found || entry.span() == entry.size() || span.offset + span.length <= entry.size()) return;
        const std::uint64_t from = std::max(span.offset, entry.size());
        padding_offset = entry.offset() + from;
        padding_length = static_cast<std::uint32_t>(span.offset + span.length - from);
        found = true;
    });
    // A range the entries do not cover is the caller's error: recorded and
    // ended as map_range does.
    if (covered != length) map_range(offset, length);
    return found;
}

bool Storage::open_touched(const std::vector<file_span_t>& spans, bool open_existing_only) {
    // For a write, a file whose data the write reaches is opened for
    // writing at once; one it touches only in its padding is not written.
    std::vector<std::uint32_t> closed, written;
    for (const file_span_t& span : spans) {
        CFileEntry& entry = *files_[span.file_index];
        const auto guard = entry.hold();
        if (entry.is_open() || entry.last_error()) continue;
        const bool writes_data = !open_existing_only && span.offset < entry.size();
        (writes_data ? written : closed).push_back(static_cast<std::uint32_t>(span.file_index));
    }
    bool ok = closed.empty() || open_files(open_existing_only, closed);
    if (!written.empty() && !open_files(open_existing_only, written, nullptr, true)) ok = false;
    return ok;
}

bool Storage::read_range(char* buffer, std::uint64_t offset, std::uint32_t length, bool verify, bool& all_skipped) {
    const std::vector<file_span_t> spans = map_range(offset, length);
    all_skipped = true;
    for (const file_span_t& span : spans) {
        if (!files_[span.file_index]->is_skipped()) all_skipped = false;
    }
    bool ok = open_touched(spans, true);
    std::uint64_t position = 0;
    for (const file_span_t& span : spans) {
        const auto n = static_cast<std::uint32_t>(span.length);
        if (!files_[span.file_index]->read(buffer + position, span.offset, n, verify)) {
            ok = false;
            note_fault(span.file_index);
        }
        position += n;
    }
    return ok;
}

void Storage::note_fault(std::size_t index) {
    CFileEntry& entry = *files_[index];
    boost::system::error_code error;
    std::wstring path;
    {
        const auto guard = entry.hold();
        error = entry.last_error();
        path = entry.disk_path();
    }
    if (!error) return;
    std::lock_guard<std::mutex> guard(fault_lock_);
    // The first failure stands until it is taken.
    if (noted_fault_.error) return;
    noted_fault_ = fault_at(path, error);
    noted_file_ = index;
}

disk_fault_t Storage::fault_at(const std::wstring& path, const boost::system::error_code& error) {
    return make_disk_fault(Core_Common::path_native_string(Core_Common::to_path(path)), error);
}

bool Storage::take_fault(disk_fault_t& fault, std::size_t& file) {
    std::lock_guard<std::mutex> guard(fault_lock_);
    if (!noted_fault_.error) return false;
    fault = std::exchange(noted_fault_, disk_fault_t{});
    file = noted_file_;
    return true;
}

void Storage::forget_fault() {
    std::lock_guard<std::mutex> guard(fault_lock_);
    noted_fault_ = disk_fault_t{};
}

bool Storage::write_range(const char* data, std::uint64_t offset, std::uint32_t length, bool verify) {
    const std::vector<file_span_t> spans = map_range(offset, length);
    bool ok = open_touched(spans, false);
    std::uint64_t position = 0;
    for (const file_span_t& span : spans) {
        const auto n = static_cast<std::uint32_t>(span.length);
        if (!files_[span.file_index]->write(data + position, span.offset, n, verify)) {
            ok = false;
            note_fault(span.file_index);
        }
        position += n;
    }
    return ok;
}

void Storage::flush_written(std::uint64_t offset, std::uint32_t length, std::uint64_t threshold) {
    for (const file_span_t& span : map_range(offset, length)) files_[span.file_index]->flush_written(threshold);
}

void Storage::add_downloaded(std::uint64_t offset, std::uint64_t length, std::vector<std::int32_t>& finished) {
    finished.clear();
    for (const file_span_t& span : map_range(offset, length)) {
        CFileEntry& entry = *files_[span.file_index];
        if (entry.is_skipped()) continue;
        entry.add_present(span.length);
        if (entry.all_present()) {
            // A file that cannot be finished (gone, short, a link, its
            // final name taken) keeps its suffix and stops the task.
            CFileEntry* complete = &entry;
            run_file_work([this, complete] {
                boost::system::error_code error;
                complete->finish_on_disk(error);
                if (error) {
                    report([this, fault = finish_fault(*complete, error)] { task_->on_file_error(fault); });
                }
            });
            finished.push_back(entry.index());
        }
    }
}

void Storage::run_file_work(std::function<void()> work) {
    if (file_work_runner_) {
        file_work_out_.fetch_add(1, std::memory_order_relaxed);
        file_work_runner_([this, work = std::move(work)] {
            work();
            file_work_out_.fetch_sub(1, std::memory_order_release);
        });
    } else {
        work();
    }
}

void Storage::remove_downloaded(std::uint64_t offset, std::uint64_t length) {
    for (const file_span_t& span : map_range(offset, length)) {
        CFileEntry& entry = *files_[span.file_index];
        if (entry.is_skipped()) continue;
        // Counting capped the padding part away, so a piece reaching into
        // the padding may take more than was counted.
        entry.remove_present(span.length);
    }
}

std::int32_t Storage::get_file_priority(std::int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= files_.size()) return -1;
    return files_[index]->priority();
}

std::int32_t Storage::max_priority_in_range(std::uint64_t offset, std::uint64_t length) const {
    std::int32_t highest = -1;
    for_each_piece(offset, length,
                   [&](const CFileEntry& entry, const file_span_t&) { highest = std::max(highest, entry.priority()); });
    return highest;
}

bool Storage::range_all_wanted(std::uint64_t offset, std::uint64_t length) const {
    bool all = true;
    for_each_piece(offset, length, [&](const CFileEntry& entry, const file_span_t&) {
        if (entry.is_skipped()) all = false;
    });
    return all;
}

bool Storage::range_all_skipped(std::uint64_t offset, std::uint64_t length) const {
    bool all = true;
    for_each_piece(offset, length, [&](const CFileEntry& entry, const file_span_t&) {
        if (!entry.is_skipped()) all = false;
    });
    return all;
}

bool Storage::save_file_list(Core_Common::xml_node_t& parent) {
    fill_file_list(*add_file_list(parent), file_priorities());
    return true;
}

Core_Common::xml_node_t* Storage::add_file_list(Core_Common::xml_node_t& parent) const {
    Core_Common::xml_node_t* list = parent.add_child(L"FileList");
    list->set_attribute_bool(L"StandAlone", single_file_);
    list->set_attribute(L"BaseName", name_);
    return list;
}

std::vector<std::int32_t> Storage::file_priorities() const {
    std::vector<std::int32_t> priorities;
    priorities.reserve(files_.size());
    for (const auto& entry : files_) priorities.push_back(entry->priority());
    return priorities;
}

void Storage::fill_file_list(Core_Common::xml_node_t& list, const std::vector<std::int32_t>& priorities,
                             std::vector<stamp_look_t>* later) const {
    unsigned padding_count = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        CFileEntry* entry = files_[i].get();
        const std::int32_t priority = i < priorities.size() ? priorities[i] : entry->priority();
        Core_Common::file_stamp_t stamp;
        bool stamp_full = true;
        bool look_later = false;
        // Finishing on the storage thread closes and renames files: an open
        // file's stamp is the one published as its last holder left it (the
        // window's thread never waits for a transfer); a closed one is
        // looked at under the lock, or later where asked.
        const CFileEntry::shown_state_t state = entry->shown_state();
        if (state.open) {
            stamp = state.open_stamp;
            stamp_full = state.open_stamp_full;
        } else if (later) {
            look_later = true;
        } else {
            const auto guard = entry->hold();
            stamp_full = entry->last_write_stamp(stamp);
        }
        const std::int64_t write_time = stamp.seconds;
        Core_Common::xml_node_t* node = list.add_child(L"FileEntry");
        node->set_attribute(L"RelativePathName", entry->relative_path());
        Core_Common::xml_set_attribute_u64(*node, L"Size", entry->size());
        Core_Common::xml_set_attribute_u64(*node, L"StartAt", entry->offset());
        Core_Common::xml_set_int(*node, L"Priority", priority);
        Core_Common::xml_set_attribute_i64(*node, L"LastWriteTime", write_time);
        if (stamp_full) {
            // The start compares these too: a change within the second
            // LastWriteTime names, or one that kept the time, is seen.
            Core_Common::xml_set_attribute_u64(*node, L"LastWriteNanoseconds", stamp.nanoseconds);
            Core_Common::xml_set_attribute_u64(*node, L"LastWriteLength", stamp.size);
        }
        node->set_attribute_bool(L"WithQMExt", entry->is_unfinished());
        if (!is_zero(entry->file_hash())) node->set_attribute(L"FileHash", hex_of(entry->file_hash()));
        if (!is_zero(entry->ed2k_hash())) node->set_attribute(L"eMuleHash", hex_of(entry->ed2k_hash()));
        node->set_attribute_ansi(L"Ed2kParams", entry->ed2k_params());
        Core_Common::xml_node_t* padding = nullptr;
        if (entry->span() != entry->size()) {
            padding = list.add_child(L"FileEntry");
            padding->set_attribute(L"RelativePathName", padding_entry_name(padding_count++));
            Core_Common::xml_set_attribute_u64(*padding, L"Size", entry->span() - entry->size());
            Core_Common::xml_set_attribute_u64(*padding, L"StartAt", entry->offset() + entry->size());
            Core_Common::xml_set_int(*padding, L"Priority", priority);
            Core_Common::xml_set_attribute_i64(*padding, L"LastWriteTime", write_time);
            padding->set_attribute_bool(L"WithQMExt", entry->is_unfinished());
        }
        if (look_later) later->push_back({entry->disk_path(), node, padding});
    }
}

void Storage::fill_stamps(const std::vector<stamp_look_t>& looks) {
    for (const stamp_look_t& look : looks) {
        const Core_Common::file_stamp_t stamp = Core_Common::file_stamp_or_zero(to_path(look.path));
        Core_Common::xml_set_attribute_i64(*look.node, L"LastWriteTime", stamp.seconds);
        Core_Common::xml_set_attribute_u64(*look.node, L"LastWriteNanoseconds", stamp.nanoseconds);
        Core_Common::xml_set_attribute_u64(*look.node, L"LastWriteLength", stamp.size);
        if (look.padding) Core_Common::xml_set_attribute_i64(*look.padding, L"LastWriteTime", stamp.seconds);
    }
}

bool Storage::load_file_list(const Core_Common::xml_node_t& parent) {
    clear();
    bool result = true;
    if (const Core_Common::xml_node_t* list = parent.find_child_const(L"FileList")) {
        list->get_attribute_bool(L"StandAlone", single_file_);
        std::wstring base_name;
        list->get_attribute(L"BaseName", base_name);
        name_ = base_name;
        std::uint64_t running = 0;
        for (const Core_Common::xml_node_t* node : list->children) {
            if (node->name != L"FileEntry") continue;
            std::wstring relative_path;
            std::uint64_t start = 0, size = 0;
            int priority = 0;
            std::string text;
            std::int64_t write_time = 0;
            bool unfinished = false;
            node->get_attribute(L"RelativePathName", relative_path);
            Core_Common::xml_get_uint64(*node, L"StartAt", start);
            Core_Common::xml_get_uint64(*node, L"Size", size);
            Core_Common::xml_get_int(*node, L"Priority", priority);
            if (node->get_attribute_ansi(L"LastWriteTime", text) && !parse_int64(text, write_time)) write_time = 0;
            // Older detail files kept the seconds alone: they alone are
            // compared until the file is next closed.
            std::uint64_t write_nanoseconds = 0, write_length = 0;
            const bool stamp_full = Core_Common::xml_get_uint64(*node, L"LastWriteNanoseconds", write_nanoseconds) &&
                                    Core_Common::xml_get_uint64(*node, L"LastWriteLength", write_length) &&
                                    write_nanoseconds < 1000000000;
            node->get_attribute_bool(L"WithQMExt", unfinished);

            // Entries must tile the stream from its start. Once they do not,
            // nothing read from this list can be trusted: it stays empty.
            if (start != running || size > std::numeric_limits<std::uint64_t>::max() - running) {
                clear();
                result = false;
                break;
            }
            running += size;
            if (is_padding_entry_name(relative_path) && !files_.empty()) {
                files_.back()->add_padding(size);
                continue;
            }
            CFileEntry* entry = add_entry(safe_relative_path(relative_path), start, size);
            text.clear();
            node->get_attribute_ansi(L"FileHash", text);
            entry->set_file_hash(hash_from<20>(Core_Common::hex_decode(text)));
            text.clear();
            node->get_attribute_ansi(L"eMuleHash", text);
            entry->set_ed2k_hash(hash_from<16>(Core_Common::hex_decode(text)));
            if (!is_zero(entry->ed2k_hash())) {
                std::string params;
                node->get_attribute_ansi(L"Ed2kParams", params);
                entry->set_ed2k_params(params);
            }
            if (stamp_full) {
                entry->record_stamp({write_length, write_time, static_cast<std::uint32_t>(write_nanoseconds)});
            } else {
                entry->record_write_seconds(write_time);
            }
            entry->set_priority(priority);
            entry->set_unfinished(unfinished);
        }
        if (!single_file_) make_paths_unique();
    }
    if (task_) task_->on_file_info_changed();
    return result;
}

}  // namespace Core_BitTorrent
