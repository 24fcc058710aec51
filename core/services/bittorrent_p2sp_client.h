#pragma once
// The coordinator of one BitTorrent task's extra sources: it asks the
// maker's mirror and HTTP share services for sources of the task's files,
// turns every answer (and every web seed) into HTTP sources in the files'
// source lists, starts them one by one with a 500 ms connect round, and is
// the pool link through which those sources reach the task's piece
// scheduler, its storage and its meters. It also asks the torrent share
// service for the task's .torrent and submits it when the service lacks it,
// and applies the service's supervised verdict. Owned by the task (made by
// the factory the P2SP services module installs); GUI thread only.
#include "core/bittorrent/sources/p2sp_source_handler.h"
#include "core/bittorrent/task/task_p2sp_client_handler.h"
#include "core/bittorrent/task/web_seed_source_handler.h"
#include "core/common/message_sender.h"
#include "core/common/timer_queue.h"
#include "core/services/interface_http_share_query.h"
#include "core/services/interface_mirror_query.h"
#include "core/services/interface_torrent_share_query.h"
#include "core/services/interface_torrent_share_submit.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentPeerPool;
class BitTorrentTask;
class P2spClientList;
class Storage;

class BitTorrentP2SPClient : public Core_P2SPClient::InterfaceMirrorQuery,
                             public Core_P2SPClient::InterfaceHTTPShareQuery,
                             public Core_P2SPClient::InterfaceTorrentShareQuery,
                             public Core_P2SPClient::InterfaceTorrentShareSubmit,
                             public TaskP2SPClientHandler,
                             public P2spSourceHandler {
public:
    static constexpr const char* connect_timer_name = "BT::P2SP::p2sp_client_connect";
    static constexpr const char* reconnect_timer_name = "BT::P2SP::p2sp_httpclient_reconnect";
    static constexpr const char* mirror_timer_name = "BT::P2SP::retry";
    static constexpr const char* http_share_retry_timer_name = "BT::P2SP::http_share_query retry";
    static constexpr const char* http_share_timer_name = "BT::P2SP::http_share_query";
    static constexpr std::uint32_t connect_delay_ms = 2000;
    static constexpr std::uint32_t connect_round_ms = 500;
    static constexpr std::int32_t reconnect_seconds = 5;
    static constexpr std::int32_t retry_seconds = 60;
    static constexpr std::int32_t retry_day_seconds = 86400;
    static constexpr int max_quick_retries = 3;
    // A service answer without an interval of its own (or 0) is asked again
    // after this long rather than at once.
    static constexpr std::uint32_t http_share_interval_floor = 60;

    explicit BitTorrentP2SPClient(BitTorrentTask& task);
    // Cancels the timers, the posted work and the four service calls; the
    // sources belong to the task's files and go with them.
    ~BitTorrentP2SPClient() override;

    // Every task made afterwards gets (or, false, goes without) a client.
    static void install_factory(bool installed);

    // --- TaskP2SPClientHandler ----------------------------------------------
    void clear_run_query_flags() override;
    void stop_all_sources(bool force) override;
    void p2sp_start_auto() override;
    void p2sp_stop_auto() override;
    void torrent_share_query() override;
    void torrent_share_submit() override;
    void mirror_query_cancel() override;
    void http_share_cancel() override;
    void stop_file_sources(const std::vector<std::int32_t>& files) override;
    void schedule_reconnect() override;
    bool torrent_query_needed() const override { return torrent_query_wanted_; }
    void set_torrent_query_needed(bool needed) override { torrent_query_wanted_ = needed; }

    // --- WebSeedSourceHandler -------------------------------------------------
    void add_web_seed_sources(const std::vector<web_seed_file_t>& files) override;

    // --- P2spSourceHandler ----------------------------------------------------
    std::uint32_t piece_count() const override;
    std::uint32_t piece_size(std::int32_t piece) const override;
    void mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const override;
    bool enable_http_ftp() const override;
    bool p2sp_enabled() const override;
    bool cache_over_limit() override;
    bool cache_below_resume() override;
    std::uint32_t group_id() const override;
    std::uint32_t p2sp_group_id() const override;
    bool pick_p2sp_range(const CFileEntry& file, std::uint32_t source, const BitField& have, bool small,
                         const range_test_t& skip, std::uint64_t& offset, std::uint32_t& length,
                         std::int32_t& piece) override;
    void cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source) override;
    bool save_p2sp_slice_verdict_later(const char* data, std::uint64_t offset, std::uint32_t length,
                                       std::uint32_t source, bool& flag, bool& verdict_pending,
                                       const p2sp_verdict_callback_t& later) override;
    void on_p2sp_slice_saved(std::uint64_t offset, std::uint32_t length) override;
    void count_p2sp_download(int kind, std::uint32_t bytes, bool over_udp) override;
    void p2sp_httpclient_reconnect(CFileEntry& file, std::uint32_t source) override;
    void log_source(const std::wstring& text, bool error) override;

    // --- The service queries ------------------------------------------------
    void mirror_query();
    void http_share_query();
    // Turns a mirror answer into sources of the given kind.
    void add_mirror_sources(const Core_P2SPClient::mirror_query_result_t& result, int kind);
    void on_mirror_query_result(const Core_P2SPClient::mirror_query_result_t& result) override;
    void on_http_share_query_result(const Core_P2SPClient::http_share_query_result_t& result) override;
    void on_torrent_share_query_result(const Core_P2SPClient::torrent_share_query_result_t& result) override;
    void on_torrent_share_submit_result(const Core_P2SPClient::p2sp_result_t& result) override;

    // Starts at most one waiting HTTP source per round, files with a web
    // seed first, else the file with the fewest sources running.
    void p2sp_client_connect();

    bool mirror_query_running() const { return mirror_running_; }
    bool http_share_query_running() const { return http_share_running_; }
    int mirror_retry_count() const { return mirror_retries_; }
    int http_share_retry_count() const { return http_share_retries_; }
    const Core_Common::timer_handle& connect_timer() const { return connect_timer_; }
    const Core_Common::timer_handle& mirror_timer() const { return mirror_timer_; }
    const Core_Common::timer_handle& http_share_timer() const { return http_share_timer_; }

