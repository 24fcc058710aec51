#include "app/torrent_open_look.h"

#include "app/ctrl_task_setting.h"
#include "app/settings_folders.h"
#include "app/torrent_info_hash.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/bencode.h"
#include "core/common/file_system.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "platform/named_mutex.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

// Whether another program holds the download with this info hash. The lock
// is taken once per process and kept: a second lock of this process would
// take its own first one for another program's.
bool another_copy_running(const std::wstring& info_hash) {
    struct held_locks_t {
        std::mutex lock;
        std::map<std::string, std::unique_ptr<platform::NamedMutex>> held;
    };
    // Never destroyed: an opening's thread is detached and may still be in
    // here while the program's end destroys its statics; the kernel lets go
    // of the locks when the process ends.
    static held_locks_t& locks = *new held_locks_t;
    const std::string name = "QmVuru_" + Core_Common::wide_to_utf8(info_hash);
    const std::lock_guard<std::mutex> guard(locks.lock);
    auto found = locks.held.find(name);
    if (found == locks.held.end()) {
        found = locks.held.emplace(name, std::make_unique<platform::NamedMutex>(name)).first;
    }
    return found->second->already_held();
}

}  // namespace

TorrentOpenLook::TorrentOpenLook(wxEvtHandler& window) : asked_(window) {}

TorrentOpenLook::answer_t TorrentOpenLook::look(const request_t& request) {
    answer_t answer;
    // Decoded once here for everything the look asks of the torrent, and
    // for the task.
    auto decoded = std::make_shared<Core_Common::bencode_tree_t>();
    if (!decoded->parse(request.torrent_bytes.data(), request.torrent_bytes.size())) return answer;
    const Core_Common::bencode_tree_t& torrent = *decoded;
    answer.info_hash = torrent_info_hash_text(torrent);
    if (answer.info_hash.empty()) return answer;
    answer.another_copy = another_copy_running(answer.info_hash);
    if (answer.another_copy) return answer;

    answer.settings = std::make_unique<CtrlTaskSetting>();
    CtrlTaskSetting& settings = *answer.settings;
    settings.set_info_hash(answer.info_hash);
    if (!settings.path().empty()) settings.load();

    // A download whose file holds no folder of its own still reads the
    // option's default (the user's download folder), which would hide the
    // folder the user chose for new downloads: that one is offered instead.
    // A download with kept data (its detail file exists) is offered its own
    // folder even when that is the default: the data is there.
    const Core_Common::path_t detail_file = download_file_path(answer.info_hash, L"_detail.xml");
    std::wstring folder = settings.get_string(CtrlTaskSetting::key_download_path);
    const bool kept_data = Core_Common::is_regular_file(detail_file);
    if (!kept_data && folder == settings.get_string_default(CtrlTaskSetting::key_download_path)) folder.clear();
    if (folder.empty()) folder = request.default_folder;
    if (folder.empty()) folder = request.default_folder_default;
    if (folder.empty()) folder = default_save_folder();
    answer.folder = Core_Common::path_native_string(Core_Common::to_path(folder));

    answer.fault = Core_BitTorrent::torrent_layout_fault(torrent, answer.folder);
    if (answer.fault != Core_BitTorrent::layout_fine) return answer;

    answer.task = task_files_of(std::move(decoded), answer.info_hash, answer.folder);
    return answer;
}

opened_torrent_t TorrentOpenLook::task_files_of(std::shared_ptr<const Core_Common::bencode_tree_t> torrent,
                                                const std::wstring& info_hash, const std::wstring& folder) {
    opened_torrent_t task;
    task.info_hash = info_hash;
    // The task's detail file goes beside the download's settings.
    const Core_Common::path_t detail_folder = downloads_folder();
    if (!Core_Common::path_is_empty(detail_folder) && !Core_Common::is_directory(detail_folder)) {
        Core_Common::make_directories(detail_folder);
    }
    const Core_Common::path_t detail_file = download_file_path(info_hash, L"_detail.xml");
    task.detail_found = !Core_Common::path_is_empty(detail_file) && Core_Common::is_regular_file(detail_file) &&
                        Core_Common::read_file(detail_file, task.detail_bytes);
    if (!task.detail_found) task.detail_bytes.clear();
    if (task.detail_found) task.detail = Core_BitTorrent::parse_detail_ahead(task.detail_bytes);
    // A new task reads texts the torrent names no code page for as UTF-8.
    task.torrent.tree = std::move(torrent);
    if (!task.detail.root || !task.detail.file_list_tiles) {
        task.torrent = Core_BitTorrent::load_torrent_ahead(std::move(task.torrent.tree),
                                                           static_cast<int>(Core_Common::code_page_utf8));
    }
    // Every file's final path, and their copy for the task's first look at
    // the disk, grow with the files: made here for the folder offered. The
    // task keeps them when it is given that folder.
    Core_BitTorrent::Storage* laid_out = task.torrent.layout ? task.torrent.layout.get() : task.detail.file_list.get();
    if (laid_out && laid_out->file_count() > 0 && !folder.empty()) {
        Core_BitTorrent::place_files_ahead(*laid_out, folder, save_name_of(laid_out->name()));
        task.placed_folder = folder;
    }
    return task;
}

std::wstring TorrentOpenLook::save_name_of(const std::wstring& torrent_name) {
    return torrent_name.empty() ? std::wstring(L"unknown") : torrent_name;
}

bool TorrentOpenLook::ask(request_t request, answer_handler answer) {
    return asked_.ask([request = std::move(request)] { return look(request); }, std::move(answer));
}
