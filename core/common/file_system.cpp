#include "core/common/file_system.h"

#include "core/common/file_t.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/path_beneath.h"
#include "core/common/string_utils.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Core_Common {

namespace {

// A look at a path waits on the disk (and on a slow or remote file system,
// for long): counted like any other such call on the owner thread.
bool stat_path(const path_t& p, struct stat& st) {
    note_blocking_call("stat");
    return ::stat(path_to_system(p).c_str(), &st) == 0;
}

// Keeps errno through the cleanup calls that follow a failure.
class errno_guard {
public:
    errno_guard() : saved_(errno) {}
    ~errno_guard() { errno = saved_; }

private:
    int saved_;
};

// Runs f, turning the file handle's exceptions into false with errno set.
template <typename F>
bool guarded(F&& f) {
    try {
        return f();
    } catch (const boost::system::system_error& e) {
        errno = e.code().value() != 0 ? e.code().value() : EIO;
    } catch (const disk_io_error&) {
        errno = EIO;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
    }
    return false;
}

// Writes all of data at the current position in pieces the handle takes.
void write_all(file_t& file, const std::string& data) {
    constexpr std::size_t piece = 1u << 30;
    for (std::size_t done = 0; done < data.size(); done += piece) {
        file.write(data.data() + done, static_cast<std::uint32_t>(std::min(piece, data.size() - done)));
    }
}

// A name in the same folder that nobody else uses: hidden, short enough for
// any file name, with random letters.
path_t temporary_sibling(const path_t& p) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
        const auto t = static_cast<unsigned long>(::getpid()) ^ static_cast<unsigned long>(::time(nullptr));
        for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(t >> (i * 5));
    }
    std::wstring name = L"." + path_file_name(p);
    if (name.size() > 64) name.resize(64);
    name += L".tmp-";
    for (unsigned char b : random) {
        name += L"0123456789abcdef"[b >> 4];
        name += L"0123456789abcdef"[b & 15];
    }
    return path_join(path_parent(p), to_path(name));
}

void sync_folder(const path_t& folder) {
    const std::string name = path_is_empty(folder) ? std::string(".") : path_to_system(folder);
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return;
    ::fsync(fd);
    ::close(fd);
}

// The file a name stands for: a symbolic link is followed, so that a
// replace writes the linked file and the link stays.
path_t link_target(const path_t& p) {
    struct stat st {};
    if (::lstat(path_to_system(p).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char* resolved = ::realpath(path_to_system(p).c_str(), nullptr);
    if (!resolved) return p;
    const path_t target = path_from_system(resolved);
    std::free(resolved);
    return target;
}

bool replace_file(const path_t& name, const std::string& data) {
    const path_t p = link_target(name);
    const path_t temp = temporary_sibling(p);
    struct stat old {};
    const bool had_old = stat_path(p, old);
    const bool written = guarded([&] {
        file_t file;
        file.open(temp, false, false);
        if (had_old && ::fchmod(file.handle(), old.st_mode & 07777) != 0) return false;
        write_all(file, data);
        file.flush();
        file.close();
        return true;
    });
    if (!written || ::rename(path_to_system(temp).c_str(), path_to_system(p).c_str()) != 0) {
        errno_guard keep;
        ::unlink(path_to_system(temp).c_str());
        return false;
    }
    sync_folder(path_parent(p));
    return true;
}

// Copies from the current positions to the end of from in pieces of at most
// piece bytes; progress (when set) hears the running total before the first
// piece and after every one, and stops the copy with ECANCELED.
bool copy_contents(int from, int to, std::uint64_t piece, const copy_progress_fn& progress,
                   std::uint64_t& copied) {
    copied = 0;
    const auto go_on = [&] {
        if (!progress || progress(copied)) return true;
        errno = ECANCELED;
        return false;
    };
    if (!go_on()) return false;
    bool plain = false;
    while (true) {
        ssize_t n;
        if (!plain) {
            n = ::copy_file_range(from, nullptr, to, nullptr, piece, 0);
            if (n == -1 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
        } else {
            std::array<char, 65536> buffer;
            n = ::read(from, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece, buffer.size())));
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w == -1 && errno == EINTR) continue;
                if (w <= 0) {
                    if (w == 0) errno = ENOSPC;
                    return false;
                }
                done += w;
            }
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) return false;
        if (n == 0) return true;
        copied += static_cast<std::uint64_t>(n);
        if (!go_on()) return false;
    }
}

