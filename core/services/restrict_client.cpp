/*
 * Keeps the restriction policy current through a loop that renews itself: the timer runs query(),
 * the wrapper answers through on_restrict_result, and that arms the timer again. Policies from the
 * service and from the file both go through assign_policy, which replaces the signature lists. The
 * client sits in one process-wide pointer, while the file path is a separate global with its own
 * lock, so it can be set before a client exists.
 */
#include "core/services/restrict_client.h"

#include "core/common/core_globals.h"
#include "core/common/file_system.h"
#include "core/common/password_cipher.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "core/services/p2sp_service_table.h"
#include "core/services/restrict_client_wrapper.h"

#include <memory>
#include <mutex>

namespace Core_P2SPClient {
namespace {

std::unique_ptr<RestrictClient> g_client;

std::mutex g_path_lock;
std::wstring g_policy_path;

std::string path_text(const std::wstring& path) { return Core_Common::wide_to_utf8(path); }

}  // namespace

RestrictClient::RestrictClient() = default;
RestrictClient::~RestrictClient() = default;

void RestrictClient::query() { restrict_wrapper().restrict_query(policy_id_); }

void RestrictClient::schedule_query(std::int32_t seconds) {
    timer_.set_timer_seconds(seconds, false, "RestrictClient::restrict_query", [this] { query(); });
}

// Both cancels are needed: a pending call that still answered would arm the timer again, and an
// armed timer would send a new call.
void RestrictClient::stop() {
    restrict_wrapper().cancel();
    timer_.cancel();
}

// A failed query is logged and then runs on to the end, because returning early would leave no
// timer armed and end the loop.
void RestrictClient::on_restrict_result(const restrict_result_t& result) {
    if (result.head.failed()) restrict_log(Core_Common::wide_to_utf8(result.head.error_text()));
    if (result.has_policy) {
        if (assign_policy(result.policy)) {
            // Taken only once the document has parsed, so after a refused policy the next query
            // still names the old id.
            policy_id_ = result.policy_id;
            // The outcome is not checked: when the file cannot be written, the policy still
            // applies in memory. The observer is told last, when the lists and the id already
            // agree.
            save_policy_file(result.policy);
            if (observer_) observer_->on_restrict_policy_changed();
        } else {
            restrict_log("Restrict Server Returned Invalid Policy XML.");
        }
    }
    // The floor itself does not count as above it: 61 is kept, while 60, or the 0 of a failed or
    // empty answer, becomes 600.
    query_interval_ =
        result.update_interval > min_interval_seconds ? result.update_interval : default_interval_seconds;
    restrict_log("Restrict Server Update New Version " + policy_id_.to_hex(false));
    // The interval reaches the timer in whole seconds of a signed 32-bit
    // count; a service naming more waits as long as that allows.
    constexpr std::uint32_t longest = 0x7FFFFFFFu / 1000u;
    // The cap is 2147483 seconds, nearly 25 days, since 2147483647 / 1000 rounds down to that. A
    // request for 3000000 seconds waits 2147483, while query_interval_ keeps the uncapped figure.
    schedule_query(static_cast<std::int32_t>(query_interval_ < longest ? query_interval_ : longest));
}

bool RestrictClient::assign_policy(const std::string& policy) {
    Core_Common::xml_node_t document;
    if (!document.parse_string(policy)) return false;
    std::vector<std::string> torrents, resources, ed2ks;
    for (const Core_Common::xml_node_t* item : document.children) {
        if (item->name != L"Item") continue;
        const Core_Common::xml_node_t* type = item->find_child_const(L"Type");
        const Core_Common::xml_node_t* data = item->find_child_const(L"Data");
        // Incomplete items and unknown types are skipped without failing the policy. A document
        // that parses but has no usable item therefore empties all three lists and still returns
        // true.
        if (!type || !data) continue;
        if (type->utf8_text == "restrict_bt_signature")
            torrents.push_back(data->utf8_text);
        else if (type->utf8_text == "restrict_res_signature")
            resources.push_back(data->utf8_text);
        else if (type->utf8_text == "restrict_ed2k_signature")
            ed2ks.push_back(data->utf8_text);
    }
    torrent_signatures_.swap(torrents);
    resource_signatures_.swap(resources);
    ed2k_signatures_.swap(ed2ks);
    restrict_log("Restrict Update " + std::to_string(torrent_signatures_.size()) + " torrents, " +
             std::to_string(resource_signatures_.size()) + " files, " + std::to_string(ed2k_signatures_.size()) +
             " Ed2ks");
    return true;
}

bool RestrictClient::save_policy_file(const std::string& policy) {
    const std::wstring path = restrict_policy_file();
    // A copy, because the encryption works in place and the caller's text must stay readable.
    std::string sealed = policy;
    // The steps stop at the first failure, so nothing is written when the path is empty or the
    // encryption fails.
    const bool saved = !path.empty() && Core_Common::encrypt_with_password(p2sp_restrict_key, sealed) &&
                       Core_Common::write_file(Core_Common::path_t(path), false, sealed);
    restrict_log((saved ? "Save Restrict Policy File Success : " : "Save Restrict Policy File Failed : ") +
             path_text(path));
    return saved;
}

bool RestrictClient::load_policy_file() {
    const std::wstring path = restrict_policy_file();
    std::vector<char> bytes;
    if (path.empty() || !Core_Common::read_file(Core_Common::path_t(path), bytes)) {
        restrict_log("Load Restrict Policy File Failed : " + path_text(path));
        return false;
    }
    std::string text(bytes.begin(), bytes.end());
    if (!Core_Common::decrypt_with_password(p2sp_restrict_key, text)) {
        restrict_log("Restrict Policy File Decrypt Failed.");
        return false;
    }
    if (!assign_policy(text)) {
        restrict_log("Assign Restrict Policy Failed.");
        return false;
    }
    return true;
}

RestrictClient* restrict_client() { return g_client.get(); }

void create_restrict_client() {
    // Destroys the old client before the new one is built, so the two never exist side by side.
    // Pointers taken earlier from restrict_client() are invalid from here on.
    g_client.reset();
    g_client = std::make_unique<RestrictClient>();
}

void delete_restrict_client() { g_client.reset(); }

bool is_restrict_enabled() { return g_client && Core_Common::core_globals.language == L"zh_CN"; }

void set_restrict_policy_file(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(g_path_lock);
    g_policy_path = path;
}

std::wstring restrict_policy_file() {
    std::lock_guard<std::mutex> lock(g_path_lock);
    return g_policy_path;
}

}  // namespace Core_P2SPClient
