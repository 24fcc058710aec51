#pragma once
// What every extra source of a file (an HTTP mirror, a web seed or a UDP
// source of the product's own family) shares: the range of
// the torrent it is fetching now, the pieces it may deliver, its identity
// and whether the connect round may start it. The source kinds derive from
// it and give the operations the file's list, the piece manager and the
// task's source lists use on any of them. GUI thread.
#include "core/bittorrent/base/bit_field.h"
#include "core/bittorrent/sources/p2sp_source_handler.h"
#include "core/common/message_sender.h"
#include "core/common/timestamp.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Core_BitTorrent {

class P2spSourceHandler;

enum p2sp_source_kind_enum : int {
    p2sp_source_share_user = 0,  // another client of the family serving the file
    p2sp_source_mirror = 1,
    p2sp_source_web_seed = 3,
    p2sp_source_vip_mirror = 5,
};

// Where a source stands; the texts are the names shown in source lists.
enum p2sp_client_state_enum : int {
    p2sp_state_new_client = 0,
    p2sp_state_connecting = 1,
    p2sp_state_receiving = 2,
    p2sp_state_requesting = 3,
    p2sp_state_wait_cache_flush = 4,
    p2sp_state_wait_peer_busy = 5,
    p2sp_state_wait_rcv_timeout = 6,
    p2sp_state_finished = 7,
    p2sp_state_stop_error = 8,
    p2sp_state_stop_timeout = 9,
    p2sp_state_stop_by_user = 10,
    p2sp_state_stop_duplicate = 11,
};
const char* p2sp_state_text(int state);

// One row of a task's source lists.
struct p2sp_client_info_t {
    std::uint32_t ip = 0;  // network order
    std::uint16_t port = 0;
    std::uint32_t download_rate = 0;
    std::uint64_t downloaded = 0;
    std::string text1;
    std::string text2;
    int kind = p2sp_source_mirror;
    std::string status;
};

class P2spClient {
public:
    // Takes the next number of the counter shared with peer records; the
    // bit field is sized to the torrent when the file's source list has a
    // pool link (`pool`, may be null).
    explicit P2spClient(P2spSourceHandler* pool, std::string text1 = {}, std::string text2 = {},
                        p2sp_source_kind_enum kind = p2sp_source_mirror);
    virtual ~P2spClient() = default;
    P2spClient(const P2spClient&) = delete;
    P2spClient& operator=(const P2spClient&) = delete;

    bool is_priority_kind() const { return kind == p2sp_source_web_seed || kind == p2sp_source_vip_mirror; }

    // Connecting to its server or fetching a range.
    virtual bool is_active() const = 0;
    // Ends the current request; duplicate: the range arrived from elsewhere.
    virtual void download_finish(bool duplicate) = 0;
    // Asks the piece manager for the next range and requests it; report:
    // tell the task's extra-source client when none is left.
    virtual bool download_one_piece(bool report) = 0;

    // What the task's source lists show of it: the display record, the
    // state (p2sp_client_state_enum) and where it fetches from (an HTTP
    // source's URL, a UDP source's "a.b.c.d:port"; also what tells two
    // sources of a list apart).
    virtual void get_info(p2sp_client_info_t& out) const = 0;
    virtual int state() const = 0;
    virtual std::string address_text() const = 0;
    // Data of the current range is under way; by default while a request
    // for it is out.
    virtual bool is_transferring() const { return transferring; }
    // Attempts at the current request after errors; sources that do not
    // retry show 0.
    virtual std::uint16_t retries() const { return 0; }

    // The end state of a source that was still working when its request was
    // ended: finished when its file is complete, else stopped (by the user,
    // or as a duplicate); other states stay.
    static void finish_state(bool duplicate, bool file_complete, int& state, std::string& status);

    // Whether the storage cache lets a new range start: not while it is over
    // its limit, nor, once it was, until it is below its resume level
    // (`cache_wait`). `started` tells that this call began the wait.
    bool cache_lets_transfer(P2spSourceHandler& pool, bool& started);

    // What the source does with the verdict on a piece its bytes completed,
    // when the verdict comes later (P2spSourceHandler::
    // save_p2sp_slice_verdict_later): `then` hears it from the piece
    // manager's message only while the source lives and its request was not
    // ended since (a verdict of an earlier round counts for nothing).
    p2sp_verdict_callback_t verdict_in_round(p2sp_verdict_callback_t then);
    // The current request ends: verdicts still on their way are dropped.
    void end_verdict_round() { ++verdict_round_; }

    // The connect round may start it: offered when a service result or a
    // web seed lists it, taken out when the round tries it.
    bool is_candidate() const { return candidate_; }
    void offer_to_connect_round() { candidate_ = true; }
    void leave_connect_round() { candidate_ = false; }

    // Hash failures of pieces fed by this source alone before it stops.
    static constexpr std::uint16_t max_failures = 3;

    // The current range: first byte in the torrent and length (0: none).
    std::uint64_t range_offset = 0;
    std::uint32_t range_length = 0;
    std::int32_t range_piece = -1;
    bool transferring = false;
    // Pieces this source may deliver.
    BitField pieces;
    // Hash failures of pieces fed by this source alone.
    std::uint16_t failures = 0;
    const std::uint32_t number;  // shown as "P2SP peer #" number
    // An HTTP share user's name text and type; empty for mirrors and seeds.
    std::string text1;
    std::string text2;
    Core_Common::timestamp_manual stopwatch;  // started by a transfer's first data
    const p2sp_source_kind_enum kind;
    bool cache_wait = false;  // waits for the storage cache to drain
    // Posts the source's deferred work to the GUI thread; what is still
    // waiting is dropped with the source.
    Core_Common::message_sender sender;

protected:
    // A piece failed on this source's data alone: the source no longer
    // offers it, and stops after max_failures.
    void count_failure(std::int32_t piece);
    // The range is done (its piece's verdict known): a piece it completed is
    // cancelled elsewhere, and the next range asked for unless the source
    // stopped for its failures.
    void end_range(bool piece_completed, std::uint64_t offset, std::uint32_t length);
    bool stopped_by_failures() const { return stopped_by_failures_; }

private:
    // The source kind's own steps of the two above: its stop with the
    // status text, the next range's request posted, and the handler of its
    // file's list (null once the list left its pool).
    virtual void stop_for_failures(const char* status) = 0;
    virtual void post_next_range() = 0;
    virtual P2spSourceHandler* list_pool() const = 0;

    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
    std::uint64_t verdict_round_ = 0;
    bool stopped_by_failures_ = false;
    bool candidate_ = false;
};

}  // namespace Core_BitTorrent