// Copies source to a destination that must not exist yet. exact: the copy
// must hold as many bytes as the source had when opened, and it is synced
// (file and folder entry) before the answer.
// The copy of an opened source into a destination the caller creates
// (never an existing one): `create` opens it with the mode given, -1 with
// errno on failure; `drop` removes it again when the copy fails.
bool copy_opened_file(int from, const std::function<int(unsigned mode)>& create, const std::function<void()>& drop,
                      const path_t& destination_folder, std::uint64_t piece, const copy_progress_fn& progress,
                      bool exact) {
    if (from == -1) return false;
    struct stat st {};
    const bool stated = ::fstat(from, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        if (stated) errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        errno_guard keep;
        ::close(from);
        return false;
    }
    const int to = create(st.st_mode & 07777);
    if (to == -1) {
        errno_guard keep;
        ::close(from);
        return false;
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    std::uint64_t copied = 0;
    bool ok = copy_contents(from, to, piece, progress, copied);
    if (ok && exact && copied != static_cast<std::uint64_t>(st.st_size)) {
        errno = EIO;
        ok = false;
    }
    ok = ok && ::fchmod(to, st.st_mode & 07777) == 0 && ::futimens(to, times) == 0;
    ok = ok && (!exact || ::fdatasync(to) == 0);
    ok = (::close(to) == 0) && ok;
    {
        errno_guard keep;
        ::close(from);
        if (!ok) drop();
    }
    if (ok && exact) sync_folder(destination_folder);
    return ok;
}

bool copy_to_new_file(const path_t& destination, const path_t& source, std::uint64_t piece,
                      const copy_progress_fn& progress, bool exact) {
    const std::string target = path_to_system(destination);
    return copy_opened_file(
        ::open(path_to_system(source).c_str(), O_RDONLY | O_CLOEXEC),
        [&](unsigned mode) { return ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode); },
        [&] { ::unlink(target.c_str()); }, path_parent(destination), piece, progress, exact);
}

}  // namespace

bool is_directory(const path_t& p) {
    struct stat st {};
    return stat_path(p, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const path_t& p) {
    struct stat st {};
    return stat_path(p, st) && S_ISREG(st.st_mode);
}

bool make_directory(const path_t& p) {
    if (is_directory(p)) return true;
    if (::mkdir(path_to_system(p).c_str(), 0777) == 0) return true;
    if (errno != EEXIST) return false;
    // Something stands under the name: a folder made meanwhile, or what the
    // user must be told about instead of "exists": a file (or a link to
    // one) is no folder, a dangling or looping link says why it leads
    // nowhere.
    struct stat st {};
    if (!stat_path(p, st)) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

bool make_directories(const path_t& p) {
    if (path_is_empty(p)) return true;
    if (is_directory(p)) return true;
    const path_t parent = path_parent(p);
    // A parent that could not be made leaves errno telling why, not the
    // "no such folder" its child would add.
    if (!path_text_equal(parent, p) && !make_directories(parent)) return false;
    return make_directory(p);
}

bool remove_directory(const path_t& p) {
    if (!is_directory(p)) return true;
    return ::rmdir(path_to_system(p).c_str()) == 0;
}

bool remove_file(const path_t& p) {
    if (!is_regular_file(p)) return true;
    return ::unlink(path_to_system(p).c_str()) == 0;
}

bool rename_path(const path_t& from, const path_t& to) {
    return ::rename(path_to_system(from).c_str(), path_to_system(to).c_str()) == 0;
}

bool rename_path_no_replace(const path_t& from, const path_t& to) {
    const std::string a = path_to_system(from);
    const std::string b = path_to_system(to);
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The file system cannot rename without replacing: a hard link fails on an
    // existing target, and the old name goes once the new one stands.
    if (::link(a.c_str(), b.c_str()) != 0) return false;
    if (::unlink(a.c_str()) != 0) {
        errno_guard keep;
        ::unlink(b.c_str());
        return false;
    }
    return true;
}

bool copy_file_over(const path_t& destination, const path_t& source) {
    remove_file(destination);
    if (is_regular_file(destination)) return false;
    return copy_to_new_file(destination, source, std::uint64_t(1) << 30, {}, false);
}

bool copy_file_new(const path_t& destination, const path_t& source, const copy_progress_fn& progress) {
    return copy_to_new_file(destination, source, copy_piece_bytes, progress, true);
}

bool copy_file_new_beneath(const path_t& to_root, const path_t& to, const path_t& from_root, const path_t& from,
                           const copy_progress_fn& progress) {
    return copy_opened_file(
        open_beneath(from_root, from, O_RDONLY, 0),
        [&](unsigned mode) { return open_beneath(to_root, to, O_WRONLY | O_CREAT | O_EXCL, mode); },
        [&] { remove_beneath(to_root, to); }, path_parent(path_join(to_root, to)), copy_piece_bytes, progress,
        true);
}

bool list_files(const path_t& folder, std::vector<path_t>& out) {
    out.clear();
    struct stat st {};
    if (!stat_path(folder, st)) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;  // stat succeeded, so errno says nothing yet
        return false;
    }
    DIR* dir = ::opendir(path_to_system(folder).c_str());
    if (!dir) return false;
    bool ok = true;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Our paths take '\\' as a separator too: such a name would come
        // back as another path ("..\\x" as "../x") and be acted on there.
        // No file of ours has one, so it is passed over.
        if (name.find('\\') != std::string::npos) continue;
        const path_t child = path_join(folder, path_from_system(name));
        const bool regular = entry->d_type == DT_REG ||
                             ((entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) && is_regular_file(child));
        if (regular) out.push_back(to_path(path_native_string(child)));
    }
    errno_guard keep;
    ::closedir(dir);
    if (!ok) out.clear();
    return ok;
}

