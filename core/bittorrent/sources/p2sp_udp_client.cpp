/*
 * Fetches one range at a time from a UDP peer and passes it to the task. download_one_piece picks
 * a range, resets the buffer and sends the requests; on_response files the replies and posts
 * on_range_complete when nothing is missing, which stores the bytes and leads on to the next
 * range. Meanwhile on_timer_retry watches for silence and either asks again for the gaps, waits,
 * or gives up. Separate locks guard the state, the clocks and the range with its buffer; the state
 * lock may be taken inside either of the others, while the time and buffer locks are not nested.
 */
#include "core/bittorrent/sources/p2sp_udp_client.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_client_list.h"
#include "core/bittorrent/sources/p2sp_source_handler.h"
#include "core/bittorrent/sources/p2sp_udp_packet_meter.h"
#include "core/common/core_globals.h"
#include "core/common/core_logger.h"
#include "core/common/interface_log.h"
#include "core/common/ip_address.h"
#include "core/common/random_source.h"
#include "core/common/vector_buffer.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cstring>

namespace Core_BitTorrent {

namespace {

void log_refused(const std::string& text) {
    if (!Core_Common::core_debug_enabled) return;
    Core_Common::InterfaceLog::write(text, Core_Common::log_p2sp_udp, Core_Common::log_level_debug);
}

}  // namespace

p2sp_udp_client_t::p2sp_udp_client_t(P2spClientList& list, std::string text1_, std::string text2_,
                                     p2sp_source_kind_enum kind_, std::uint32_t address, std::uint16_t port)
    : P2spClient(list.pool, std::move(text1_), std::move(text2_), kind_), list_(list) {
    const CFileEntry& file = *list.entry();
    std::memcpy(key_.hash, file.file_hash().data(), sizeof key_.hash);
    // The key is made of the file's hash and size plus the peer's address and port; requests are
    // sent with it and the source is registered under it.
    key_.value = file.size();
    key_.address = address;
    key_.port = port;
    if (P2spSourceHandler* pool = list.pool) {
        pool->mark_range_pieces(file.offset(), file.size(), pieces);
        // In a one-piece torrent piece 0 may be shorter than the nominal length, which does no
        // harm: its start is 0 whatever the length. Without a pool buffer_ stays null, and
        // download_one_piece stops before using it.
        buffer_ = std::make_unique<p2sp_piece_buffer_t>(pool->piece_count(), pool->piece_size(0));
    }
    // Registered last, because replies may come in on the receive thread from here on and need the
    // key and buffer in place.
    if (P2spUDPClientManage* manage = P2spUDPClientManage::instance()) manage->add_client(key_, this);
}

p2sp_udp_client_t::~p2sp_udp_client_t() {
    // After this no reply reaches the source on the receive thread.
    if (P2spUDPClientManage* manage = P2spUDPClientManage::instance()) manage->remove_client(this);
    retry_timer_.cancel();
    sender.cancel_pending();
}

// Cuts a range into requests of at most sub_request_size bytes and turns torrent offsets into
// offsets within the file, which is what the peer is asked in. A range of two and a half times
// that size gives two full requests and a half one. The offset must not be below file_offset, or
// the unsigned subtraction wraps, and sub_request_size has to fit 16 bits.
std::vector<p2sp_udp_range_t> p2sp_udp_client_t::sub_requests(std::uint64_t offset, std::uint64_t length,
                                                              std::uint64_t file_offset) {
    std::vector<p2sp_udp_range_t> out;
    for (std::uint64_t done = 0; done < length;) {
        const auto n = static_cast<std::uint16_t>(std::min<std::uint64_t>(sub_request_size, length - done));
        out.push_back({offset + done - file_offset, n});
        done += n;
    }
    return out;
}

// One minute after the first busy reply for a range, two after the second, five from the third on.
std::int64_t p2sp_udp_client_t::busy_wait_ms(std::uint32_t busy) {
    if (busy <= 1) return 60000;
    if (busy == 2) return 120000;
    return 300000;
}

int p2sp_udp_client_t::state() const {
    std::lock_guard<std::recursive_mutex> guard(state_lock_);
    return state_;
}

std::string p2sp_udp_client_t::address_text() const {
    return Core_Common::ip_to_string(key_.address) + ":" + std::to_string(key_.port);
}

std::string p2sp_udp_client_t::status_text() const {
    std::lock_guard<std::recursive_mutex> guard(state_lock_);
    return status_;
}

void p2sp_udp_client_t::get_info(p2sp_client_info_t& out) const {
    out.ip = key_.address;
    out.port = key_.port;
    {
        // The meter is fed by on_response under this lock, so both figures are read under it as
        // well.
        std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
        out.download_rate = static_cast<std::uint32_t>(meter_.average());
        out.downloaded = static_cast<std::uint64_t>(meter_.get_total());
    }
    out.text1 = text1;
    out.text2 = text2;
    out.kind = kind;
    const int now = state();
    const std::string status = status_text();
    out.status = Core_Common::core_debug_enabled.load() ? p2sp_state_text(now) + status : status;
}

std::uint32_t p2sp_udp_client_t::refused_replies() const {
    std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
    return refused_;
}

// A null status keeps the former text. This is also called with the time lock held, so code
// holding the state lock must not go on to take the time lock.
void p2sp_udp_client_t::set_state(int state, const char* status) {
    std::lock_guard<std::recursive_mutex> guard(state_lock_);
    state_ = state;
    if (status) status_ = status;
}

// The waiting states do not count as active, although a range may still be assigned during them.
bool p2sp_udp_client_t::is_active() const {
    const int s = state();
    return s == p2sp_state_connecting || s == p2sp_state_receiving || s == p2sp_state_requesting;
}

// Without a meter there is no limit.
bool p2sp_udp_client_t::has_quota() const {
    p2sp_udp_packet_meter_t* meter = p2sp_udp_packet_meter();
    return !meter || meter->sent.quota_left() != 0;
}

// Splits the ranges over packets of at most max_request_ranges: twice that number plus one leaves
// as three packets. An empty list still sends one packet, which the cancel command relies on.
void p2sp_udp_client_t::send(std::uint16_t command, const std::vector<p2sp_udp_range_t>& ranges) {
    P2spUDPClientManage* manage = P2spUDPClientManage::instance();
    if (!manage) return;
    const std::size_t per = P2spUDPClientManage::max_request_ranges;
    if (ranges.empty()) {
        manage->send_request(key_, command, ranges);
        return;
    }
    for (std::size_t at = 0; at < ranges.size(); at += per) {
        const auto end = ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), at + per));
        manage->send_request(key_, command, std::vector<p2sp_udp_range_t>(ranges.begin() + static_cast<std::ptrdiff_t>(at), end));
    }
}