private:
    Storage* storage() const;
    // The extra sources of one of the loaded task's files.
    P2spClientList& sources_of(const CFileEntry& file) const;
    BitTorrentPeerPool* pool() const;
    // Arms the connect round once in `milliseconds` under `name`.
    void arm_connect(std::uint32_t milliseconds, const char* name);
    // Arms the reconnect in 5 s unless the round is due sooner; the seconds
    // until it runs.
    std::int32_t arm_reconnect();
    // Finds the file's HTTP source with exactly this address and marks it,
    // or makes one; "http" only.
    void add_http_source(CFileEntry& file, const std::string& url, int kind, const std::string& text1,
                         const std::string& text2, std::uint16_t major, std::uint16_t minor,
                         const std::string& refer, const std::string& cookies);
    // Finds the file's UDP source at the URL's dotted IPv4 host and port and
    // marks it, or makes one; nothing for another host or port 0.
    void add_udp_source(CFileEntry& file, const std::string& url, int kind, const std::string& text1,
                        const std::string& text2);
    // Arms `timer` after a failed query: 60 s for transient codes while
    // fewer than three failures followed each other, else a day.
    std::int32_t retry_delay(const Core_P2SPClient::p2sp_result_t& result, int count) const;
    void update_file_hashes(const Core_P2SPClient::http_share_query_result_t& result);

    BitTorrentTask& task_;
    Core_Common::timer_handle connect_timer_;
    Core_Common::timer_handle mirror_timer_;
    Core_Common::timer_handle http_share_timer_;
    Core_Common::message_sender sender_;
    int mirror_retries_ = 0;
    bool mirror_running_ = false;
    int http_share_retries_ = 0;
    bool http_share_running_ = false;
    bool torrent_query_wanted_ = true;
    bool submit_pending_ = false;
    // The task's next run asks for supervision even without extra sources.
    bool supervision_check_ = false;
};

}  // namespace Core_BitTorrent