bool read_file(const path_t& p, std::vector<char>& out) {
    if (!is_regular_file(p)) {
        errno = ENOENT;
        return false;
    }
    return guarded([&] {
        file_t file;
        file.open(p, true, false);
        const std::uint64_t length = file.get_length();
        std::vector<char> bytes(static_cast<std::size_t>(length));
        constexpr std::uint64_t piece = 1u << 30;
        for (std::uint64_t done = 0; done < length; done += piece) {
            const auto count = static_cast<std::uint32_t>(std::min(piece, length - done));
            if (!file.read_at(done, bytes.data() + done, count, false)) return false;
        }
        out.swap(bytes);
        return true;
    });
}

bool write_file(const path_t& p, bool append, const std::string& data) {
    // A file marked read-only keeps its contents, as an open for writing
    // would refuse it; renaming a new file over it (and root's rights) would
    // otherwise get past the mark.
    if (is_regular_file(p) && is_read_only(p)) {
        errno = EACCES;
        return false;
    }
    if (!append) return replace_file(p, data);
    return guarded([&] {
        file_t file;
        file.open(p, false, false);
        file.seek_to_end();
        write_all(file, data);
        file.close();
        return true;
    });
}

bool get_file_stamp(const path_t& p, file_stamp_t& out) {
    struct stat st {};
    // A look that failed keeps its errno: a file on a failing disk is not
    // one that is gone.
    if (!stat_path(p, st)) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = ENOENT;
        return false;
    }
    out = file_stamp_of(st);
    return true;
}

file_stamp_t file_stamp_of(const struct stat& st) {
    file_stamp_t stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    stamp.nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return stamp;
}

file_stamp_t file_stamp_or_zero(const path_t& p) {
    file_stamp_t stamp;
    return get_file_stamp(p, stamp) ? stamp : file_stamp_t{};
}

