/*
 * Runs one HTTP source as a cycle of ranged requests. download_one_piece picks a range from the
 * pool and starts the request, on_response_header accepts only a valid 206, and on_response_data
 * stores slices until the last byte closes the range and leads to the next request. on_finished
 * deals with a range that is still open by following a redirect, waiting for a retry or stopping.
 * A range_length of 0 means that no range is open, which keeps the same bytes from being given
 * back twice.
 */
#include "core/bittorrent/sources/p2sp_http_client.h"

#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_client_list.h"
#include "core/bittorrent/sources/p2sp_source_handler.h"
#include "core/common/core_globals.h"
#include "core/common/download_link.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/network/httpclient_category.h"
#include "core/network/redirect_rule.h"
#include "core/network/wire_identifiers.h"

#include <boost/bind/bind.hpp>

#include <algorithm>

namespace Core_BitTorrent {

using Core_HTTPClient::http_body_t;
using Core_HTTPClient::http_request_head_t;
using Core_HTTPClient::http_request_t;
using Core_HTTPClient::http_response_head_t;
using Core_HTTPClient::http_response_t;

p2sp_http_client_t::p2sp_http_client_t(P2spClientList& list, std::string text1_, std::string text2_,
                                       p2sp_source_kind_enum kind_)
    : P2spClient(list.pool, std::move(text1_), std::move(text2_), kind_), list_(list) {
    // The base constructor sized the bit field from this same pool link, so the marks are made
    // only when it is set.
    if (P2spSourceHandler* pool = list.pool) {
        const CFileEntry& file = *list.entry();
        pool->mark_range_pieces(file.offset(), file.size(), pieces);
    }
    // Drawn once, so the source's row keeps the same address for its whole life; get_info shows it
    // in place of the remote one while debug events are off.
    if (!text2.empty()) fake_ip_ = Core_Common::random_uint32();
}

p2sp_http_client_t::~p2sp_http_client_t() = default;

void p2sp_http_client_t::set_url(const std::string& url, std::uint16_t major, std::uint16_t minor) {
    url_ = url;
    // Only the request's copy is scrambled below; url_ stays plain for the log, for address_text
    // and for judging redirects. Versions 1.6 and 2.0 count as newer than 1.5, while 1.5 itself
    // does not.
    request_.url = url;
    const bool newer_than_1_5 = major > 1 || (major == 1 && minor > 5);
    if (kind == p2sp_source_vip_mirror || (kind == p2sp_source_share_user && newer_than_1_5)) {
        Core_Common::scramble_url_path(request_.url);
    }
}

// The wait states are left out, so P2spClientList::cancel_range passes over a source that is only
// waiting for its retry timer.
bool p2sp_http_client_t::is_active() const {
    return state_ == p2sp_state_connecting || state_ == p2sp_state_receiving || state_ == p2sp_state_requesting;
}

bool p2sp_http_client_t::is_in_current_range(std::uint64_t offset, std::uint32_t length) const {
    return range_length > 0 && offset >= range_offset && offset + length <= range_offset + range_length;
}

void p2sp_http_client_t::set_status(const std::string& plain, const std::string& detail) {
    status_ = Core_Common::core_debug_enabled.load() ? plain + detail : plain;
}

void p2sp_http_client_t::log_status(bool error) {
    P2spSourceHandler* pool = list().pool;
    if (!pool) return;
    std::string line = "P2SP peer #" + std::to_string(number) + " " + url_ + ": ";
    const int status = connection().response().status;
    if (status != 0) line += "HTTP " + std::to_string(status) + ", ";
    pool->log_source(Core_Common::utf8_to_wide(line + status_), error);
}

void p2sp_http_client_t::post_next_range() {
    sender.post(boost::bind(&p2sp_http_client_t::download_one_piece, this, true), "p2sp_http_client_t::download_one_piece");
}

void p2sp_http_client_t::arm_retry(std::int32_t seconds) {
    retry_timer_.set_timer_seconds(seconds, false, retry_timer_name,
                                   boost::bind(&p2sp_http_client_t::download_one_piece, this, true));
}

void p2sp_http_client_t::give_back_rest() {
    if (P2spSourceHandler* pool = list().pool) {
        // received_ counts bytes handed to the pool, so a partial slice still in the buffer goes
        // back as well. For a range of 65536 bytes at 131072 with 16384 handed on, the 49152 bytes
        // from 147456 are cancelled.
        if (range_length > 0 && received_ < range_length) {
            pool->cancel_p2sp_range(range_offset + received_, range_length - received_, number);
        }
    }
    range_length = 0;
    range_piece = -1;
}

bool p2sp_http_client_t::download_one_piece(bool report) {
    P2spSourceHandler* pool = list().pool;
    const bool priority = is_priority_kind();
    // Web seeds and VIP mirrors pass both switches; other kinds need both of them on.
    if (pool && !((pool->p2sp_enabled() || priority) && (pool->enable_http_ftp() || priority))) {
        state_ = p2sp_state_stop_error;
        return false;
    }
    // A posted call and the retry timer can both lead here; the one that finds a transfer running
    // must not overwrite its range.
    if (transferring) return false;
    if (!pool) {
        state_ = p2sp_state_stop_error;
        return false;
    }
    bool cache_wait_started = false;
    if (!cache_lets_transfer(*pool, cache_wait_started)) {
        if (cache_wait_started) {
            state_ = p2sp_state_wait_cache_flush;
            arm_retry(cache_wait_seconds);
        }
        return false;
    }
    // This flag outlasts download_finish, which resets the failure count but not the flag.
    if (stopped_by_failures()) {
        state_ = p2sp_state_stop_error;
        return false;
    }

    CFileEntry& file = *list().entry();
    // Cleared before the pick, so that is_in_current_range claims nothing of the previous range
    // while the pool chooses.
    range_length = 0;
    range_piece = -1;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t piece = -1;
    const bool found = pool->pick_p2sp_range(
        file, number, pieces, false,
        [this](std::uint64_t o, std::uint32_t n) { return is_in_current_range(o, n); }, offset, length, piece);
    if (found && length > 0) {
        range_offset = offset;
        range_length = length;
        range_piece = piece;
        // The pool counts in torrent bytes, the request in bytes of this file with an inclusive
        // end. For a file at 1000000, a range of 16384 bytes at 1016384 asks for bytes 16384 to
        // 32767.
        const std::uint64_t first = offset - file.offset();
        set_status("downloading", ": offset=" + std::to_string(first) + ", length=" + std::to_string(length));
        request_.range_begin = first;
        request_.range_end = first + length - 1;
        request_.keep_alive = true;
        request_.client_auth = true;
        request_.tcp_caller = Core_Wire::tcp_caller_http_bt_task_p2sp;
        received_ = 0;
        range_answered_ = false;
        transferring = true;
        // After an earlier range the state is still receiving and becomes requesting.
        // on_response_header resets the stopwatch only from connecting, so it runs on across
        // consecutive ranges.
        state_ = state_ == p2sp_state_receiving ? p2sp_state_requesting : p2sp_state_connecting;
        if (!visit(request_)) {
            // The address cannot be requested at all (no usable URL).
            transferring = false;
            give_back_rest();
            state_ = p2sp_state_stop_error;
            status_ = "error, bad url";
            log_status(true);
            return false;
        }
        return true;
    }
    // A pick that succeeds with length 0 finishes the source quietly; only a failed pick asks the
    // pool to reconnect, and only when report is set.
    if (found) {
        state_ = p2sp_state_finished;
        return false;
    }
    if (report) pool->p2sp_httpclient_reconnect(file, number);
    state_ = p2sp_state_finished;
    return false;
}

void p2sp_http_client_t::on_request(const http_request_t&, const http_request_head_t&, std::string&) {}

bool p2sp_http_client_t::on_response_header(const http_response_t& response, const http_response_head_t&,
                                            const std::string&) {
    if (response.client_auth_required) {
        state_ = p2sp_state_stop_error;
        return false;
    }
    // A server that ignores the range and sends the whole file with a 200 is turned away, as its
    // bytes would not begin at the range's offset.
    if (response.status == 206 && response.range_valid) {
        if (state_ == p2sp_state_connecting) stopwatch.reset();
        state_ = p2sp_state_receiving;
        // A server answering another range than the one asked for would
        // have its bytes stored at the wrong place.
        range_answered_ = response.range_first == request_.range_begin && response.range_last == request_.range_end;
        return true;
    }
    state_ = response.status == 503 ? p2sp_state_wait_peer_busy : p2sp_state_stop_error;
    return false;
}

bool p2sp_http_client_t::on_response_data(http_body_t& body) {
    state_ = p2sp_state_receiving;
    if (!body.data || range_length == 0) return true;
    std::string& data = *body.data;
    // The buffer still holds what earlier calls left in it, because only the stored bytes are
    // erased; bytes short of a slice simply wait for more.
    const std::uint64_t n = data.size();
    const std::uint64_t content_length = connection().response().content_length;
    std::uint64_t take = 0;
    bool complete = false;
    if (received_ + n == content_length && content_length <= 0xFFFFFFFFu) {
        take = n;
        complete = true;
    } else {
        // With at least one slice buffered, the boundary computed below lies beyond the bytes
        // already handed on, so the subtraction cannot go below zero.
        if (n < slice_size) return true;
        const std::uint64_t end = range_offset + received_ + n;
        // The cut falls on slice boundaries of the torrent, not of the range. With range_offset
        // 20000, nothing handed on and 30000 bytes buffered, the end 50000 rounds down to 49152
        // and 29152 bytes are taken; later slices then start aligned.
        take = end / slice_size * slice_size - range_offset - received_;
    }
    if (take == 0) return true;
    if (!list().pool) {
        state_ = p2sp_state_stop_error;
        return false;
    }
    if (range_length != content_length || !range_answered_) {
        // Not the range asked for: what did not arrive goes back to the
        // scheduler and the source asks again, a few times only, so that a
        // server that never answers the range is not asked forever.
        give_back_rest();
        transferring = false;
        // Starting from 0, three mismatches are asked again and the fourth stops the source.
        // on_finished draws on the same count, and only a completed range resets it.
        if (++retries_ > max_retries) {
            state_ = p2sp_state_stop_error;
            status_ = "not enough data, giving up";
            log_status(true);
            return false;
        }
        status_ = "not enough data, trying again";
        log_status(false);
        // The range was closed above, so on_finished returns early and does not schedule a second
        // request beside this one.
        post_next_range();
        return false;
    }
    if (complete) {
        status_ = "piece finished";
        retries_ = 0;
        redirects_ = 0;
        // Must be cleared before the next request is posted or its verdict awaited, because
        // download_one_piece turns back while it is set.
        transferring = false;
    }
    P2spSourceHandler* pool = list().pool;
    const std::uint32_t length = static_cast<std::uint32_t>(take);
    bool flag = false;
    bool verdict_pending = false;
    // The piece's check is made off the window's thread: the verdict comes
    // back later, and the range's end (its next request) waits for it.
    const bool stored =
        pool->save_p2sp_slice_verdict_later(data.data(), range_offset + received_, length, number, flag,
                                            verdict_pending, verdict_callback(complete));
    received_ += length;
    data.erase(0, length);
    bool piece_completed = false;
    // The meaning of flag depends on the result: after a successful store it says that the piece
    // was completed, after a failed one an unset flag charges the failure to this source.
    if (!stored) {
        if (!flag) count_failure(range_piece);
    } else {
        piece_completed = flag;
    }
    connection_bytes_ += length;
    // Bytes of a rejected piece are counted as downloaded too.
    pool->count_p2sp_download(kind, length, false);
    if (complete) {
        // Copied because the range is closed first, while end_range still has to tell the pool
        // which bytes were saved.
        const std::uint64_t offset = range_offset;
        const std::uint32_t range = range_length;
        range_length = 0;
        range_piece = -1;
        // The source now stays without a request until the verdict callback calls end_range.
        if (verdict_pending) return true;
        end_range(piece_completed, offset, range);
    }
    return true;
}

P2spSourceHandler* p2sp_http_client_t::list_pool() const { return list().pool; }

void p2sp_http_client_t::stop_for_failures(const char* status) {
    status_ = status;
    log_status(true);
    state_ = p2sp_state_stop_error;
}

p2sp_verdict_callback_t p2sp_http_client_t::verdict_callback(bool range_complete) {
    // The range's values are captured now, since on_response_data clears them before a later
    // verdict arrives.
    return verdict_in_round([this, range_complete, piece = range_piece, offset = range_offset,
                             length = range_length](p2sp_verdict_enum verdict) {
        // Counted before the range ends: if this is the third failure, end_range finds the source
        // stopped and posts nothing.
        if (verdict == p2sp_verdict_failed_alone) count_failure(piece);
        if (range_complete) end_range(verdict == p2sp_verdict_passed, offset, length);
    });
}

// Both ends share one path. A second call in a row adds no bytes, as connection_bytes_ is 0 by
// then, and schedules nothing, as the range is closed.
void p2sp_http_client_t::on_disconnected() { on_finished(); }

void p2sp_http_client_t::on_finished() {
    total_bytes_ += connection_bytes_;
    connection_bytes_ = 0;
    transferring = false;
    if (!list().pool || range_length == 0) {
        // A range that completed has its next request posted already.
        if (!list().pool) state_ = p2sp_state_stop_error;
        return;
    }
    // Given back before the cases below, as each of them either stops the source or has
    // download_one_piece pick a range afresh.
    give_back_rest();
    const http_response_t& response = connection().response();
    const std::string error = connection().error().message();
    const int status = response.status;
    if ((status == 301 || status == 302) && !response.location.empty()) {
        // Five redirects are followed and the sixth stops the source; a completed range starts the
        // count again.
        if (++redirects_ > max_redirects) {
            state_ = p2sp_state_stop_error;
            status_ = "error, too many redirects";
            log_status(true);
            return;
        }
        // A web seed or mirror named by the torrent may move within its host,
        // or to a public one; never to a loopback or private address that
        // nobody named.
        const Core_HTTPClient::redirect_verdict_enum verdict = Core_HTTPClient::judge_redirect(url_, response.location);
        // The verdict compares with url_, the address first given, not with the previous hop, so a
        // chain of redirects cannot drift away step by step.
        if (verdict == Core_HTTPClient::redirect_refused) return stop_for_refused_redirect();
        // The new address stays in the request for later ranges too, while url_ keeps the
        // original.
        request_.url = response.location;
        request_.public_address_only = verdict == Core_HTTPClient::redirect_public_only;
        post_next_range();
        return;
    }
    // The redirect's host resolved to an address that is not public: asking
    // again would only be refused again.
    if (connection().error() == Core_HTTPClient::make_httpclient_error(Core_HTTPClient::httpclient_redirect_refused))
        return stop_for_refused_redirect();
    // This wait leaves retries_ alone, so a server that keeps answering 503 is asked again every
    // 60 seconds without using up its attempts.
    if (status == 503) {
        arm_retry(busy_wait_seconds);
        state_ = p2sp_state_wait_peer_busy;
        set_status("peer busy, retry later", " in " + std::to_string(busy_wait_seconds) + " sec: " + error);
        log_status(false);
        return;
    }
    // A demand for client authentication gets one immediate repeat; retries_ is then 1, so the
    // next demand in a row falls to the rules below.
    if (response.client_auth_required && retries_ == 0) {
        request_.client_auth = true;
        retries_ = 1;
        post_next_range();
        return;
    }
    // A 206 that broke off is retried whatever the count. Other errors need bytes delivered
    // earlier and fewer than three retries, so a 404 on a source that never delivered anything
    // stops it at once.
    if (status == 206 || (total_bytes_ > 0 && retries_ < max_retries)) {
        ++retries_;
        arm_retry(error_wait_seconds);
        state_ = p2sp_state_wait_rcv_timeout;
        set_status("error, retry later", " in " + std::to_string(error_wait_seconds) + " sec: " + error);
        log_status(false);
        return;
    }
    state_ = p2sp_state_stop_timeout;
    set_status("error, retry stopped", " after " + std::to_string(retries_) + " retries: " + error);
    log_status(true);
}

void p2sp_http_client_t::stop_for_refused_redirect() {
    state_ = p2sp_state_stop_error;
    status_ = "error, redirect refused";
    log_status(true);
}

void p2sp_http_client_t::download_finish(bool duplicate) {
    // Verdicts, the timer and posted messages could each start a new request, so all three are
    // dropped before the end state is set.
    end_verdict_round();
    close();
    transferring = false;
    retry_timer_.cancel();
    sender.cancel_pending();
    failures = 0;
    finish_state(duplicate, list().entry()->progress_percent() >= 100, state_, status_);
    if (list().pool && range_length > 0) give_back_rest();
    // Repeated here for a list that has left its pool, where give_back_rest is not called.
    range_length = 0;
    range_piece = -1;
}

void p2sp_http_client_t::get_info(p2sp_client_info_t& out) const {
    const Core_HTTPClient::http_result_t result = get_result();
    out.ip = result.remote_ip;
    out.port = result.remote_port;
    // A fake_ip_ of 0 means that no substitute was drawn, and the remote address is shown.
    if (!Core_Common::core_debug_enabled.load() && fake_ip_ != 0) out.ip = fake_ip_;
    out.download_rate = result.stat.receive_rate;
    out.downloaded = total_bytes_ + result.stat.bytes_received;
    out.text1 = text1;
    out.text2 = text2;
    out.kind = kind;
    out.status = Core_Common::core_debug_enabled.load() ? p2sp_state_text(state_) + status_ : status_;
}

}  // namespace Core_BitTorrent
