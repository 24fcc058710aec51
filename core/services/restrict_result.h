#pragma once
// What one call of the restriction service gives back.
#include "core/common/byte_values.h"
#include "core/services/p2sp_result.h"

#include <cstdint>
#include <string>

namespace Core_P2SPClient {

struct restrict_result_t {
    p2sp_result_t head;
    // False when the service has nothing newer than the policy we hold, or
    // when the call failed.
    bool has_policy = false;
    Core_Common::sha1_hash_t policy_id;
    // The policy document as UTF-8 XML text.
    std::string policy;
    // Seconds until the next query as the service asks; 0 when it said none.
    std::uint32_t update_interval = 0;
};

}  // namespace Core_P2SPClient