bool p2sp_udp_client_t::download_one_piece(bool report) {
    P2spSourceHandler* pool = list().pool;
    // Family clients and mirrors need the task's EnableHttpFtp; every kind
    // needs the extra-source switch.
    const bool needs_task_switch = kind == p2sp_source_share_user || kind == p2sp_source_mirror;
    // Tested before the check for a running transfer, so a switch turned off midway still moves
    // the source to the stop state; the next tick of the retry timer then gives the range back.
    if (!global_options().bt.p2sp_enabled || (needs_task_switch && !(pool && pool->enable_http_ftp()))) {
        set_state(p2sp_state_stop_error);
        return false;
    }
    if (transferring) return false;
    if (!pool || !buffer_) {
        set_state(p2sp_state_stop_error);
        return false;
    }
    bool cache_wait_started = false;
    if (!cache_lets_transfer(*pool, cache_wait_started)) {
        if (cache_wait_started) {
            std::lock_guard<std::recursive_mutex> guard(time_lock_);
            cache_wait_.reset();
            set_state(p2sp_state_wait_cache_flush);
        }
        return false;
    }
    if (stopped_by_failures()) {
        set_state(p2sp_state_stop_error);
        return false;
    }
    if (!has_quota()) {
        // Tries again after 500 to 5499 ms; the random part keeps sources that ran out of quota
        // together from all returning at once.
        const std::uint32_t delay = Core_Common::random_uint32() % 5000 + 500;
        retry_timer_.set_timer(delay, true, pending_timer_name,
                               boost::bind(&p2sp_udp_client_t::download_one_piece, this, true));
        return false;
    }

    CFileEntry& file = *list().entry();
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t piece = -1;
    {
        std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
        range_length = 0;
        range_piece = -1;
    }
    const bool found = pool->pick_p2sp_range(
        file, number, pieces, true,
        [this](std::uint64_t o, std::uint32_t n) {
            return range_length > 0 && o >= range_offset && o + n <= range_offset + range_length;
        },
        offset, length, piece);
    if (found && length > 0) {
        const std::vector<p2sp_udp_range_t> ranges = sub_requests(offset, length, file.offset());
        {
            // Buffer and range change together under one lock, so a reply is checked against
            // either the old range or the new one, never a mixture.
            std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
            buffer_->clear();
            buffer_->add_piece(static_cast<std::uint32_t>(piece), pool->piece_size(piece));
            range_offset = offset;
            range_length = length;
            range_piece = piece;
            range_complete_ = false;
        }
        transferring = true;
        requested_ += static_cast<std::uint32_t>(ranges.size());
        {
            std::lock_guard<std::recursive_mutex> guard(state_lock_);
            // A source that was just receiving is known to answer, so it goes to requesting and is
            // judged by the silence since its last reply. Any other starts as connecting, judged
            // by the time since the request was sent.
            state_ = state_ == p2sp_state_receiving ? p2sp_state_requesting : p2sp_state_connecting;
            status_ = "downloading";
        }
        {
            std::lock_guard<std::recursive_mutex> guard(time_lock_);
            if (state() == p2sp_state_connecting) {
                last_reply_.started = false;
                resend_count_ = 0;
            }
            request_sent_.reset();
            receive_wait_.started = false;
            connect_again_ = 0;
            busy_since_.started = false;
            busy_count_ = 0;
        }
        // Sent only after range, state and clocks are set: on_response drops a reply that finds
        // the source in an inactive state or no range assigned.
        send(P2spUDPClientManage::command_request, ranges);
        retry_timer_.set_timer(retry_period_ms, true, retry_timer_name,
                               boost::bind(&p2sp_udp_client_t::on_timer_retry, this));
        return true;
    }
    if (!found && report) pool->p2sp_httpclient_reconnect(file, number);
    set_state(p2sp_state_finished);
    return false;
}

