#pragma once
// One HTTP address that serves one file of a task: a mirror, a web seed or
// another client of the family. It asks the task for the next byte range of
// its file, fetches it with a ranged GET over the streaming HTTP client,
// hands the bytes on slice-aligned, counts hash failures caused by its data
// and retries after errors with fixed delays. One range at a time; GUI
// thread.
#include "core/bittorrent/sources/p2sp_client.h"
#include "core/bittorrent/sources/p2sp_source_handler.h"
#include "core/common/timer_queue.h"
#include "core/network/interface_http_client.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Core_BitTorrent {

class P2spClientList;

class p2sp_http_client_t : public Core_HTTPClient::InterfaceHTTPClient, public P2spClient {
public:
    static constexpr const char* retry_timer_name = "BT::P2SP::retry";
    static constexpr std::uint32_t slice_size = 16384;
    static constexpr std::int32_t cache_wait_seconds = 8;
    static constexpr std::int32_t busy_wait_seconds = 60;
    static constexpr std::int32_t error_wait_seconds = 10;
    static constexpr std::uint16_t max_retries = 3;
    // Consecutive redirects followed before the source gives up.
    static constexpr int max_redirects = 5;

    p2sp_http_client_t(P2spClientList& list, std::string text1, std::string text2, p2sp_source_kind_enum kind);
    ~p2sp_http_client_t() override;

    // Stores the address; the path and query are scrambled for VIP mirrors
    // and for family clients newer than 1.5.
    void set_url(const std::string& url, std::uint16_t major, std::uint16_t minor);
    // Mirrors only.
    void set_referer(const std::string& referer) { request_.referer = referer; }
    void set_cookie(const std::string& cookie) { request_.cookie = cookie; }
    void set_groups(std::uint32_t group_1, std::uint32_t group_2) {
        request_.group_1 = group_1;
        request_.group_2 = group_2;
    }

    // --- P2spClient ----------------------------------------------------------
    bool is_active() const override;
    void download_finish(bool duplicate) override;
    bool download_one_piece(bool report) override;

    void get_info(p2sp_client_info_t& out) const override;
    int state() const override { return state_; }
    std::string address_text() const override { return url_; }
    bool is_transferring() const override {
        return state_ == p2sp_state_receiving || state_ == p2sp_state_requesting;
    }
    std::uint16_t retries() const override { return retries_; }

    bool is_in_current_range(std::uint64_t offset, std::uint32_t length) const;
    const std::string& status_text() const { return status_; }
    const std::string& url() const { return url_; }
    const std::string& request_url() const { return request_.url; }
    std::uint64_t total_bytes() const { return total_bytes_; }

    // --- InterfaceHTTPClient -------------------------------------------------
    void on_request(const Core_HTTPClient::http_request_t& request, const Core_HTTPClient::http_request_head_t& head,
                    std::string& text) override;
    bool on_response_header(const Core_HTTPClient::http_response_t& response,
                            const Core_HTTPClient::http_response_head_t& head, const std::string& header_text) override;
    bool on_response_data(Core_HTTPClient::http_body_t& body) override;
    void on_disconnected() override;
    void on_finished() override;

private:
    // The file's source list that owns this source: its file and pool link.
    P2spClientList& list() const { return list_; }
    void arm_retry(std::int32_t seconds);
    // Gives back what of the current range did not arrive, and clears it.
    void give_back_rest();
    // The wording of a status with the HTTP result's error, or without it
    // while the debug events are off.
    void set_status(const std::string& plain, const std::string& detail);
    // Writes the status, with the answer's HTTP status when there is one, to
    // the task's event log.
    void log_status(bool error);
    // A redirect led to a loopback or private address that the torrent did
    // not name: the source stops.
    void stop_for_refused_redirect();
    void stop_for_failures(const char* status) override;
    void post_next_range() override;
    P2spSourceHandler* list_pool() const override;
    // What the source does with the verdict on a piece its bytes of the
    // current range completed, told later: the failure counted and, for the
    // range's last bytes, the range ended then.
    p2sp_verdict_callback_t verdict_callback(bool range_complete);

    Core_HTTPClient::http_request_t request_;
    std::string url_;
    std::uint32_t received_ = 0;
    std::uint16_t retries_ = 0;
    int redirects_ = 0;
    Core_Common::timer_handle retry_timer_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t connection_bytes_ = 0;
    int state_ = p2sp_state_new_client;
    std::uint32_t fake_ip_ = 0;
    std::string status_;
    // The response answers the range asked for (206 with its first and last
    // byte).
    bool range_answered_ = false;
    P2spClientList& list_;
};

}  // namespace Core_BitTorrent
