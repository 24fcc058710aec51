#pragma once
// One client of the product family that serves one file of a task over the
// private UDP protocol: it asks the task for a range of at most 64 KiB,
// requests it in sub-requests of 1407 bytes, collects the replies (on the
// UDP receive thread) in a piece buffer, asks again for what is missing
// when replies stop, and hands the whole range to the task once it holds
// it. Owned by its file's source list; everything but on_response runs on
// the GUI thread. The piece a range completes is checked off that thread:
// the source hears its verdict later and asks for its next range then.
#include "core/bittorrent/sources/p2sp_client.h"
#include "core/bittorrent/sources/p2sp_piece_buffer.h"
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"
#include "core/common/speed_meter.h"
#include "core/common/timer_queue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class P2spClientList;

class p2sp_udp_client_t : public P2spClient, public P2spUDPClientHandler {
public:
    static constexpr const char* retry_timer_name = "p2sp_udp_client_t::on_timer_retry";
    static constexpr const char* pending_timer_name = "p2sp_udp_client_t::download_one_piece() pending";
    static constexpr std::uint32_t sub_request_size = 1407;
    static constexpr std::uint32_t retry_period_ms = 500;
    static constexpr std::int64_t connect_silence_ms = 9000;
    static constexpr std::int64_t reply_silence_ms = 4000;
    static constexpr std::int64_t receive_wait_ms = 120000;
    static constexpr std::int64_t cache_wait_ms = 8000;

    // address: network order. Registers with the process's dispatcher under
    // {file digest, file size, address, port}.
    p2sp_udp_client_t(P2spClientList& list, std::string text1, std::string text2, p2sp_source_kind_enum kind,
                      std::uint32_t address, std::uint16_t port);
    ~p2sp_udp_client_t() override;

    // The file-relative sub-requests of a torrent range [offset, offset +
    // length) of a file starting at file_offset.
    static std::vector<p2sp_udp_range_t> sub_requests(std::uint64_t offset, std::uint64_t length,
                                                      std::uint64_t file_offset);
    // The busy wait after `busy` 503 answers: 60, 120, then 300 seconds.
    static std::int64_t busy_wait_ms(std::uint32_t busy);

    // --- P2spClient ----------------------------------------------------------
    bool is_active() const override;
    void download_finish(bool duplicate) override;
    bool download_one_piece(bool report) override;

    // --- P2spUDPClientHandler (UDP receive thread) ----------------------------
    void on_response(const p2sp_udp_reply_t& reply) override;

    // Every 500 ms while a range is asked for.
    void on_timer_retry();
    void on_range_complete();

    std::uint32_t address() const { return key_.address; }
    std::uint16_t port() const { return key_.port; }
    int state() const override;
    std::string address_text() const override;
    std::string status_text() const;
    std::uint64_t total_bytes() const { return total_bytes_; }
    std::uint32_t requested_datagrams() const { return requested_; }
    std::uint32_t resent_datagrams() const { return resent_; }
    std::uint32_t refused_replies() const;
    // Address, rate and bytes received (from the replies taken), state text:
    // what the task's source lists show.
    void get_info(p2sp_client_info_t& out) const override;

private:
    // The file's source list that owns this source: its file and pool link.
    P2spClientList& list() const { return list_; }
    void set_state(int state, const char* status = nullptr);
    void send(std::uint16_t command, const std::vector<p2sp_udp_range_t>& ranges);
    // Asks for the parts of the range not held yet.
    void resend(bool reconnect);
    bool has_quota() const;
    void give_back_range();
    void stop_for_failures(const char* status) override;
    void post_next_range() override;
    P2spSourceHandler* list_pool() const override;

    p2sp_udp_key_t key_;
    Core_Common::timer_handle retry_timer_;
    mutable std::recursive_mutex state_lock_;
    mutable std::recursive_mutex buffer_lock_;
    mutable std::recursive_mutex time_lock_;
    int state_ = p2sp_state_new_client;
    std::string status_;
    std::unique_ptr<p2sp_piece_buffer_t> buffer_;
    // The reply bytes taken into the buffer; under buffer_lock_ (the UDP
    // receive thread counts, the GUI thread reads).
    mutable Core_Common::SpeedMeter<11> meter_;
    bool range_complete_ = false;
    std::uint32_t refused_ = 0;
    Core_Common::timestamp_manual request_sent_;
    Core_Common::timestamp_manual last_reply_;
    Core_Common::timestamp_manual busy_since_;
    Core_Common::timestamp_manual receive_wait_;
    Core_Common::timestamp_manual cache_wait_;
    std::uint32_t resend_count_ = 0;
    std::uint32_t busy_count_ = 0;
    std::uint16_t connect_again_ = 0;
    std::uint32_t requested_ = 0;
    std::uint32_t resent_ = 0;
    std::uint64_t total_bytes_ = 0;
    P2spClientList& list_;
};

}  // namespace Core_BitTorrent