void p2sp_udp_client_t::on_response(const p2sp_udp_reply_t& reply) {
    const int now = state();
    if (now != p2sp_state_connecting && now != p2sp_state_receiving && now != p2sp_state_requesting) return;
    // Any reply proves the peer alive, even a 200 without data; the busy and error branches below
    // replace this state.
    set_state(p2sp_state_receiving);
    bool complete = false;
    if (reply.command == 200 && reply.data_length > 0) {
        {
            std::lock_guard<std::recursive_mutex> time(time_lock_);
            busy_since_.started = false;
            if (!stopwatch.is_started()) stopwatch.reset();
        }
        std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
        // The peer counts from the start of the file, the buffer from the start of the torrent.
        // For a file at 1000000, a reply at 500 belongs at 1000500.
        const std::uint64_t at = list().entry()->offset() + reply.data_offset;
        // A finished range refuses further replies too; otherwise a late duplicate would find the
        // range held again and post its completion a second time.
        if (range_length == 0 || range_complete_ || at < range_offset ||
            at + reply.data_length > range_offset + range_length) {
            // Bytes nobody asked for are never kept.
            ++refused_;
            log_refused("udp peer reply outside the requested range: offset=" + std::to_string(reply.data_offset) +
                        ", length=" + std::to_string(reply.data_length));
        } else {
            buffer_->write(static_cast<std::uint32_t>(range_piece), reply.data, at, reply.data_length);
            // Counts what arrived, including bytes the buffer already had.
            meter_.add(reply.data_length);
            complete = range_complete_ =
                buffer_->is_range_held(static_cast<std::uint32_t>(range_piece), range_offset, range_length);
        }
    } else if (reply.command == 503) {
        {
            std::lock_guard<std::recursive_mutex> time(time_lock_);
            // The count outlives the resend that follows a wait and is zeroed only for a new
            // range, so repeated busy replies lengthen the wait.
            ++busy_count_;
            if (!busy_since_.is_started()) busy_since_.reset();
        }
        set_state(p2sp_state_wait_peer_busy, "peer busy, waiting for retry");
    } else if (reply.command != 200) {
        set_state(p2sp_state_stop_error, "peer error");
    }
    {
        std::lock_guard<std::recursive_mutex> time(time_lock_);
        last_reply_.reset();
        resend_count_ = 0;
        connect_again_ = 0;
    }
    // Posted rather than called, so storing does not run inside the handling of the reply, and
    // with the buffer lock already released.
    if (complete) {
        sender.post(boost::bind(&p2sp_udp_client_t::on_range_complete, this), "p2sp_udp_client_t::on_range_complete");
    }
}

