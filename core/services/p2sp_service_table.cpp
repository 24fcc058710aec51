/*
 * Holds the constant facts of each service's calls and the server lists those calls draw from. The
 * facts are read without a lock, while the lists are shared by the process and copied in and out
 * under one mutex. A row names its list by enum value, so services can share one, as the two
 * TorrentShare rows do.
 */
#include "core/services/p2sp_service_table.h"

#include "core/network/wire_identifiers.h"

#include <array>
#include <mutex>
#include <stdexcept>

namespace Core_P2SPClient {

const char* const p2sp_services_key = "pLk29xW&vB41^rT%m8Qe$z7Hn3";
const char* const p2sp_restrict_key = "Tq81m#Lw0zP";

namespace {

std::mutex g_lists_lock;
std::array<std::vector<std::string>, p2sp_list_count> g_lists;

}  // namespace

// Rows are found by position, so their order must follow p2sp_service_enum: p2sp_service_restrict
// is 4 and has to stay the fifth row.
const p2sp_service_info_t& p2sp_service_info(p2sp_service_enum service) {
    static const p2sp_service_info_t table[p2sp_service_count] = {
        {{L"HTTPShares", L"ComplexQuery"}, p2sp_services_key, 80, Core_Wire::tcp_caller_p2sp_http_share_query,
         65536, L"/HTTPShares/Response", "HTTPShare Query Host = ", p2sp_list_http_share},
        {{L"P2SP", L"ComplexQuery"}, p2sp_services_key, 80, Core_Wire::tcp_caller_p2sp_mirror_query, 1,
         L"/P2SP/Response/", "Mirror Query Host = ", p2sp_list_mirror_query},
        {{L"TorrentShare", L"Query"}, p2sp_services_key, 80, Core_Wire::tcp_caller_p2sp_torrent_share_query,
         65536, L"/TorrentShare/Response/", "TorrentShare Query Host = ", p2sp_list_torrent_share},
        {{L"TorrentShare", L"Submit"}, p2sp_services_key, 80, Core_Wire::tcp_caller_p2sp_torrent_share_submit,
         65536, L"/TorrentShare/Response/", "TorrentShare Submit Host = ", p2sp_list_torrent_share},
        {{L"Restrict", L"Request", L"Query"}, p2sp_restrict_key, 4100, Core_Wire::tcp_caller_p2sp_restrict_query, 0,
         L"/Restrict/Response", "Updating Restrict, Host = ", p2sp_list_restrict},
    };
    // Throws before the array is indexed; the P2SPWrapperBase constructor relies on this to reject
    // a bad service.
    if (service < 0 || service >= p2sp_service_count) throw std::out_of_range("p2sp_service_info");
    return table[service];
}

void set_p2sp_servers(p2sp_server_list_enum list, const std::vector<std::string>& servers) {
    if (list < 0 || list >= p2sp_list_count) return;
    std::lock_guard<std::mutex> lock(g_lists_lock);
    g_lists[list] = servers;
}

// The caller gets a copy, so it can walk the list after the lock is released even while another
// thread replaces it.
std::vector<std::string> get_p2sp_servers(p2sp_server_list_enum list) {
    if (list < 0 || list >= p2sp_list_count) return {};
    std::lock_guard<std::mutex> lock(g_lists_lock);
    return g_lists[list];
}

}  // namespace Core_P2SPClient
