#pragma once
// The look the opening of the torrent needs before its task is made: the
// torrent decoded (its info hash), the lock that keeps a second copy of the
// program off the same download, the download's settings file read, the
// folder it is offered, whether the torrent's files can be stored there, the
// download's detail file read and parsed when a run left one, and the
// torrent's files laid out for the task and placed in that folder
// (opened_torrent_t). All of it is disk work or grows with the torrent's
// files (a torrent of many thousands takes seconds on a busy machine), so
// it is made on a thread of its own and the window's thread never waits for
// it; the answer comes back as an event of the window (an answer still out
// when the look goes is dropped). Owned by the main window: one look at a
// time.
#include "app/window_thread_answer.h"
#include "core/bittorrent/pieces/torrent_layout_check.h"
#include "core/bittorrent/task/task_load_ahead.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CtrlTaskSetting;

// What the task is made from besides the torrent's bytes: found by the look
// so that making it reads nothing from the disk, and prepared by it so that
// the window's thread only takes the decoded torrent, the files' layout and
// the parsed detail file over (the task leaves the layouts empty).
struct opened_torrent_t {
    std::wstring info_hash;  // 40 upper-case hexadecimal digits
    // The detail file a run left, read whole (detail_found: it was there).
    bool detail_found = false;
    std::vector<char> detail_bytes;
    // The detail file parsed (when found), and the torrent decoded; its
    // files are laid out only when no usable detail file lays them out.
    Core_BitTorrent::parsed_detail_t detail;
    Core_BitTorrent::loaded_torrent_t torrent;
    // The folder the laid-out files were placed in (their final paths made,
    // and the request of the task's first look at them); empty: none. A
    // task given another folder places them itself.
    std::wstring placed_folder;
};

class TorrentOpenLook {
public:
    struct request_t {
        std::string torrent_bytes;
        // The program's folder for new downloads and that option's default,
        // as the window's settings hold them.
        std::wstring default_folder;
        std::wstring default_folder_default;
    };
    struct answer_t {
        // Empty: the bytes are no torrent.
        std::wstring info_hash;
        // Another program holds this download.
        bool another_copy = false;
        // The download's own settings, loaded from its file when it has one;
        // the window makes them the instance.
        std::unique_ptr<CtrlTaskSetting> settings;
        // The folder offered (native form).
        std::wstring folder;
        Core_BitTorrent::torrent_layout_fault_enum fault = Core_BitTorrent::layout_fine;
        opened_torrent_t task;
    };
    using answer_handler = std::function<void(answer_t&)>;

    // `window` gets the answer's event; it outlives the look.
    explicit TorrentOpenLook(wxEvtHandler& window);
    TorrentOpenLook(const TorrentOpenLook&) = delete;
    TorrentOpenLook& operator=(const TorrentOpenLook&) = delete;

    // Looks at the torrent; `answer` runs on the window's thread. False,
    // looking at nothing, while an earlier look is still out.
    bool ask(request_t request, answer_handler answer);
    bool pending() const { return asked_.pending(); }

    // The look itself, on the calling thread. The download's lock, once
    // taken, is held for the rest of the process.
    static answer_t look(const request_t& request);
    // The part of the look the task is made from: the folder of the
    // downloads' files made, the download's detail file read and parsed,
    // the torrent (decoded already, null when it is no torrent) laid out
    // when the detail file does not lay its files out, and the files laid
    // out placed in `folder` (the task's save folder, native form).
    static opened_torrent_t task_files_of(std::shared_ptr<const Core_Common::bencode_tree_t> torrent,
                                          const std::wstring& info_hash, const std::wstring& folder);
    // The name a task's files are saved under in its folder: the torrent's.
    static std::wstring save_name_of(const std::wstring& torrent_name);

private:
    WindowThreadAnswer<answer_t> asked_;
};