void p2sp_udp_client_t::on_range_complete() {
    Core_Common::vector_buffer data;
    bool read = false;
    {
        std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
        // The range may have been given back between the posting and this call; its length is then
        // zero, nothing is read and the source stops.
        if (range_length > 0) {
            read = buffer_->read(static_cast<std::uint32_t>(range_piece), range_offset, range_length, data);
        }
        if (read) buffer_->clear();
    }
    if (!read) {
        set_state(p2sp_state_stop_error);
        give_back_range();
        return;
    }
    transferring = false;
    // Only the text changes. Keeping the receiving state lets the next range start as requesting
    // instead of connecting.
    set_state(state(), "finished");
    retry_timer_.cancel();
    P2spSourceHandler* pool = list().pool;
    if (!pool) return;
    // Copied because the members are cleared below, while a verdict may arrive long after that.
    const std::uint64_t offset = range_offset;
    const std::uint32_t length = range_length;
    const std::int32_t piece = range_piece;
    bool flag = false;
    bool verdict_pending = false;
    // The piece the range completes is checked off the window's thread: its
    // verdict comes back later, and the next range waits for it.
    const bool stored = pool->save_p2sp_slice_verdict_later(
        data.data(), offset, length, number, flag, verdict_pending,
        verdict_in_round([this, piece, offset, length](p2sp_verdict_enum verdict) {
            if (verdict == p2sp_verdict_failed_alone) count_failure(piece);
            end_range(verdict == p2sp_verdict_passed, offset, length);
        }));
    // A refusal with flag set means other sources also had data in the failed piece, so it is not
    // counted against this one.
    if (!stored && !flag) count_failure(piece);
    total_bytes_ += length;
    pool->count_p2sp_download(kind, length, true);
    {
        std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
        range_length = 0;
        range_piece = -1;
    }
    // With a verdict pending the callback ends the range; doing it here as well would end it
    // twice.
    if (!verdict_pending) end_range(stored && flag, offset, length);
}

P2spSourceHandler* p2sp_udp_client_t::list_pool() const { return list().pool; }

void p2sp_udp_client_t::stop_for_failures(const char* status) { set_state(p2sp_state_stop_error, status); }

void p2sp_udp_client_t::post_next_range() {
    sender.post(boost::bind(&p2sp_udp_client_t::download_one_piece, this, true),
                "p2sp_udp_client_t::download_one_piece");
}

