// A real task's P2SP client, which the P2SP services module gives every
// task, against a scripted share service on the program's own RPC server:
// a busy service is asked again after 60 s, 60 s and then a day, and a
// success starts counting again; sources named again are not listed twice.
#include "core/services/bittorrent_p2sp_client.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_client.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/task/bittorrent_task_impl.h"
#include "core/common/core_globals.h"
#include "core/common/string_utils.h"
#include "core/services/interface_p2sp_client.h"
#include "core/services/mirror_query_wrapper.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/core/services/scripted_p2sp_service.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace {

using namespace qv_test;
using Core_BitTorrent::BitTorrentP2SPClient;

class BitTorrentP2SPClientTest : public P2spServiceFixture {
protected:
    BitTorrentP2SPClientTest() : P2spServiceFixture(Core_P2SPClient::p2sp_list_http_share, true) {
        context_ = Core_BitTorrent::create_global_context();
        context_->disk.buffered_io = true;
        // After the fakes: the module's factory makes the real client.
        module_.initialize();
        storage_->start();
        Core_BitTorrent::BitTorrentTaskImpl::install_engine_factory(*storage_, cache_);
    }
    ~BitTorrentP2SPClientTest() override {
        if (owner_ && owner_->engine() && task().state() != Core_BitTorrent::task_state_stop) {
            owner_->stop();
            stack.pump_until([&] { return task().state() == Core_BitTorrent::task_state_stop; });
        }
        owner_.reset();
        Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
        storage_.reset();
        module_.uninitialize();
        Core_BitTorrent::destroy_global_context();
    }

    // A task on a torrent of one file made by mktorrent, started.
    bool start_task() {
        const std::string source = dir_.file("content.bin");
        std::ofstream(source, std::ios::binary) << std::string(40000, 'q');
        const std::string torrent = dir_.file("content.torrent");
        const auto made = run_command("mktorrent -l 15 -o " + shell_quote(torrent) + " " + shell_quote(source) + " 2>&1");
        EXPECT_EQ(0, made.status) << made.output;
        owner_ = std::make_unique<RecordingOwner>();
        owner_->create_task();
        owner_->set_torrent_path(Core_Common::utf8_to_wide(torrent));
        owner_->set_detail_file_path(dir_.wfile("detail.xml"));
        owner_->set_save_path({dir_.wfile("save"), L"content.bin", false});
        if (!owner_->load_torrent()) return false;
        owner_->start();
        return stack.pump_until_advancing(*clock, [&] { return task().state() == Core_BitTorrent::task_state_run; });
    }
    Core_BitTorrent::BitTorrentTaskImpl& task() {
        return dynamic_cast<Core_BitTorrent::BitTorrentTaskImpl&>(*owner_->engine());
    }
    BitTorrentP2SPClient* client() { return dynamic_cast<BitTorrentP2SPClient*>(task().p2sp_client()); }
    // Runs the core until the share service was asked `count` times and
    // the client took the answer.
    bool asked(std::size_t count) {
        return stack.pump_until_advancing(
            *clock, [&] { return service.seen.size() >= count && !client()->http_share_query_running(); });
    }

    TempDir dir_;
    Core_BitTorrent::bt_global_context_t* context_ = nullptr;
    TaskPartFakes parts_;
    Core_P2SPClient::InterfaceP2SPClient module_;
    std::unique_ptr<Core_BitTorrent::StorageThread> storage_ = std::make_unique<Core_BitTorrent::StorageThread>();
    Core_BitTorrent::PieceCache cache_{*storage_};
    std::unique_ptr<RecordingOwner> owner_;
};

