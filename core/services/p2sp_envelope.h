#pragma once
// The envelope of every call to the maker's P2SP services: an XML document
// under the root "Quillmar", gzip-compressed, then enciphered with the
// service's text key (Core_Common::encrypt_buffer_with_password). Replies
// come back the same way and carry their result head as attributes of the
// service's response node.
#include "core/common/service_result.h"
#include "core/common/vector_buffer.h"

#include <string>
#include <vector>

namespace Core_Common {
class xml_node_t;
}

namespace Core_P2SPClient {

// The largest reply body the services' calls accept (the RPC layer refuses a
// longer one before buffering it); inflating is bounded by the compression
// helpers' own limit.
constexpr std::size_t p2sp_max_reply_size = 16 * 1024 * 1024;

// Makes `root` the document "Quillmar" / path[0] / path[1] / ... and returns
// the last element, which carries the common attributes in this order:
// "version_major", "version_minor" (the core's version numbers),
// "language" (the core language) and "system_language" (the user's
// interface language); an empty value is not written.
Core_Common::xml_node_t* p2sp_build_request(Core_Common::xml_node_t& root,
                                            const std::vector<std::wstring>& element_path);

// The request body: the document unindented as UTF-8, gzip, enciphered in
// place. False (and `body` empty) when compressing or enciphering failed.
bool p2sp_seal(const Core_Common::xml_node_t& root, const std::string& key, Core_Common::vector_buffer& body);

// Opens a reply body into `document` and returns the node at `reply_path`,
// with `head` read from its "result" and "result_message" attributes. Null,
// with `head` code 4 and "AESDecrypt Failed.", "GUNZIP Failed.",
// "Invalid XML document." or "Invalid XML node.", when a step fails.
Core_Common::xml_node_t* p2sp_open_reply(const Core_Common::vector_buffer& body, const std::string& key,
                                         const std::wstring& reply_path, Core_Common::xml_node_t& document,
                                         Core_Common::service_error_t& head);

}  // namespace Core_P2SPClient