// Asks again only for the gaps: with the first 16 KiB of a 64 KiB range held, the requests cover
// the remaining 48 KiB. A reconnect forgets the last reply, so silence is measured from this
// request; a plain resend restarts the reply clock, giving the peer a full silence period before
// the next try.
void p2sp_udp_client_t::resend(bool reconnect) {
    std::vector<p2sp_byte_range_t> missing;
    {
        std::lock_guard<std::recursive_mutex> time(time_lock_);
        request_sent_.reset();
        receive_wait_.started = false;
        busy_since_.started = false;
        if (reconnect) {
            last_reply_.started = false;
            stopwatch.started = false;
        } else {
            last_reply_.reset();
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
        if (range_length == 0) return;
        buffer_->missing_ranges(static_cast<std::uint32_t>(range_piece), range_offset, range_length, missing);
    }
    std::vector<p2sp_udp_range_t> ranges;
    const std::uint64_t file_offset = list().entry()->offset();
    for (const p2sp_byte_range_t& part : missing) {
        const auto more = sub_requests(part.first, part.second - part.first, file_offset);
        ranges.insert(ranges.end(), more.begin(), more.end());
    }
    resent_ += static_cast<std::uint32_t>(ranges.size());
    send(P2spUDPClientManage::command_request, ranges);
    set_state(reconnect ? p2sp_state_connecting : p2sp_state_requesting, "connecting");
}

// Tries the lost requests first and then longer pauses. Where a step needs quota and there is
// none, counters and state stay as they are and a later tick tries again.
void p2sp_udp_client_t::on_timer_retry() {
    const int now = state();
    if (now == p2sp_state_stop_error) {
        give_back_range();
        return;
    }
    enum action_enum { action_none, action_resend, action_reconnect, action_stop };
    action_enum action = action_none;
    {
        // Decided under the time lock, done after it (resending takes the
        // buffer lock, which is never held together with this one).
        std::lock_guard<std::recursive_mutex> time(time_lock_);
        const bool replied = last_reply_.is_started();
        switch (now) {
        case p2sp_state_connecting:
            if (replied || request_sent_.elapsed_milliseconds() <= connect_silence_ms) break;
            // Two resends follow the first unanswered request, then the source pauses. After two
            // such pauses a third silent round stops it, which makes nine requests without an
            // answer; one reply zeroes both counters.
            if (resend_count_ > 1) {
                receive_wait_.reset();
                last_reply_.started = false;
                resend_count_ = 0;
                if (connect_again_ < 2) {
                    set_state(p2sp_state_wait_rcv_timeout, "wait for retry");
                } else {
                    action = action_stop;
                }
            } else if (has_quota()) {
                ++resend_count_;
                action = action_reconnect;
            }
            break;
        case p2sp_state_receiving:
        case p2sp_state_requesting:
            if (!replied || last_reply_.elapsed_milliseconds() <= reply_silence_ms) break;
            // A peer that has already answered gets four resends before the pause.
            if (resend_count_ > 3) {
                receive_wait_.reset();
                last_reply_.started = false;
                resend_count_ = 0;
                set_state(p2sp_state_wait_rcv_timeout, "wait for retry");
            } else if (has_quota()) {
                ++resend_count_;
                action = action_resend;
            }
            break;
        case p2sp_state_wait_cache_flush:
            if (cache_wait_.is_started() && cache_wait_.elapsed_milliseconds() < cache_wait_ms) break;
            if (has_quota()) action = action_reconnect;
            break;
        case p2sp_state_wait_peer_busy:
            if (busy_since_.is_started() && busy_since_.elapsed_milliseconds() < busy_wait_ms(busy_count_)) break;
            if (has_quota()) action = action_reconnect;
            break;
        case p2sp_state_wait_rcv_timeout:
            if (receive_wait_.is_started() && receive_wait_.elapsed_milliseconds() < receive_wait_ms) break;
            if (has_quota()) {
                // Counts the rounds begun after a pause; the connecting case above stops the
                // source once it reaches 2.
                ++connect_again_;
                action = action_reconnect;
            }
            break;
        default:
            break;
        }
    }
    if (action == action_resend || action == action_reconnect) resend(action == action_reconnect);
    if (action == action_stop) {
        // The range goes back to the task so that it can be picked again, here or by another
        // source.
        give_back_range();
        set_state(p2sp_state_stop_timeout, "retry stopped");
    }
}

// Tells the peer to stop, then cancels the timer and the posted calls so that neither starts new
// work, and last returns a range still assigned.
void p2sp_udp_client_t::download_finish(bool duplicate) {
    end_verdict_round();
    send(P2spUDPClientManage::command_cancel, {});
    transferring = false;
    retry_timer_.cancel();
    sender.cancel_pending();
    failures = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(state_lock_);
        finish_state(duplicate, list().entry()->progress_percent() >= 100, state_, status_);
    }
    if (list().pool && range_length > 0) give_back_range();
}

// Takes the range out under the lock and calls the pool after releasing it. Since the length is
// zeroed in the same step, a second call finds nothing and does not cancel the range twice.
void p2sp_udp_client_t::give_back_range() {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(buffer_lock_);
        // Null when the source was created without a pool.
        if (buffer_) buffer_->clear();
        offset = range_offset;
        length = range_length;
        range_length = 0;
        range_piece = -1;
    }
    retry_timer_.cancel();
    if (P2spSourceHandler* pool = list().pool) {
        if (length > 0) pool->cancel_p2sp_range(offset, length, number);
    }
}

}  // namespace Core_BitTorrent