TEST_F(BitTorrentP2SPClientTest, ABusyShareServiceIsAskedAgainAfter60Then60SecondsThenADay) {
    ASSERT_TRUE(listening);
    service.reply = share_reply("<Response result=\"BUSY\"/>");
    ASSERT_TRUE(start_task());
    ASSERT_NE(client(), nullptr) << "the module gives every task its P2SP client";
    const std::int32_t expected[] = {60, 60, 86400};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(asked(i + 1));
        EXPECT_EQ(client()->http_share_retry_count(), static_cast<int>(i + 1));
        ASSERT_TRUE(client()->http_share_timer().is_armed());
        EXPECT_NEAR(client()->http_share_timer().remaining_seconds(), expected[i], 1);
        // Nothing is asked before the wait is over.
        clock->advance(static_cast<std::uint32_t>(expected[i] - 1) * 1000);
        stack.pump_for(std::chrono::milliseconds(50));
        EXPECT_EQ(service.seen.size(), i + 1);
        clock->advance(1000);
    }
    // An answer resets the count, gives the file its digests, and the
    // service's interval (at least 60 s) gives the next question.
    service.reply = share_reply("<Response result=\"OK\"><ComplexQuery update_interval=\"10\"><Shares>"
                                "<Share torrent_file_index=\"0\" file_hash=\"" + std::string(40, '7') +
                                "\" file_size=\"40000\" ed2k=\"" + std::string(32, 'e') + "\"/>"
                                "</Shares></ComplexQuery></Response>");
    clock->advance(86400u * 1000 - 3000);
    ASSERT_TRUE(asked(4));
    EXPECT_EQ(client()->http_share_retry_count(), 0);
    EXPECT_NEAR(client()->http_share_timer().remaining_seconds(), BitTorrentP2SPClient::http_share_interval_floor, 1);
    EXPECT_EQ(task().piece_manage().storage().file(0).file_hash()[0], 0x77);
}

// A mirror answer that names a listed source again marks that source for
// the connect round instead of adding a second one: an HTTP source is known
// by its URL, a UDP source by its address and port.
TEST_F(BitTorrentP2SPClientTest, ASourceNamedAgainIsMarkedAgainNotAddedTwice) {
    ASSERT_TRUE(listening);
    service.reply = share_reply("<Response result=\"BUSY\"/>");
    ASSERT_TRUE(start_task());
    Core_BitTorrent::CFileEntry& file = task().piece_manage().storage().file(0);
    Core_BitTorrent::P2spClientList& file_sources = task().piece_manage().storage().sources(0);
    ASSERT_NE(file_sources.pool, nullptr) << "a started task links its files' source lists";
    // UDP sources from a mirror answer are taken in debug mode only.
    const bool debug = Core_Common::core_debug_enabled.exchange(true);
    Core_P2SPClient::mirror_query_result_t answer;
    std::vector<Core_P2SPClient::mirror_url_t>& urls =
        answer.mirrors[Core_P2SPClient::p2sp_file_id_t(file.file_hash().data(), file.size())];
    const auto add = [&](std::vector<std::string> texts) {
        urls.clear();
        for (std::string& text : texts) urls.push_back({std::move(text), {}, {}});
        client()->add_mirror_sources(answer, Core_BitTorrent::p2sp_source_mirror);
    };
    const auto sources = [&] {
        std::vector<std::string> out;
        for (const auto* list : {&file_sources.m_http_clients, &file_sources.m_udp_clients}) {
            for (const auto& source : *list) out.push_back(source->address_text() + (source->is_candidate() ? " *" : ""));
        }
        return out;
    };

    add({"http://127.0.0.1:1/a.bin", "udp://127.0.0.1:2/"});
    EXPECT_EQ(sources(), (std::vector<std::string>{"http://127.0.0.1:1/a.bin *", "127.0.0.1:2 *"}));
    for (const auto* list : {&file_sources.m_http_clients, &file_sources.m_udp_clients}) {
        for (const auto& source : *list) source->leave_connect_round();
    }
    add({"http://127.0.0.1:1/a.bin", "udp://127.0.0.1:2/"});
    EXPECT_EQ(sources(), (std::vector<std::string>{"http://127.0.0.1:1/a.bin *", "127.0.0.1:2 *"}));
    // Another path, another port: new sources.
    add({"http://127.0.0.1:1/b.bin", "udp://127.0.0.1:3/"});
    EXPECT_EQ(sources(), (std::vector<std::string>{"http://127.0.0.1:1/a.bin *", "http://127.0.0.1:1/b.bin *",
                                                   "127.0.0.1:2 *", "127.0.0.1:3 *"}));
    Core_Common::core_debug_enabled = debug;
}

}  // namespace
