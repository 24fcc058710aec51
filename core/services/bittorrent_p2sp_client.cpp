/*
 * Finds additional HTTP and UDP sources for the files of one torrent task and starts them step by
 * step. Queries to the share and mirror services, and web seeds, fill a source list per file; a
 * timed connect round then starts waiting sources from those lists. The share reply can supply
 * missing file digests, which the mirror query needs as its keys. A list's pool pointer is set at
 * start and cleared at stop, and replies skip files without it. Running sources reach the task's
 * peer pool through the forwarding methods at the end.
 */
#include "core/services/bittorrent_p2sp_client.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_http_client.h"
#include "core/bittorrent/sources/p2sp_udp_client.h"
#include "core/bittorrent/peer/bittorrent_peer_pool.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/common/byte_values.h"
#include "core/common/core_globals.h"
#include "core/common/display_format.h"
#include "core/common/file_system.h"
#include "core/common/ip_address.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/services/restrict_client.h"

#include <boost/make_shared.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>

namespace Core_BitTorrent {

namespace {

using Core_P2SPClient::p2sp_file_id_t;

// Used both to ask the services and to look files up in the mirror reply, so the two sides must
// build the key the same way: file hash plus size.
p2sp_file_id_t file_id(const CFileEntry& file) { return p2sp_file_id_t(file.file_hash().data(), file.size()); }

// The service codes worth a quick retry: BUSY, CONNECT_FAILED,
// PROTOCOL_ERROR and EXCEPTION.
bool transient(const Core_P2SPClient::p2sp_result_t& result) {
    return result.error.code >= 2 && result.error.code <= 5;
}

std::wstring remaining(std::int32_t seconds) { return Core_Common::format_remaining_time(seconds); }

}  // namespace

BitTorrentP2SPClient::BitTorrentP2SPClient(BitTorrentTask& task) : task_(task) {}

BitTorrentP2SPClient::~BitTorrentP2SPClient() {
    // The timer callbacks capture this and the posted stop call holds a bare list pointer, so both
    // are cancelled before the members go.
    connect_timer_.cancel();
    mirror_timer_.cancel();
    http_share_timer_.cancel();
    sender_.cancel_pending();
    // The four service wrappers cancel their calls as their owners' bases go.
}

void BitTorrentP2SPClient::install_factory(bool installed) {
    if (installed) {
        TaskP2SPClientHandler::set_factory([](BitTorrentTask& task) -> std::unique_ptr<TaskP2SPClientHandler> {
            return std::make_unique<BitTorrentP2SPClient>(task);
        });
    } else {
        // An empty factory takes the lambda's place; clients already created are not touched here.
        TaskP2SPClientHandler::set_factory({});
    }
}

Storage* BitTorrentP2SPClient::storage() const { return task_.loaded_files(); }

// Reads storage() without a null test, so call it only with a file of the storage that is loaded
// now. The file's index must be its position there.
P2spClientList& BitTorrentP2SPClient::sources_of(const CFileEntry& file) const {
    return storage()->sources(static_cast<std::size_t>(file.index()));
}

// Null in two cases: the task has no pool handler, or the handler has no BitTorrent pool. The
// callers below then drop the call or return 0 or false.
BitTorrentPeerPool* BitTorrentP2SPClient::pool() const {
    TaskPeerPoolHandler* pool = task_.peer_pool();
    return pool ? pool->bittorrent_peer_pool() : nullptr;
}

// --- Lifecycle ---------------------------------------------------------------

void BitTorrentP2SPClient::clear_run_query_flags() {
    // Only the flags change. Timers and calls in progress are left alone, unlike in the two cancel
    // methods.
    mirror_running_ = false;
    http_share_running_ = false;
}

void BitTorrentP2SPClient::stop_all_sources(bool force) {
    if (Storage* files = storage()) {
        // Sources are stopped in every list before the first list is destroyed.
        for (std::size_t i = 0; i < files->file_count(); ++i) files->sources(i).stop_all();
        // Stopped sources stay listed (their rows are still shown) while the
        // debug events are on; the next start deletes them.
        const bool destroy = force || !Core_Common::core_debug_enabled.load();
        for (std::size_t i = 0; i < files->file_count(); ++i) {
            P2spClientList& list = files->sources(i);
            if (destroy) list.destroy_all();
            // Without the pointer, a reply or web seed that still comes in adds no source to this
            // file.
            list.pool = nullptr;
        }
    }
    // Comes last, so a round armed while the sources were being stopped is dropped as well.
    connect_timer_.cancel();
}

void BitTorrentP2SPClient::p2sp_start_auto() {
    task_.debug_info(L"p2sp_start_auto");
    Storage* files = storage();
    // A complete task gets no pool pointers here, so replies to the queries below find no file to
    // add sources to.
    if (files && !task_.piece_manage().is_complete()) {
        for (std::size_t i = 0; i < files->file_count(); ++i) files->sources(i).pool = this;
    }
    const bt_options_t& options = global_options().bt;
    if (task_.options().enable_http_ftp && options.p2sp_enabled) {
        // The mirror query that follows may find no digests yet and give up. update_file_hashes
        // calls it again once the share reply has supplied them.
        http_share_query();
        if (options.mirror_query) mirror_query();
        return;
    }
    if (Core_P2SPClient::is_restrict_enabled()) {
        // Lets the share query run although HTTP and FTP are off. Its reply can then restrict the
        // task and fill in digests, but on_http_share_query_result stops before adding sources.
        supervision_check_ = true;
        http_share_query();
    }
}

void BitTorrentP2SPClient::p2sp_stop_auto() {
    task_.debug_info(L"p2sp_stop_auto");
    mirror_query_cancel();
    http_share_cancel();
    stop_all_sources(false);
}

void BitTorrentP2SPClient::mirror_query_cancel() {
    task_.debug_info(L"mirror_query cancel");
    Core_P2SPClient::InterfaceMirrorQuery::mirror_query().cancel();
    mirror_timer_.cancel();
    // With the count back at 0, the next run has its quick retries again.
    mirror_retries_ = 0;
    mirror_running_ = false;
}

void BitTorrentP2SPClient::http_share_cancel() {
    task_.debug_info(L"http_share cancel");
    Core_P2SPClient::InterfaceHTTPShareQuery::http_share_query().cancel();
    http_share_timer_.cancel();
    http_share_retries_ = 0;
    http_share_running_ = false;
}

void BitTorrentP2SPClient::stop_file_sources(const std::vector<std::int32_t>& files) {
    Storage* layout = storage();
    if (!layout) return;
    for (std::int32_t index : files) {
        // The sources only stop. They stay listed and the list keeps its pool pointer, so a later
        // reply can still add to it. Indices outside the layout are skipped.
        if (index >= 0 && std::size_t(index) < layout->file_count()) layout->sources(index).stop_all();
    }
}

// --- The connect round ---------------------------------------------------------

void BitTorrentP2SPClient::arm_connect(std::uint32_t milliseconds, const char* name) {
    // The same timer serves the first round after new sources, the follow-up rounds and the
    // reconnect; the name tells which one is waiting.
    connect_timer_.set_timer(milliseconds, false, name, [this] { p2sp_client_connect(); });
}

std::int32_t BitTorrentP2SPClient::arm_reconnect() {
    // A round due within reconnect_seconds is kept, so many sources asking in turn cannot keep
    // pushing it back. A later one is brought forward. Either way the result is the number of
    // seconds until the round.
    if (connect_timer_.is_armed() && connect_timer_.remaining_seconds() <= reconnect_seconds) {
        return connect_timer_.remaining_seconds();
    }
    arm_connect(reconnect_seconds * 1000, reconnect_timer_name);
    return reconnect_seconds;
}

void BitTorrentP2SPClient::schedule_reconnect() { arm_reconnect(); }

// Starts at most one HTTP and one UDP source per round. Each kind first picks a file, favouring
// the one with the fewest active sources, then tries that file's waiting sources in list order
// until one gets work. If more were waiting, the timer brings the next round.
void BitTorrentP2SPClient::p2sp_client_connect() {
    Storage* files = storage();
    if (!files) return;
    std::uint32_t http_candidates = 0;
    std::int64_t http_file = -1;
    std::int64_t priority_file = -1;
    std::uint32_t fewest = 0;
    for (std::size_t i = 0; i < files->file_count(); ++i) {
        const CFileEntry& file = files->file(i);
        // 1000 permille is a finished file, which needs no more sources.
        if (file.progress_permille() >= 1000) continue;
        std::uint32_t active = 0;
        std::uint32_t candidates = 0;
        bool priority = false;
        sources_of(file).count_http_sources(active, candidates, priority);
        http_candidates += candidates;
        if (candidates == 0) continue;
        // The comparison is strict, so the first file wins a tie. With 2, 1 and 1 active sources
        // in three files that all have a waiting one, the second file is chosen.
        if (http_file < 0 || active < fewest) {
            http_file = static_cast<std::int64_t>(i);
            fewest = active;
        }
        // The first file with a waiting priority source is taken, however many sources it already
        // runs.
        if (priority && priority_file < 0) priority_file = static_cast<std::int64_t>(i);
    }
    // The UDP file: the one with the fewest running UDP sources among those
    // with a waiting one.
    std::uint32_t udp_candidates = 0;
    std::int64_t udp_file = -1;
    std::uint32_t fewest_udp = 0;
    for (std::size_t i = 0; i < files->file_count(); ++i) {
        const CFileEntry& file = files->file(i);
        if (file.progress_permille() >= 1000) continue;
        std::uint32_t active = 0;
        std::uint32_t candidates = 0;
        for (const boost::shared_ptr<P2spClient>& source : sources_of(file).m_udp_clients) {
            if (source->is_candidate()) {
                ++candidates;
            } else {
                // Whatever is not waiting counts as active here.
                ++active;
            }
        }
        udp_candidates += candidates;
        if (candidates > 0 && (udp_file < 0 || active < fewest_udp)) {
            udp_file = static_cast<std::int64_t>(i);
            fewest_udp = active;
        }
    }
    const std::int32_t mode = global_options().bt.p2sp_source_kinds;
    // A priority file overrides the choice by fewest active sources.
    const std::int64_t chosen = priority_file >= 0 ? priority_file : http_file;
    // Modes 0 and 2 allow HTTP sources, 1 and 2 allow UDP sources; another value starts neither.
    if ((mode == 0 || mode == 2) && chosen >= 0) {
        CFileEntry& file = files->file(static_cast<std::size_t>(chosen));
        // A copy: a source that starts may change the list.
        const auto sources = sources_of(file).m_http_clients;
        // The copied shared pointers also keep each source alive if the list drops it during the
        // loop.
        for (const boost::shared_ptr<P2spClient>& source : sources) {
            if (!source->is_candidate()) continue;
            // When a priority file was chosen, ordinary sources are passed over, even if none of
            // the priority ones then starts.
            if (priority_file >= 0 && !source->is_priority_kind()) continue;
            // The source gives up its place whether or not it then gets a piece. If it does not,
            // the loop goes on to the next one.
            source->leave_connect_round();
            if (source->download_one_piece(false)) {
                task_.debug_info(L"add new HTTP connections for file[" + std::to_wstring(chosen) + L"]");
                break;
            }
        }
    }
    if ((mode == 1 || mode == 2) && udp_file >= 0) {
        CFileEntry& file = files->file(static_cast<std::size_t>(udp_file));
        const auto sources = sources_of(file).m_udp_clients;
        for (const boost::shared_ptr<P2spClient>& source : sources) {
            if (!source->is_candidate()) continue;
            source->leave_connect_round();
            if (source->download_one_piece(false)) {
                task_.debug_info(L"add new UDP connections for file[" + std::to_wstring(udp_file) + L"]");
                break;
            }
        }
    }
    // The counts were taken before this round started anything. One candidate of a kind has thus
    // had its turn, while two or more may leave some waiting: 3 HTTP and 1 UDP arm another round,
    // 1 and 1 do not.
    if (http_candidates > 1 || udp_candidates > 1) arm_connect(connect_round_ms, connect_timer_name);
}

void BitTorrentP2SPClient::p2sp_httpclient_reconnect(CFileEntry& file, std::uint32_t source) {
    // Armed before the file is checked, because other files may still have waiting sources when
    // this one is finished.
    const std::int32_t seconds = arm_reconnect();
    const std::wstring index = std::to_wstring(file.index());
    task_.debug_info(L"P2SP peer #" + std::to_wstring(source) + L" got no new slice request from file [" + index +
                     L"], reconnect other files in " + std::to_wstring(seconds) + L" sec: " + file.relative_path());
    if (file.progress_permille() > 999) {
        P2spClientList* list = &sources_of(file);
        // Posted, so stop_all runs after this call has returned and not in the middle of the
        // source's work that led here. The lambda holds a bare pointer: the list must outlive the
        // queued call, or sender_ must be cancelled first.
        sender_.post([list] { list->stop_all(); }, "P2spClientList::stop_all");
        task_.debug_info(L"file [" + index + L"] finished, cancel all HTTP/UDP clients: " + file.relative_path());
    }
}

// --- Sources -------------------------------------------------------------------

void BitTorrentP2SPClient::add_http_source(CFileEntry& file, const std::string& url, int kind,
                                           const std::string& text1, const std::string& text2, std::uint16_t major,
                                           std::uint16_t minor, const std::string& refer,
                                           const std::string& cookies) {
    P2spClientList& list = sources_of(file);
    for (const boost::shared_ptr<P2spClient>& source : list.m_http_clients) {
        // Duplicates are found by the exact URL text. The known source is offered to the round
        // again and keeps its old kind, names, referer and cookies; the new ones are dropped.
        if (source->address_text() == url) {
            source->offer_to_connect_round();
            return;
        }
    }
    const std::string scheme = Core_Common::url_scheme(url);
    // Other schemes are dropped without a message. UDP mirrors have to be sorted out by the
    // caller.
    if (scheme != "http" && scheme != "https") return;
    auto source = boost::make_shared<p2sp_http_client_t>(list, text1, text2, static_cast<p2sp_source_kind_enum>(kind));
    source->set_url(url, major, minor);
    if (!refer.empty()) source->set_referer(refer);
    if (!cookies.empty()) source->set_cookie(cookies);
    // Both ids are 0 while the task has no peer pool.
    source->set_groups(group_id(), p2sp_group_id());
    // The source is set up completely before it is offered and listed, since a round may start any
    // waiting source it finds in the list.
    source->offer_to_connect_round();
    list.m_http_clients.push_back(source);
}

void BitTorrentP2SPClient::add_udp_source(CFileEntry& file, const std::string& url, int kind,
                                          const std::string& text1, const std::string& text2) {
    Core_Common::UrlValue parsed;
    Core_Common::parse_url(url, parsed);
    in_addr address{};
    // The host must be a dotted IPv4 address, because inet_pton resolves no names. Anything else,
    // or port 0, adds nothing.
    if (parsed.port == 0 || ::inet_pton(AF_INET, parsed.host.c_str(), &address) != 1) return;
    P2spClientList& list = sources_of(file);
    // Duplicates are compared by address and port, not by URL, so two URLs that differ only in
    // their path lead to one source.
    const std::string address_text = Core_Common::ip_to_string(address.s_addr) + ":" + std::to_string(parsed.port);
    for (const boost::shared_ptr<P2spClient>& source : list.m_udp_clients) {
        if (source->address_text() == address_text) {
            source->offer_to_connect_round();
            return;
        }
    }
    auto source = boost::make_shared<p2sp_udp_client_t>(list, text1, text2, static_cast<p2sp_source_kind_enum>(kind),
                                                        address.s_addr, parsed.port);
    source->offer_to_connect_round();
    list.m_udp_clients.push_back(source);
}

void BitTorrentP2SPClient::add_web_seed_sources(const std::vector<web_seed_file_t>& files) {
    Core_P2SPClient::mirror_query_result_t result;
    // Web seeds name their files by index: files without a digest of their
    // own would share one key when their sizes are equal.
    Storage* layout = storage();
    if (!layout) return;
    std::size_t count = 0;
    for (const web_seed_file_t& entry : files) {
        // An entry naming a file outside the layout is skipped; the others are still used.
        if (entry.file >= layout->file_count()) continue;
        CFileEntry& file = layout->file(entry.file);
        if (sources_of(file).pool == nullptr) continue;
        for (const std::string& url : entry.urls) {
            add_http_source(file, url, p2sp_source_web_seed, {}, {}, 0, 0, {}, {});
            // Counts the URLs handed over, including those add_http_source finds to be duplicates
            // or drops for their scheme.
            ++count;
        }
    }
    // Web seeds are treated like a successful mirror reply: the failure count is cleared, a round
    // is armed and the next mirror query is set for retry_day_seconds later.
    mirror_retries_ = 0;
    task_.debug_info(L"  total mirrors = " + std::to_wstring(count));
    arm_connect(connect_delay_ms, connect_timer_name);
    if (task_.options().enable_http_ftp) {
        mirror_timer_.set_timer_seconds(retry_day_seconds, false, mirror_timer_name, [this] { mirror_query(); });
    }
}

std::int32_t BitTorrentP2SPClient::retry_delay(const Core_P2SPClient::p2sp_result_t& result, int count) const {
    // count already includes the failure being handled. If max_quick_retries were 3, transient
    // failures 1 and 2 would wait retry_seconds and the third retry_day_seconds. Other errors take
    // the long wait at once.
    return transient(result) && count < max_quick_retries ? retry_seconds : retry_day_seconds;
}

void BitTorrentP2SPClient::add_mirror_sources(const Core_P2SPClient::mirror_query_result_t& result, int kind) {
    if (result.head.failed()) {
        // Raised before the delay is computed, as retry_delay expects. It keeps growing until a
        // success or a cancel resets it.
        ++mirror_retries_;
        const std::int32_t delay = retry_delay(result.head, mirror_retries_);
        mirror_timer_.set_timer_seconds(delay, false, mirror_timer_name, [this] { mirror_query(); });
        task_.debug_error(L"mirror_query error:" + result.head.error_text() + L", retry " +
                          std::to_wstring(mirror_retries_) + L"/" + std::to_wstring(max_quick_retries) + L", " +
                          remaining(delay) + L"sec later");
        return;
    }
    mirror_retries_ = 0;
    task_.debug_info(L"mirror_query return " + std::to_wstring(result.mirrors.size()) + L" files.");
    std::size_t count = 0;
    if (Storage* files = storage()) {
        for (std::size_t i = 0; i < files->file_count(); ++i) {
            CFileEntry& file = files->file(i);
            if (sources_of(file).pool == nullptr) continue;
            // The lookup goes by hash and size, so several files with the same content all receive
            // the mirrors of one entry.
            const auto found = result.mirrors.find(file_id(file));
            if (found == result.mirrors.end()) continue;
            for (const Core_P2SPClient::mirror_url_t& mirror : found->second) {
                ++count;
                if (Core_Common::url_scheme(mirror.url) == "udp") {
                    // UDP mirrors are used only while core debugging is on. Otherwise they are
                    // counted in the total and go no further.
                    if (Core_Common::core_debug_enabled.load()) add_udp_source(file, mirror.url, kind, {}, {});
                    continue;
                }
                add_http_source(file, mirror.url, kind, {}, {}, 0, 0, mirror.refer, mirror.cookies);
            }
        }
    }
    task_.debug_info(L"  total mirrors = " + std::to_wstring(count));
    arm_connect(connect_delay_ms, connect_timer_name);
    // The option is read again because it may have been switched off while the query was running;
    // then no further query is set.
    if (task_.options().enable_http_ftp) {
        mirror_timer_.set_timer_seconds(retry_day_seconds, false, mirror_timer_name, [this] { mirror_query(); });
        task_.debug_info(L"mirror_query OK, retry " + remaining(retry_day_seconds) + L"sec later");
    }
}

// --- Mirror query --------------------------------------------------------------

void BitTorrentP2SPClient::mirror_query() {
    // A call made while a query is running does nothing, so the timer, the start and the share
    // reply may all call this freely.
    if (!task_.options().enable_http_ftp || mirror_running_) return;
    mirror_running_ = true;
    std::vector<p2sp_file_id_t> ids;
    if (Storage* files = storage()) {
        for (std::size_t i = 0; i < files->file_count(); ++i) {
            const CFileEntry& file = files->file(i);
            if (file.is_skipped() || file.size() == 0 || file.bytes_present() >= file.size()) continue;
            // A file without a digest has no usable key yet. The share reply may supply one, and
            // update_file_hashes then asks again.
            if (Core_Common::all_zero(file.file_hash())) continue;
            // Only program files are asked for at the mirror service.
            const std::wstring ext = Core_Common::to_lower_copy(Core_Common::path_extension(file.relative_path()));
            if (ext != L".exe") continue;
            ids.push_back(file_id(file));
        }
    }
    if (ids.empty()) {
        // Not asked: a later call (once the share service supplied the
        // digests) must not find the query running.
        mirror_running_ = false;
        task_.debug_info(L"mirror querying skipped because no file.");
        return;
    }
    task_.debug_info(L"mirror querying... " + std::to_wstring(ids.size()) + L" files.");
    // Drops whatever call the wrapper still holds, so the new reply is not mixed with an earlier
    // one. mirror_running_ stays set until the reply, a cancel or clear_run_query_flags.
    Core_P2SPClient::InterfaceMirrorQuery::mirror_query().cancel();
    Core_P2SPClient::InterfaceMirrorQuery::mirror_query().query(ids);
}

void BitTorrentP2SPClient::on_mirror_query_result(const Core_P2SPClient::mirror_query_result_t& result) {
    // Cleared on failure too; otherwise the retry set by add_mirror_sources would be turned away
    // by the guard in mirror_query.
    mirror_running_ = false;
    add_mirror_sources(result, p2sp_source_mirror);
}

// --- HTTP share query ------------------------------------------------------------

void BitTorrentP2SPClient::http_share_query() {
    // The flag is set only after the storage test below, so a call made before the files are
    // loaded does not block a later one.
    if (!(task_.options().enable_http_ftp || supervision_check_) || http_share_running_) return;
    Storage* files = storage();
    if (!files) return;
    http_share_running_ = true;
    Core_P2SPClient::HTTPShareQueryWrapper& wrapper = Core_P2SPClient::InterfaceHTTPShareQuery::http_share_query();
    for (std::size_t i = 0; i < files->file_count(); ++i) {
        const CFileEntry& file = files->file(i);
        if (file.is_skipped() || file.size() == 0) continue;
        // One wanted, non-empty file lacking either digest is enough to ask for the whole torrent
        // by its info hash. That reply can fill in digests by file position, which a query by file
        // could not ask for without a key.
        if (Core_Common::all_zero(file.file_hash()) || Core_Common::all_zero(file.ed2k_hash())) {
            task_.debug_info(L"http_share query_torrent ... " + Core_Common::utf8_to_wide(task_.info_hash().to_hex()));
            wrapper.cancel();
            wrapper.query_torrent(task_.info_hash(), task_.piece_manage().total_length());
            return;
        }
    }
    // From here on, each wanted file that has content also has both digests, so the query can name
    // the files themselves.
    const std::uint32_t piece_length = task_.piece_manage().piece_length();
    std::vector<p2sp_file_id_t> ids;
    for (std::size_t i = 0; i < files->file_count(); ++i) {
        const CFileEntry& file = files->file(i);
        if (file.size() == 0 || file.bytes_present() >= file.size() || Core_Common::all_zero(file.file_hash()))
            continue;
        // With pieces of 100 bytes, a skipped file of 100 bytes at offset 250 starts inside piece
        // 2 and ends at 350 inside piece 3, so either neighbour being wanted keeps it. At offset
        // 200 it fills piece 2 exactly and is left out.
        if (file.is_skipped()) {
            // A skipped file is asked for only while it shares a piece with
            // a wanted neighbour.
            const bool shares_first = piece_length > 0 && file.offset() % piece_length != 0 && i > 0 &&
                                      !files->file(i - 1).is_skipped();
            const bool shares_last = piece_length > 0 && (file.offset() + file.size()) % piece_length != 0 &&
                                     i + 1 < files->file_count() && !files->file(i + 1).is_skipped();
            if (!shares_first && !shares_last) continue;
        }
        ids.push_back(file_id(file));
    }
    if (ids.empty()) {
        // Nothing was sent, so no reply would ever clear the flag.
        http_share_running_ = false;
        task_.debug_info(L"http_share query_file skipped because no file.");
        return;
    }
    task_.debug_info(L"http_share query_file ... " + std::to_wstring(ids.size()) + L" files.");
    wrapper.cancel();
    wrapper.query_files(ids, task_.info_hash());
}

void BitTorrentP2SPClient::update_file_hashes(const Core_P2SPClient::http_share_query_result_t& result) {
    Storage* files = storage();
    if (!files) return;
    const std::size_t count = files->file_count();
    // Records belong to files by position. The count and then every size are compared before
    // anything is written, so a reply that does not fit changes no file.
    if (result.files.size() != count) {
        task_.debug_error(L"http_share query update_hash error: file number not equal. return " +
                          std::to_wstring(result.files.size()) + L", but need " + std::to_wstring(count));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (result.files[i].file_size != files->file(i).size()) {
            task_.debug_error(L"http_share query update_hash error: file size not equal.");
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        CFileEntry& file = files->file(i);
        const Core_P2SPClient::http_share_file_t& record = result.files[i];
        // Only missing digests are filled in; one that is already known is kept even if the reply
        // differs.
        if (Core_Common::all_zero(file.file_hash())) {
            std::array<std::uint8_t, 20> hash;
            std::copy_n(record.file_sha1.data(), 20, hash.begin());
            file.set_file_hash(hash);
        }
        if (Core_Common::all_zero(file.ed2k_hash())) file.set_ed2k_hash(record.ed2k);
    }
    // The new digests are announced and saved before the state is tested, so a task that is no
    // longer running keeps them as well.
    task_.on_file_info_changed();
    task_.debug_info(L"http_share query update_hash OK: P2SP & EMULE");
    task_.task_detail_file_save();
    if (task_.state() != task_state_run) return;
    // The second chance for a mirror query that found no digests at the start.
    if (task_.options().enable_http_ftp && global_options().bt.mirror_query) mirror_query();
    task_.notify_owner(task_notify_p2sp_content);
}

void BitTorrentP2SPClient::on_http_share_query_result(const Core_P2SPClient::http_share_query_result_t& result) {
    // Cleared before anything else, so the timers set below can start the next query.
    http_share_running_ = false;
    if (result.head.failed()) {
        ++http_share_retries_;
        const std::int32_t delay = retry_delay(result.head, http_share_retries_);
        // A failure sets a single retry, while a success sets a repeating timer at the end of this
        // method.
        http_share_timer_.set_timer_seconds(delay, false, http_share_retry_timer_name, [this] { http_share_query(); });
        task_.debug_error(L"http_share query error:" + result.head.error_text() + L", retry " +
                          std::to_wstring(http_share_retries_) + L"/" + std::to_wstring(max_quick_retries) + L", " +
                          remaining(delay) + L"sec later");
        return;
    }
    http_share_retries_ = 0;
    task_.debug_info(L"http_share query return " + std::to_wstring(result.files.size()) + L" files.");
    // Each successful reply decides anew: the restriction is lifted first and set again only if
    // this reply lists the task or one of its files.
    task_.set_service_restricted(false);
    for (const Core_Common::sha1_hash_t& hash : result.supervised) {
        if (hash != task_.info_hash()) continue;
        task_.debug_error(L"  bt task is supervised! task forbidden to download! all files cleared!");
        task_.set_service_restricted(true);
        task_.clear_all_files();
    }
    // Fetched after the possible clear_all_files, so it reflects what that call left behind.
    Storage* files = storage();
    if (!files) return;
    bool hashes_known = true;
    for (std::size_t i = 0; i < files->file_count(); ++i) {
        const CFileEntry& file = files->file(i);
        // Empty files do not count, since no digest is needed to fetch them.
        if (file.size() > 0 && (Core_Common::all_zero(file.file_hash()) || Core_Common::all_zero(file.ed2k_hash())))
            hashes_known = false;
    }
    if (!hashes_known) {
        const std::size_t before = result.files.size();
        update_file_hashes(result);
        // A reply that does not match the task's files is not used further.
        if (before != files->file_count()) return;
        // update_file_hashes returns nothing, so the sizes are compared again here to learn
        // whether the reply fitted. This also keeps result.files[i] within range.
        for (std::size_t i = 0; i < files->file_count(); ++i) {
            if (result.files[i].file_size != files->file(i).size()) return;
        }
        // A task that is not running keeps the digests but gets no sources.
        if (task_.state() != task_state_run) return;
    }
    // A reply fetched only for the supervision check ends here.
    if (!task_.options().enable_http_ftp) return;
    const std::int32_t mode = global_options().bt.p2sp_source_kinds;
    std::size_t users = 0;
    for (const Core_P2SPClient::http_share_file_t& record : result.files) {
        for (std::size_t i = 0; i < files->file_count(); ++i) {
            CFileEntry& file = files->file(i);
            // Unlike the digests, sources are matched by size and SHA-1 and not by position, so
            // one record can serve several files with the same content.
            if (sources_of(file).pool == nullptr || file.size() != record.file_size) continue;
            if (!std::equal(file.file_hash().begin(), file.file_hash().end(), record.file_sha1.data())) continue;
            const std::wstring index = std::to_wstring(i);
            if (!record.users.empty()) {
                task_.debug_info(L"  http_share query return file[" + index +
                                 L"] mirrors: " + std::to_wstring(record.users.size()));
            }
            if (record.head.code == Core_Common::SERVICE_SUPERVISE) {
                task_.debug_error(L"  file[" + index + L"] is supervised! task forbidden to download! all files cleared!");
                task_.set_service_restricted(true);
                task_.clear_all_files();
            }
            for (const Core_P2SPClient::http_share_user_t& user : record.users) {
                ++users;
                const std::string name =
                    "Quillmar " + Core_P2SPClient::http_share_version_text(user.version_major, user.version_minor);
                if (mode == 0 || mode == 2) {
                    add_http_source(file, user.url, p2sp_source_share_user, name, user.type, user.version_major,
                                    user.version_minor, {}, {});
                }
                // Only clients newer than 1.10 serve the UDP protocol.
                const bool udp_capable =
                    user.version_major > 1 || (user.version_major == 1 && user.version_minor > 10);
                // Version 1.10 fails the test on the minor number, while 1.11 and 2.0 pass. The
                // same user can be added as an HTTP and a UDP source when the mode is 2.
                if ((mode == 1 || mode == 2) && udp_capable) {
                    add_udp_source(file, user.url, p2sp_source_share_user, name, user.type);
                }
            }
        }
    }
    task_.debug_info(L"  total users = " + std::to_wstring(users));
    arm_connect(connect_delay_ms, connect_timer_name);
    // The service chooses the interval, but a small or zero value is raised to the floor so the
    // queries cannot follow each other too quickly.
    const std::uint32_t interval = std::max(result.update_interval, http_share_interval_floor);
    task_.debug_info(L"http_share query OK, retry " + remaining(interval) + L" later.");
    http_share_timer_.set_timer_seconds(static_cast<std::int32_t>(interval), true, http_share_timer_name,
                                        [this] { http_share_query(); });
}

// --- Torrent share -----------------------------------------------------------------

void BitTorrentP2SPClient::torrent_share_query() {
    // Two flags carry the exchange: torrent_query_wanted_ until the service has said whether it
    // knows the torrent, then submit_pending_ until an upload has succeeded.
    if (!torrent_query_wanted_) return;
    Core_P2SPClient::TorrentShareQueryWrapper& wrapper =
        Core_P2SPClient::InterfaceTorrentShareQuery::torrent_share_query();
    wrapper.cancel();
    // The length is sent as 0 while the torrent is not loaded.
    wrapper.query_exists(task_.info_hash(), task_.torrent_loaded() ? task_.piece_manage().total_length() : 0);
    task_.debug_info(L"torrent_share_query...");
}

void BitTorrentP2SPClient::on_torrent_share_query_result(
    const Core_P2SPClient::torrent_share_query_result_t& result) {
    // Tested before failed(), because a missing record is the answer that leads to the upload and
    // not a reason to give up.
    if (result.head.error.code == Core_Common::SERVICE_NO_RECORD) {
        torrent_query_wanted_ = false;
        // Both flags must be set this way before the call below, which returns at once otherwise.
        submit_pending_ = true;
        task_.debug_error(L"torrent_share_query OK: not existed.");
        torrent_share_submit();
        return;
    }
    if (result.head.failed()) {
        task_.debug_error(L"torrent_share_query error: " + result.head.error_text());
        // torrent_query_wanted_ stays set, so a later torrent_share_query asks again. No retry
        // timer is set here.
        return;
    }
    torrent_query_wanted_ = false;
    submit_pending_ = false;
    task_.debug_info(L"torrent_share_query OK: existed.");
}

void BitTorrentP2SPClient::torrent_share_submit() {
    if (torrent_query_wanted_ || !submit_pending_) return;
    std::vector<char> bytes;
    if (!Core_Common::read_file(Core_Common::to_path(task_.torrent_path()), bytes)) {
        task_.debug_error(L"torrent_share_submit failed : can not read torrent file.");
        // submit_pending_ is kept, so a later call tries the file again.
        return;
    }
    Core_P2SPClient::TorrentShareSubmitWrapper& wrapper =
        Core_P2SPClient::InterfaceTorrentShareSubmit::torrent_share_submit();
    wrapper.cancel();
    wrapper.submit(task_.info_hash(), task_.torrent_loaded() ? task_.piece_manage().total_length() : 0,
                   Core_Common::buffer_t(bytes.begin(), bytes.end()));
    task_.debug_info(L"torrent_share_submit...");
}

void BitTorrentP2SPClient::on_torrent_share_submit_result(const Core_P2SPClient::p2sp_result_t& result) {
    if (result.failed()) {
        task_.debug_error(L"torrent_share_submit error: " + result.error_text());
        // The torrent still counts as not uploaded, and another torrent_share_submit may send it.
        return;
    }
    submit_pending_ = false;
    task_.debug_info(L"torrent_share_submit OK.");
}

// --- The pool link of the sources ------------------------------------------------------

std::uint32_t BitTorrentP2SPClient::piece_count() const {
    // Before the torrent is loaded there are no pieces, so 0 is returned without touching the
    // piece manager.
    return task_.torrent_loaded() ? task_.piece_manage().piece_count() : 0;
}

std::uint32_t BitTorrentP2SPClient::piece_size(std::int32_t piece) const {
    if (!task_.torrent_loaded()) return 0;
    const PieceManage& manage = task_.piece_manage();
    // An index that is not a valid piece gives size 0, so the caller needs no range test of its
    // own.
    return manage.valid_piece(piece) ? manage.piece_size(piece) : 0;
}

void BitTorrentP2SPClient::mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const {
    if (BitTorrentPeerPool* peers = pool()) peers->mark_range_pieces(offset, length, field);
}

bool BitTorrentP2SPClient::enable_http_ftp() const { return task_.options().enable_http_ftp; }

bool BitTorrentP2SPClient::p2sp_enabled() const { return global_options().bt.p2sp_enabled; }

bool BitTorrentP2SPClient::cache_over_limit() { return task_.cache_over_limit(); }

bool BitTorrentP2SPClient::cache_below_resume() { return task_.cache_below_resume(); }

std::uint32_t BitTorrentP2SPClient::group_id() const {
    BitTorrentPeerPool* peers = pool();
    // 0 stands for no group while there is no pool. add_http_source reads it once, when it creates
    // a source.
    return peers ? peers->group_id() : 0;
}

std::uint32_t BitTorrentP2SPClient::p2sp_group_id() const {
    BitTorrentPeerPool* peers = pool();
    return peers ? peers->p2sp_group_id() : 0;
}

bool BitTorrentP2SPClient::pick_p2sp_range(const CFileEntry& file, std::uint32_t source, const BitField& have,
                                           bool small, const range_test_t& skip, std::uint64_t& offset,
                                           std::uint32_t& length, std::int32_t& piece) {
    BitTorrentPeerPool* peers = pool();
    // Without a pool no range is picked, and offset, length and piece keep the caller's values.
    if (!peers) return false;
    return peers->pick_p2sp_range(file, source, have, small, skip, offset, length, piece);
}

void BitTorrentP2SPClient::cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source) {
    // With no pool the call has no effect, as in the other forwarding methods that return nothing.
    if (BitTorrentPeerPool* peers = pool()) peers->cancel_p2sp_range(offset, length, source);
}

bool BitTorrentP2SPClient::save_p2sp_slice_verdict_later(const char* data, std::uint64_t offset, std::uint32_t length,
                                                         std::uint32_t source, bool& flag, bool& verdict_pending,
                                                         const p2sp_verdict_callback_t& later) {
    // Both outputs are set before the pool is looked up, so the caller reads defined values even
    // when there is none: the result is then false, with flag true and no verdict pending, and
    // this method does not call later.
    flag = true;
    verdict_pending = false;
    BitTorrentPeerPool* peers = pool();
    return peers && peers->save_p2sp_slice_verdict_later(data, offset, length, source, flag, verdict_pending, later);
}

void BitTorrentP2SPClient::on_p2sp_slice_saved(std::uint64_t offset, std::uint32_t length) {
    if (BitTorrentPeerPool* peers = pool()) peers->on_p2sp_slice_saved(offset, length);
}

void BitTorrentP2SPClient::log_source(const std::wstring& text, bool error) {
    if (error) {
        task_.debug_error(text);
    } else {
        task_.debug_info(text);
    }
}

void BitTorrentP2SPClient::count_p2sp_download(int kind, std::uint32_t bytes, bool over_udp) {
    if (BitTorrentPeerPool* peers = pool()) peers->count_p2sp_download(kind, bytes, over_udp);
}

}  // namespace Core_BitTorrent
