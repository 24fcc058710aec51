#pragma once
// The client of the restriction service: asks whether a policy newer than the
// one held exists. Its replies are not the other services' result heads: the
// body is either the two bytes "OK" (nothing newer) or a document carrying the
// new policy, its id and the interval until the next query.
#include "core/services/restrict_client_callback.h"
#include "core/services/p2sp_wrapper.h"

#include <string>

namespace Core_Common {
struct sha1_hash_t;
}

namespace Core_P2SPClient {


class RestrictClientWrapper : public P2SPWrapper<RestrictClientCallback> {
public:
    enum mode_enum { mode_idle = 0, mode_query = 1, mode_report = 2 };

    explicit RestrictClientWrapper(RestrictClientCallback* owner);

    // Sends the query naming the policy we hold (40 lower-case hex digits);
    // a pending call is dropped first.
    void restrict_query(const Core_Common::sha1_hash_t& policy_id);

    void callback_received(const Core_Common::soap_client_received_t& received) override;

protected:
    // A failed call (connect failure, the RPC layer's errors, a request that
    // could not be sealed).
    void on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) override;
};

// A line of the restriction service's work in the extra-source service log.
void restrict_log(const std::string& text);

}  // namespace Core_P2SPClient
