#pragma once
// What the extra sources of a task (HTTP mirrors, web seeds, UDP sources)
// ask of the task while it runs them: ranges of the piece scheduler, the
// storing of what they received, the meters, the storage cache throttle and
// the report of a source that found nothing more to fetch. A file's source
// list holds it as its pool link while the task runs extra sources.
#include <cstdint>
#include <functional>
#include <string>

namespace Core_BitTorrent {

class BitField;
class CFileEntry;

// The verdict on a piece whose last bytes a source delivered, when it comes
// after the call that stored them (see save_p2sp_slice_verdict_later).
enum p2sp_verdict_enum : int {
    p2sp_verdict_passed = 0,
    // Failed its hash check; the piece held data of this source alone, or
    // of others too.
    p2sp_verdict_failed_alone = 1,
    p2sp_verdict_failed_shared = 2,
    // None: the piece's data was lost or forgotten before its check ended.
    p2sp_verdict_none = 3,
};
using p2sp_verdict_callback_t = std::function<void(p2sp_verdict_enum verdict)>;

class P2spSourceHandler {
public:
    // True when [offset, offset + length) of the torrent is already what the
    // asking source fetches.
    using range_test_t = std::function<bool(std::uint64_t offset, std::uint32_t length)>;

    virtual ~P2spSourceHandler() = default;

    virtual std::uint32_t piece_count() const = 0;
    // The piece's length (the last one may be short); 0 for no such piece.
    virtual std::uint32_t piece_size(std::int32_t piece) const = 0;
    // Sets every piece lying wholly inside the torrent's bytes.
    virtual void mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const = 0;
    // The task's EnableHttpFtp, and the extra-source switch of the options:
    // sources other than web seeds and VIP mirrors run only with both.
    virtual bool enable_http_ftp() const = 0;
    virtual bool p2sp_enabled() const = 0;
    // The storage cache's throttle of new requests.
    virtual bool cache_over_limit() = 0;
    virtual bool cache_below_resume() = 0;
    // The bandwidth groups of the task's peers and of its extra sources.
    virtual std::uint32_t group_id() const = 0;
    virtual std::uint32_t p2sp_group_id() const = 0;

    // The next range of the file for the source: at most 64 KiB with small
    // set, else 1 MiB; false when none (always for a restricted task).
    virtual bool pick_p2sp_range(const CFileEntry& file, std::uint32_t source, const BitField& have, bool small,
                                 const range_test_t& skip, std::uint64_t& offset, std::uint32_t& length,
                                 std::int32_t& piece) = 0;
    // Gives back a range the source will not deliver.
    virtual void cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source) = 0;
    // Stores received bytes. True when stored; flag then tells that they
    // completed a verified piece. False when refused (a piece failed its
    // hash check, or the task is restricted); flag then tells that the
    // failed piece also had data from other sources. When the bytes
    // complete a piece that is checked off the window's thread, true is
    // returned with flag false and `verdict_pending` set, and `later` hears
    // the verdict from a message.
    virtual bool save_p2sp_slice_verdict_later(const char* data, std::uint64_t offset, std::uint32_t length,
                                               std::uint32_t source, bool& flag, bool& verdict_pending,
                                               const p2sp_verdict_callback_t& later) = 0;
    // A range completed a piece: the same bytes are cancelled at the peers
    // and at the other extra sources.
    virtual void on_p2sp_slice_saved(std::uint64_t offset, std::uint32_t length) = 0;
    // Bytes a source of the kind delivered (the meters and byte totals);
    // over_udp for a UDP source, whose bytes pass no link of the task.
    virtual void count_p2sp_download(int kind, std::uint32_t bytes, bool over_udp) = 0;
    // A source found nothing more to fetch in its file.
    virtual void p2sp_httpclient_reconnect(CFileEntry& file, std::uint32_t source) = 0;
    // A line of the task's event log about a source (an error line when
    // error is set).
    virtual void log_source(const std::wstring& text, bool error) = 0;
};

}  // namespace Core_BitTorrent