std::uint64_t allocated_size_or_zero(const path_t& p) {
    struct stat st {};
    if (!stat_path(p, st) || !S_ISREG(st.st_mode)) return 0;
    // st_blocks counts 512-byte units whatever the volume's block size.
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

bool get_file_size(const path_t& p, std::uint64_t& out) {
    file_stamp_t stamp;
    if (!get_file_stamp(p, stamp)) return false;
    out = stamp.size;
    return true;
}

std::uint64_t file_size_or_zero(const path_t& p) {
    std::uint64_t size = 0;
    return get_file_size(p, size) ? size : 0;
}

bool get_modified_time(const path_t& p, std::int64_t& out) {
    file_stamp_t stamp;
    if (!get_file_stamp(p, stamp)) return false;
    out = stamp.seconds;
    return true;
}

std::int64_t modified_time_or_zero(const path_t& p) {
    std::int64_t t = 0;
    return get_modified_time(p, t) ? t : 0;
}

bool set_read_only(const path_t& p, bool read_only) {
    struct stat st {};
    if (!stat_path(p, st)) return false;
    const bool now = (st.st_mode & S_IWUSR) == 0;
    if (now != read_only) {
        const mode_t mode = read_only ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
        ::chmod(path_to_system(p).c_str(), mode & 07777);
    }
    return true;
}

bool is_read_only(const path_t& p) {
    struct stat st {};
    return stat_path(p, st) && (st.st_mode & S_IWUSR) == 0;
}

void make_safe_file_name(std::wstring& name) {
    for (wchar_t& c : name) {
        switch (c) {
            case L'"': c = L'\''; break;
            case L'<': c = L'['; break;
            case L'>': c = L']'; break;
            case L'/':
            case L'\\':
            case L':':
            case L'*':
            case L'?':
            case L'|': c = L'_'; break;
            default: break;
        }
    }
}

std::wstring shorten_file_name(const std::wstring& name, std::size_t max_bytes) {
    if (wide_to_system_name(name).size() <= max_bytes) return name;
    const std::size_t dot = name.rfind(L'.');
    std::wstring ext = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
    std::size_t room = max_bytes;
    const std::size_t ext_bytes = wide_to_system_name(ext).size();
    if (ext_bytes < max_bytes) room -= ext_bytes;
    else ext.clear();
    const std::wstring body = ext.empty() ? name : name.substr(0, dot);
    std::wstring kept;
    std::size_t used = 0;
    for (wchar_t c : body) {
        const std::size_t n = wide_to_system_name(std::wstring(1, c)).size();
        if (used + n > room) break;
        kept += c;
        used += n;
    }
    return kept + ext;
}

std::wstring path_for_shell(const std::wstring& text) { return text; }

file_type_enum file_type_from_extension(const std::wstring& ext) {
    struct list_t {
        file_type_enum type;
        std::initializer_list<const wchar_t*> extensions;
    };
    static const list_t lists[] = {
        {file_type_executable, {L".exe", L".com", L".scr", L".msi", L".pif", L".cmd", L".scf", L".bat", L".vbs", L".xpi"}},
        {file_type_video,
         {L".rmvb", L".rm", L".avi", L".wmv", L".asf", L".mpg", L".mpeg", L".mp4", L".m4v", L".mpv",
          L".mov", L".mkv", L".ogm", L".divx", L".qt", L".vob", L".3gp", L".3gpp", L".3g2", L".3gp2",
          L".pmp", L".swf", L".flv", L".f4v", L".scm", L".ifo", L".hlv", L".m2ts"}},
        {file_type_audio,
         {L".wav", L".mod", L".mid", L".mp3", L".ra", L".ram", L".au", L".aac", L".ogg", L".wma", L".ape",
          L".mpga", L".amr", L".vqf", L".flac", L".mp2", L".mpa"}},
        {file_type_image,
         {L".bmp", L".gif", L".eps", L".emf", L".jpeg", L".jpg", L".jpg2", L".jp2", L".pcd", L".pcx",
          L".pict", L".pct", L".pic", L".psd", L".ps", L".svg", L".svgz", L".tiff", L".tif", L".tga",
          L".wmf", L".xbm", L".xpm", L".png"}},
        {file_type_archive, {L".zip", L".7z", L".gz", L".bz2", L".rar"}},
        {file_type_disc_image, {L".iso", L".ccd", L".bin", L".cue", L".mds", L".nrg"}},
    };
    for (const auto& list : lists) {
        for (const wchar_t* e : list.extensions) {
            if (ext == e) return list.type;
        }
        if (list.type == file_type_archive && ext.size() >= 4 && ext[0] == L'.' && ext[1] == L'r' &&
            ext[2] >= L'0' && ext[2] <= L'9' && ext[3] >= L'0' && ext[3] <= L'9') {
            return file_type_archive;
        }
    }
    return file_type_other;
}

file_type_enum get_file_type(const path_t& p) { return file_type_from_extension(to_lower_copy(path_extension(p))); }

}  // namespace Core_Common
