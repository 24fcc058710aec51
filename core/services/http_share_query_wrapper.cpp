/*
 * Builds the XML requests of the HTTP share service and turns its replies into one result of
 * files, the users who share them and supervised torrents. Both query calls fill a request tree
 * and hand it to send; the reply comes back through on_reply, which parses it with read_shares and
 * passes the result to the owner. For every user listed under a file, a ready download URL is
 * composed here from the address, the file's hash and size, and the version texts. Nothing is kept
 * between calls in this code.
 */
#include "core/services/http_share_query_wrapper.h"

#include "core/common/core_globals.h"
#include "core/common/url_value.h"
#include "core/common/xml_node.h"
#include "core/network/read_service_result.h"

#include <map>

namespace Core_P2SPClient {
namespace {

// A hash attribute of exactly 2 * n hexadecimal digits; zeros otherwise.
void read_hex_attribute(const Core_Common::xml_node_t& node, const wchar_t* name, std::uint8_t* out, std::size_t n) {
    std::string text;
    if (node.get_attribute_ansi(name, text)) hex_to_bytes_exact(text, out, n);
}

std::uint64_t read_u64(const Core_Common::xml_node_t& node, const wchar_t* name) {
    // Set to 0 first because the helper's return value is ignored: an attribute that is not there
    // reads as 0.
    std::uint64_t value = 0;
    Core_Common::xml_get_uint64(node, name, value);
    return value;
}

std::uint16_t read_u16(const Core_Common::xml_node_t& node, const wchar_t* name) {
    std::uint16_t value = 0;
    Core_Common::xml_get_attribute_u16(node, name, value);
    return value;
}

// Users of 1.5 and older are told our version in "sv" as well.
bool wants_sender_version(unsigned major, unsigned minor) { return major == 0 || (major == 1 && minor < 6); }

// Appends one user to file.users per child of the URLs node. The hash and size go into each URL,
// so both must already be set in `file`.
void read_users(const Core_Common::xml_node_t& urls, http_share_file_t& file) {
    const auto& globals = Core_Common::core_globals;
    std::map<std::string, std::string> common;
    common["v"] = http_share_version_text(globals.client_version_major, globals.client_version_minor);
    common["fid"] = file.file_sha1.to_hex(false);
    common["size"] = std::to_string(file.file_size);
    for (const Core_Common::xml_node_t* entry : urls.children) {
        http_share_user_t user;
        std::string ip;
        entry->get_attribute_ansi(L"ip", ip);
        const std::uint16_t port = read_u16(*entry, L"port");
        user.version_major = read_u16(*entry, L"version_major");
        user.version_minor = read_u16(*entry, L"version_minor");
        entry->get_attribute_ansi(L"type", user.type);
        // Copied per user so that an "sv" added for one does not leak into the URLs of the next.
        // "v" carries this client's version, "sv" the one listed for the user; a user listed
        // without a version reads as 0.0 and so gets "0.00".
        auto values = common;
        if (wants_sender_version(user.version_major, user.version_minor))
            values["sv"] = http_share_version_text(user.version_major, user.version_minor);
        Core_Common::UrlValue url;
        url.scheme = "http";
        url.host = ip;
        url.port = port;
        url.path = "/data";
        Core_Common::build_query(values, url.query);
        std::string composed;
        Core_Common::compose_url(url, composed);
        // The escaping runs over the whole composed URL, so it has to come last, after the query
        // has been built.
        Core_Common::url_escape(user.url, composed);
        file.users.push_back(std::move(user));
    }
}

// False when the reply lacks "ComplexQuery" or "Shares".
bool read_shares(Core_Common::xml_node_t& response, http_share_query_result_t& result) {
    Core_Common::xml_node_t* complex = response.find_child(L"ComplexQuery");
    if (!complex) return false;
    unsigned interval = 0;
    if (Core_Common::xml_get_uint(*complex, L"update_interval", interval)) result.update_interval = interval;
    Core_Common::xml_node_t* shares = complex->find_child(L"Shares");
    if (!shares) return false;
    // Keyed by torrent_file_index so that the files come out in ascending index order, whatever
    // the order in the reply.
    std::map<std::uint32_t, http_share_file_t> by_index;
    for (const Core_Common::xml_node_t* share : shares->children) {
        http_share_file_t file;
        // Each share has a result head of its own, apart from the reply's; a failed one is still
        // kept, so check it per file.
        file.head = Core_SOAPClient::read_service_result(*share);
        read_hex_attribute(*share, L"file_hash", file.file_sha1.data(), 20);
        file.file_size = read_u64(*share, L"file_size");
        read_hex_attribute(*share, L"torrent_hash", file.torrent_hash.data(), 20);
        file.torrent_size = read_u64(*share, L"torrent_size");
        unsigned index = 0;
        Core_Common::xml_get_uint(*share, L"torrent_file_index", index);
        read_hex_attribute(*share, L"ed2k", file.ed2k.data(), file.ed2k.size());
        // Must follow the reads of file_hash and file_size above, which the users' URLs are built
        // from.
        if (const Core_Common::xml_node_t* urls = share->find_child_const(L"URLs")) read_users(*urls, file);
        // The first share with an index wins and later ones with the same index are dropped;
        // without the attribute the index is 0.
        by_index.emplace(index, std::move(file));
    }
    for (auto& entry : by_index) result.files.push_back(std::move(entry.second));
    // Optional, unlike Shares: a reply without it is still valid and just leaves the supervised
    // list as it was.
    if (const Core_Common::xml_node_t* superviser = complex->find_child(L"Superviser")) {
        for (const Core_Common::xml_node_t* torrent : superviser->children) {
            Core_Common::sha1_hash_t hash;
            read_hex_attribute(*torrent, L"torrent_hash", hash.data(), 20);
            result.supervised.push_back(hash);
        }
    }
    return true;
}

}  // namespace

// Pads the minor version to at least two digits: 1 and 6 give 6 / 10 = 0 and 6 % 10 = 6, so
// "1.06"; 1 and 12 give "1.12".
std::string http_share_version_text(unsigned major, unsigned minor) {
    return std::to_string(major) + "." + std::to_string(minor / 10) + std::to_string(minor % 10);
}

HTTPShareQueryWrapper::HTTPShareQueryWrapper(HTTPShareQueryCallback* owner)
    : P2SPWrapper(owner, p2sp_service_http_share) {}

// Asks by torrent rather than by file: a single Share holding the info hash and the torrent's
// size.
void HTTPShareQueryWrapper::query_torrent(const Core_Common::sha1_hash_t& info_hash, std::uint64_t torrent_size) {
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* share = begin_request(root)->add_child(L"Shares")->add_child(L"Share");
    share->set_attribute_ansi(L"torrent_hash", info_hash.to_hex(false));
    Core_Common::xml_set_attribute_u64(*share, L"torrent_size", torrent_size);
    send(root);
}

void HTTPShareQueryWrapper::query_files(const std::vector<p2sp_file_id_t>& files,
                                        const Core_Common::sha1_hash_t& info_hash) {
    Core_Common::xml_node_t root;
    Core_Common::xml_node_t* query = begin_request(root);
    Core_Common::xml_node_t* shares = query->add_child(L"Shares");
    // Each id packs 20 bytes of SHA-1 followed by the file size as a big-endian 64-bit number,
    // hence the read at offset 20.
    for (const p2sp_file_id_t& id : files) {
        Core_Common::sha1_hash_t sha1;
        sha1.assign(id.bytes.data());
        Core_Common::xml_node_t* share = shares->add_child(L"Share");
        share->set_attribute_ansi(L"file_hash", sha1.to_hex(false));
        Core_Common::xml_set_attribute_u64(*share, L"file_size", Core_Common::read_be64(id.bytes.data() + 20));
    }
    // A zero info hash means no torrent to ask about, and the Superviser part is left out.
    if (!info_hash.is_zero())
        query->add_child(L"Superviser")->add_child(L"Torrent")->set_attribute_ansi(L"torrent_hash",
                                                                                  info_hash.to_hex(false));
    send(root);
}

void HTTPShareQueryWrapper::on_reply(const p2sp_result_t& head, Core_Common::xml_node_t* response) {
    http_share_query_result_t result;
    result.head = head;
    // The order of the tests matters: read_shares dereferences the response, so null is ruled out
    // first. A failed head is passed on unparsed with its own error.
    if (response && !head.failed() && !read_shares(*response, result)) {
        // Starts afresh so that an interval read before the parse failed does not reach the owner
        // along with the error.
        result = http_share_query_result_t();
        result.head.error.code = Core_Common::SERVICE_PROTOCOL_ERROR;
        result.head.error.message = L"Invalid Protocol.";
    }
    owner()->on_http_share_query_result(result);
}

}  // namespace Core_P2SPClient
