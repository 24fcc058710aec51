/*
 * Asks the mirror service about a list of file ids and sorts its reply into mirrors per id. query
 * builds and sends the document; on_reply parses the answer and passes the result to the owner,
 * whether the call succeeded or not.
 */
#include "core/services/mirror_query_wrapper.h"

#include "core/common/xml_node.h"

namespace Core_P2SPClient {
namespace {

// The mirrors listed under "Complex"; false when the node is missing.
bool read_mirrors(Core_Common::xml_node_t& response, mirror_query_result_t& result) {
    Core_Common::xml_node_t* complex = response.find_child(L"Complex");
    // A "Complex" node without children still counts as success, with no mirrors.
    if (!complex) return false;
    for (Core_Common::xml_node_t* file : complex->children) {
        p2sp_file_id_t id;
        std::string hash;
        // A missing or malformed hash leaves the id all zero, because from_hex writes only on
        // success; the next line then skips the file.
        if (file->get_attribute_ansi(L"file_hash", hash)) id.from_hex(hash);
        if (id.is_zero()) continue;
        Core_Common::xml_node_t* urls = file->find_child(L"urls");
        if (!urls) continue;
        // Creates the entry even when "urls" is empty; a file listed twice appends to the same
        // list.
        auto& list = result.mirrors[id];
        for (const Core_Common::xml_node_t* entry : urls->children) {
            mirror_url_t mirror;
            entry->get_text_url(mirror.url);
            entry->get_attribute_url(L"refer", mirror.refer);
            entry->get_attribute_ansi(L"cookies", mirror.cookies);
            list.push_back(std::move(mirror));
        }
    }
    return true;
}

}  // namespace

MirrorQueryWrapper::MirrorQueryWrapper(MirrorQueryCallback* owner) : P2SPWrapper(owner, p2sp_service_mirror) {}

void MirrorQueryWrapper::query(const std::vector<p2sp_file_id_t>& files) {
    request_mode_ = 2;
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* list = begin_request(root)->add_child(L"Files");
    for (const p2sp_file_id_t& id : files) list->add_child(L"file")->set_text_ansi(id.to_hex());
    send(root);
}

void MirrorQueryWrapper::on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) {
    mirror_query_result_t result;
    result.head = head;
    // A failed head goes to the owner unchanged; only a successful reply lacking "Complex" is
    // turned into a protocol error here.
    if (response && !head.failed() && !read_mirrors(*response, result)) {
        result.mirrors.clear();
        result.head.error.code = Core_Common::SERVICE_PROTOCOL_ERROR;
        result.head.error.message = L"Invalid Mirror information node.";
    }
    owner()->on_mirror_query_result(result);
}

}  // namespace Core_P2SPClient
