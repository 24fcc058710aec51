#pragma once
// The process-wide client of the content-restriction policy: the policy it
// holds (an id and three signature lists), the timer of its next query and
// the enciphered file that keeps the policy between runs. It exists while the
// P2SP services module is initialised; together with the core language
// "zh_CN" its existence forms the restriction switch. The policy is fetched
// and loaded only when an observer is registered before the module starts.
// Core's thread only.
#include "core/common/byte_values.h"
#include "core/common/timer_queue.h"
#include "core/services/interface_restrict_client_callback.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_P2SPClient {

// Told when a new policy was taken from the service.
class InterfaceRestrictObserver {
public:
    virtual ~InterfaceRestrictObserver() = default;
    virtual void on_restrict_policy_changed() = 0;
};

class RestrictClient : public InterfaceRestrictClientCallback {
public:
    // Seconds from the module's start to the first query.
    static constexpr std::int32_t first_query_seconds = 540;
    // The query interval when the service names none above the floor.
    static constexpr std::uint32_t default_interval_seconds = 600;
    static constexpr std::uint32_t min_interval_seconds = 60;

    RestrictClient();
    ~RestrictClient() override;

    // Takes the outcome of a policy query: a new policy is applied, saved
    // and announced; in every case the next query is armed.
    void on_restrict_result(const restrict_result_t& result) override;

    // Reads, deciphers and applies the policy file; false (logged) when any
    // step fails.
    bool load_policy_file();
    // Enciphers the policy text and replaces the file.
    bool save_policy_file(const std::string& policy);
    // Parses the policy document and replaces the three lists with the "Data"
    // of its "Item" children by their "Type"; false (lists kept) when it is
    // not XML.
    bool assign_policy(const std::string& policy);

    // Arms the next query after `seconds`.
    void schedule_query(std::int32_t seconds);
    // Drops the pending call and the armed query.
    void stop();

    void set_observer(InterfaceRestrictObserver* observer) { observer_ = observer; }
    InterfaceRestrictObserver* observer() const { return observer_; }

    const Core_Common::sha1_hash_t& policy_id() const { return policy_id_; }
    const std::vector<std::string>& torrent_signatures() const { return torrent_signatures_; }
    const std::vector<std::string>& resource_signatures() const { return resource_signatures_; }
    const std::vector<std::string>& ed2k_signatures() const { return ed2k_signatures_; }
    std::uint32_t query_interval() const { return query_interval_; }
    const Core_Common::timer_handle& query_timer() const { return timer_; }

private:
    void query();

    Core_Common::sha1_hash_t policy_id_;
    std::vector<std::string> torrent_signatures_;
    std::vector<std::string> resource_signatures_;
    std::vector<std::string> ed2k_signatures_;
    std::uint32_t query_interval_ = default_interval_seconds;
    Core_Common::timer_handle timer_;
    InterfaceRestrictObserver* observer_ = nullptr;
};

// The process's restriction client, or null.
RestrictClient* restrict_client();
// Deletes the current client (if any) and creates a new one.
void create_restrict_client();
// Deletes it; restrict_client() is null afterwards.
void delete_restrict_client();

// True when the restriction client exists and the core language is "zh_CN".
bool is_restrict_enabled();

// Where the policy is kept; empty (nothing is read or written) until set.
void set_restrict_policy_file(const std::wstring& path);
std::wstring restrict_policy_file();

}  // namespace Core_P2SPClient
