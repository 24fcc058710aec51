#pragma once
// The client of the mirror service: asks for plain HTTP addresses that serve
// files named by their p2sp_file_id_t, and hands the answer to its owner.
#include "core/services/p2sp_file_id.h"
#include "core/services/mirror_query_callback.h"
#include "core/services/p2sp_wrapper.h"

#include <map>
#include <string>
#include <vector>

namespace Core_P2SPClient {


// One mirror of a file.
struct mirror_url_t {
    std::string url;
    std::string refer;    // sent as the HTTP referer
    std::string cookies;  // sent as the cookie header
};

struct mirror_query_result_t {
    p2sp_result_t head;
    // In reply order per file; empty unless the call succeeded.
    std::map<p2sp_file_id_t, std::vector<mirror_url_t>> mirrors;
};

class MirrorQueryWrapper : public P2SPWrapper<MirrorQueryCallback> {
public:
    explicit MirrorQueryWrapper(MirrorQueryCallback* owner);

    // One "file" element per id, in list order; a pending call is dropped
    // first. The owner hears once.
    void query(const std::vector<p2sp_file_id_t>& files);

protected:
    void on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) override;
};

}  // namespace Core_P2SPClient
