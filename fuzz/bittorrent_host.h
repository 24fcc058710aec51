#pragma once
// What a fuzz target needs to run a real BitTorrent task in-process: the
// message and timer modules on the fuzzing thread, the BitTorrent-wide
// context, a running storage thread and piece cache behind the engine
// factory, the production makers of each task's peer pool and tracker
// tiers, and a scratch folder that the task saves into. Made once per
// process (libFuzzer calls the target many times) and never torn down.
// Targets that run the network core use the BitTorrent module instead, which
// brings its own storage thread and engine factory.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/task/bittorrent_task_impl.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/bittorrent/task/task_peer_pool.h"
#include "core/common/bencode.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/message_sender.h"
#include "core/services/interface_tracker_client.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qv_fuzz {

// A new folder under $TMPDIR (default /tmp) for one fuzzing process,
// removed with its contents when the process ends.
inline std::filesystem::path make_scratch_folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    static std::vector<std::filesystem::path>* made = new std::vector<std::filesystem::path>;
    if (made->empty()) {
        std::atexit([] {
            std::error_code ec;
            for (const auto& folder : *made) std::filesystem::remove_all(folder, ec);
        });
    }
    made->push_back(pattern);
    return pattern;
}

// A task's owner that admits every queued state from the message queue, as
// the task pool does.
class AdmittingOwner : public Core_BitTorrent::BitTorrentTaskWrapper {
public:
    void on_run_next_action() override {
        sender_.post([this] { task_state_move_on(); }, "admit");
    }

private:
    Core_Common::message_sender sender_;
};

class BitTorrentHost {
public:
    static BitTorrentHost& get() {
        static BitTorrentHost* host = new BitTorrentHost;
        return *host;
    }

    // A fresh, empty scratch folder (the previous run's files removed).
    const std::filesystem::path& fresh_folder() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        std::filesystem::create_directories(folder_ / "save", ec);
        return folder_;
    }
    const std::filesystem::path& folder() const { return folder_; }

    // A task wrapper with its engine, stopped, saving to <scratch>/save/<name>.
    std::unique_ptr<Core_BitTorrent::BitTorrentTaskWrapper> make_task(const std::string& torrent_bytes,
                                                                      bool& loaded) {
        auto owner = std::make_unique<Core_BitTorrent::BitTorrentTaskWrapper>();
        owner->create_task();
        owner->set_detail_file_path((folder_ / "detail.xml").wstring());
        owner->set_save_path({(folder_ / "save").wstring(), L"content", false});
        owner->set_torrent_data(torrent_bytes);
        loaded = owner->load_torrent();
        return owner;
    }

    // In a fresh scratch folder, a task that has loaded sample_torrent().
    std::unique_ptr<Core_BitTorrent::BitTorrentTaskWrapper> make_sample_task();

    static Core_BitTorrent::BitTorrentTaskImpl& engine_of(Core_BitTorrent::BitTorrentTaskWrapper& owner) {
        return dynamic_cast<Core_BitTorrent::BitTorrentTaskImpl&>(*owner.engine());
    }

    // Runs the posted messages until none is left (bounded).
    static void pump() {
        for (int i = 0; i < 100 && Core_Common::InterfaceMessage::queue()->size() > 0; ++i)
            Core_Common::InterfaceMessage::queue()->dispatch();
    }

private:
    BitTorrentHost() {
        folder_ = make_scratch_folder();
        context_ = Core_BitTorrent::create_global_context();
        context_->disk.buffered_io = true;
        context_->disk.cache_min_mib = 6;
        timers_.do_initialize();
        messages_.do_initialize();
        thread_.start();
        Core_BitTorrent::BitTorrentTaskImpl::install_engine_factory(thread_, cache_);
        Core_BitTorrent::TaskPeerPool::install_factory(true);
        tracker_module_.initialize();
    }

    std::filesystem::path folder_;
    Core_BitTorrent::bt_global_context_t* context_ = nullptr;
    Core_Common::InterfaceTimer timers_;
    Core_Common::InterfaceMessage messages_;
    Core_BitTorrent::StorageThread thread_;
    Core_BitTorrent::PieceCache cache_{thread_};
    Core_TrackerClient::InterfaceTrackerClient tracker_module_;
};

// A small valid multi-file torrent (two files, 16 KiB pieces) with an HTTP
// and a UDP tracker tier on 127.0.0.1.
inline std::string sample_torrent() {
    using Core_Common::bencode_dict;
    using Core_Common::bencode_int;
    using Core_Common::bencode_string;
    const std::string files =
        "l" + bencode_dict({{"length", bencode_int(20000)}, {"path", "l" + bencode_string("a.bin") + "e"}}) +
        bencode_dict({{"length", bencode_int(5000)}, {"path", "l" + bencode_string("d") + bencode_string("b.bin") + "e"}}) +
        "e";
    const std::string info = bencode_dict({{"files", files},
                                           {"name", bencode_string("content")},
                                           {"piece length", bencode_int(16384)},
                                           {"pieces", bencode_string(std::string(40, 'p'))}});
    const std::string tiers = "ll" + bencode_string("http://127.0.0.1:6969/announce") + "el" +
                              bencode_string("udp://127.0.0.1:6969/announce") + "ee";
    return bencode_dict({{"announce", bencode_string("http://127.0.0.1:6969/announce")},
                         {"announce-list", tiers},
                         {"info", info}});
}

inline std::unique_ptr<Core_BitTorrent::BitTorrentTaskWrapper> BitTorrentHost::make_sample_task() {
    fresh_folder();
    static const std::string torrent = sample_torrent();
    bool loaded = false;
    auto owner = make_task(torrent, loaded);
    if (!loaded) std::abort();
    return owner;
}

}  // namespace qv_fuzz
