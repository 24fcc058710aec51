#include "core/network/ftp_client.h"

#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/network/ftp_data_connection.h"
#include "core/network/ftpclient_category.h"
#include "core/network/interface_ftp_client_callback.h"
#include "core/network/interface_wire.h"
#include "core/network/wire_identifiers.h"
#include "core/network/wire_link_calls.h"

#include <charconv>
#include <vector>

namespace Core_FTPClient {

namespace {

// A command argument that would end the command line early and smuggle in
// a command of the server's choosing.
bool breaks_command_line(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A percent-decoded piece of the URL, in the system code page; false when
// its bytes would break the command line (checked before the code-page
// conversion, which would cut the text at a NUL).
bool decode_piece(const std::string& raw, std::string& out) {
    if (breaks_command_line(Core_Common::url_decode(raw, false))) return false;
    out = Core_Common::url_decode_ansi(raw);
    return true;
}

}  // namespace

FTPClient::FTPClient(InterfaceFTPClientCallback* owner) : owner_(owner) {}

FTPClient::~FTPClient() { close(); }

bool FTPClient::start(const ftp_request_t& request) {
    close();
    status_ = ftp_status_t();
    status_.request = request;
    Core_Common::UrlValue url;
    Core_Common::parse_url(request.url, url);
    if (Core_Common::to_lower_copy(url.scheme) != "ftp" || url.host.empty()) return false;

    // The directory is the path up to its last '/', the file name what
    // follows; each is decoded on its own, so an encoded '/' stays in it.
    const std::size_t slash = url.path.rfind('/');
    const std::string raw_directory = slash == std::string::npos ? std::string() : url.path.substr(0, slash);
    const std::string raw_file = slash == std::string::npos ? std::string() : url.path.substr(slash + 1);
    if (!decode_piece(raw_directory, directory_) || !decode_piece(raw_file, file_name_) ||
        !decode_piece(url.user, user_) || !decode_piece(url.password, password_))
        return false;
    // "CWD " without an argument is refused by servers; a file directly
    // below the root lives in "/".
    if (directory_.empty()) directory_ = "/";
    if (!request.user.empty()) user_ = request.user;
    if (user_.empty()) user_ = "anonymous";
    if (!request.password.empty()) password_ = request.password;
    if (file_name_.empty() || breaks_command_line(user_) || breaks_command_line(password_)) return false;
    if (Core_Wire::wire_stopped) return false;
    Core_Wire::wire_connect(this, control_link_, Core_Wire::wire_protocol_ftp_control, url.host,
                            url.port != 0 ? url.port : 21, Core_Wire::tcp_caller_ftp_task, request.urgent);
    return control_link_ != nullptr;
}

void FTPClient::close() {
    ++generation_;
    if (control_link_) Core_Wire::wire_close(this, control_link_);
    control_link_ = nullptr;
    close_data_connection();
}

void FTPClient::close_data_connection() {
    // Released before it is deleted, so nothing reaches it on the way.
    std::unique_ptr<FTPDataConnection> data = std::move(data_);
    if (data) data->close();
}

void FTPClient::set_error(int code) { status_.error = make_ftpclient_error(static_cast<ftpclient_error_enum>(code)); }

bool FTPClient::report(const ftp_reply_t& reply, int code) {
    if (code != 0) set_error(code);
    status_.last_reply = reply;
    const std::uint64_t generation = generation_;
    const bool keep = owner_->on_reply(this, reply);
    return keep && generation == generation_;
}

void FTPClient::send_command(const std::string& text) {
    const std::string line = text + "\r\n";
    const std::uint64_t generation = generation_;
    owner_->on_command(this, line);
    if (generation != generation_ || !control_link_) return;
    Core_Wire::wire_send(control_link_, this, line.data(), static_cast<std::uint32_t>(line.size()), false);
}

bool FTPClient::read_file_size(const ftp_reply_t& reply) {
    std::string text = reply.text.size() > 4 ? reply.text.substr(4) : std::string();
    const std::size_t end = text.find_last_not_of(" \r\n\t");
    text.erase(end == std::string::npos ? 0 : end + 1);
    const std::size_t first = text.find_first_of("-0123456789");
    if (first == std::string::npos || text[first] == '-') return false;
    std::uint64_t size = 0;
    const auto [next, error] = std::from_chars(text.data() + first, text.data() + text.size(), size);
    (void)next;
    // Not a size the server could mean (overflow); an all-ones value would
    // read as "unknown".
    if (error != std::errc() || size == ftp_size_unknown) return false;
    status_.file_size = size;
    return true;
}

bool FTPClient::read_data_port(const ftp_reply_t& reply) {
    // "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)": the port is p1 * 256
    // + p2; the address is not used.
    std::vector<std::string> pieces;
    Core_Common::split(reply.text, "(,)", pieces);
    if (pieces.size() <= 6) return false;
    const int high = Core_Common::extract_int(pieces[5], -1);
    const int low = Core_Common::extract_int(pieces[6], -1);
    if (high < 0 || high > 255 || low < 0 || low > 255 || (high == 0 && low == 0)) return false;
    status_.data_port = static_cast<std::uint16_t>(high * 256 + low);
    return true;
}

bool FTPClient::open_data_connection() {
    if (Core_Wire::wire_stopped) return false;
    data_ = std::make_unique<FTPDataConnection>(this);
    if (data_->open(Core_Common::ip_to_string(status_.remote_ip), status_.data_port, status_.request.urgent))
        return true;
    data_.reset();
    return false;
}

bool FTPClient::handle_reply(const ftp_reply_t& reply) {
    const int code = reply.code;
    switch (status_.state) {
    case ftp_state_greeting:
        if (code != 220)
            return report(reply, code == 421 ? ftpclient_too_many_users : ftpclient_server_response_error);
        if (!report(reply)) return false;
        status_.state = ftp_state_user_sent;
        send_command("USER " + user_);
        return true;
    case ftp_state_user_sent:
    case ftp_state_pass_sent:
        if (code == 331 && status_.state == ftp_state_user_sent) {
            if (!report(reply)) return false;
            status_.state = ftp_state_pass_sent;
            send_command("PASS " + password_);
            return true;
        }
        if (code != 230) {
            const bool limit = status_.state == ftp_state_pass_sent && code == 530 && is_session_limit_reply(reply.text);
            return report(reply, limit ? ftpclient_too_many_users : ftpclient_refuse_login);
        }
        if (!report(reply)) return false;
        status_.state = ftp_state_cwd_sent;
        send_command("CWD " + directory_);
        return true;
    case ftp_state_cwd_sent:
        if (code != 250)
            return report(reply, code == 550 ? ftpclient_file_not_found : ftpclient_server_response_error);
        if (!report(reply)) return false;
        status_.state = ftp_state_type_sent;
        send_command("TYPE I");
        return true;
    case ftp_state_type_sent:
        if (code != 200) return report(reply, ftpclient_server_response_error);
        if (!report(reply)) return false;
        status_.state = ftp_state_size_sent;
        send_command("SIZE " + file_name_);
        return true;
    case ftp_state_size_sent:
        if (code != 213) {
            status_.file_size = ftp_size_unknown;
            return report(reply, ftpclient_file_not_found);
        }
        if (!read_file_size(reply)) return report(reply, ftpclient_server_response_error);
        if (!report(reply)) return false;
        status_.state = ftp_state_pasv_sent;
        send_command("PASV");
        return true;
    case ftp_state_pasv_sent:
        if (code == 227) {
            if (!read_data_port(reply)) return report(reply, ftpclient_server_response_error);
            if (!report(reply)) return false;
            status_.state = ftp_state_data_connecting;
            return open_data_connection();
        }
        if (code == 425 && is_pending_pasv_reply(reply.text)) return report(reply, ftpclient_too_many_users);
        // Any other answer refuses passive mode, the only mode this client has.
        return report(reply, ftpclient_pasv_not_allowed);
    case ftp_state_rest_sent:
        if (code != 350) return report(reply, ftpclient_server_response_error);
        status_.resume_accepted = true;
        if (!report(reply)) return false;
        status_.state = ftp_state_retr_sent;
        status_.body.position = status_.request.range_start;
        send_command("RETR " + file_name_);
        return true;
    case ftp_state_retr_sent:
        // A refused RETR (a file that cannot be read, a transfer the server
        // aborts) must not end as a close without a reason.
        if (code >= 400 && !status_.error)
            return report(reply, code == 550 ? ftpclient_file_not_found : ftpclient_server_response_error);
        return report(reply);
    default:
        return report(reply);
    }
}

// ----------------------------------------------------------- control link

void FTPClient::on_wire_connected(Core_Wire::WireLinkLayer* link) {
    Core_Wire::get_peer_address(link, this, status_.remote_ip, status_.remote_port);
    status_.state = ftp_state_greeting;
    owner_->on_control_connected(this);
}

void FTPClient::on_wire_connect_failed(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
    status_.error = error;
    owner_->on_control_connect_failed(this);
}

std::int32_t FTPClient::on_wire_received(Core_Wire::WireLinkLayer*, const char* data, std::uint32_t length,
                                         std::uint32_t) {
    ftp_reply_t reply;
    std::size_t consumed = 0;
    switch (read_ftp_reply(data, length, reply, consumed)) {
    case ftp_reply_incomplete:
        return 0;
    case ftp_reply_too_long:
        set_error(ftpclient_server_response_error);
        return Core_Wire::wire_close_now;
    case ftp_reply_complete:
        break;
    }
    const std::uint64_t generation = generation_;
    const bool keep = handle_reply(reply);
    // The owner closed or replaced the transfer: this link is no longer ours.
    if (generation != generation_) return 0;
    return keep ? static_cast<std::int32_t>(consumed) : Core_Wire::wire_close_now;
}

void FTPClient::on_wire_close(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
    control_link_ = nullptr;
    if (!status_.error) status_.error = error;
    close_data_connection();
    owner_->on_closed(this);
}

// -------------------------------------------------------------- data link

void FTPClient::on_data_connected() {
    if (status_.request.group_id != 0 && data_) data_->join_group(status_.request.group_id);
    status_.state = ftp_state_rest_sent;
    send_command("REST " + Core_Common::to_string(static_cast<unsigned long long>(status_.request.range_start)));
    // A long transfer keeps the control connection silent throughout.
    if (control_link_) Core_Wire::wire_disable_timeout(control_link_, this);
}

void FTPClient::on_data_connect_failed(const boost::system::error_code& error) {
    status_.error = error;
    owner_->on_data_connect_failed(this);
}

std::int32_t FTPClient::on_data_received(const char* data, std::uint32_t length) {
    if (status_.state != ftp_state_retr_sent) {
        // Bytes before the file was asked for are not the file's.
        if (!status_.error) set_error(ftpclient_server_response_error);
        return Core_Wire::wire_close_now;
    }
    std::uint64_t take = length;
    bool finished = false;
    const std::uint64_t range_length = status_.request.range_length;
    if (range_length != 0 && status_.received_in_range + take >= range_length) {
        take = range_length - status_.received_in_range;
        finished = true;
    }
    status_.body.data->append(data, static_cast<std::size_t>(take));
    status_.received_in_range += take;
    const std::uint64_t generation = generation_;
    owner_->on_body_data(this, status_.body);
    if (generation != generation_) return 0;
    status_.body.position += take;
    if (finished || (status_.file_size != ftp_size_unknown && status_.body.position >= status_.file_size)) {
        status_.state = ftp_state_finished;
        return Core_Wire::wire_close_now;
    }
    return static_cast<std::int32_t>(length);
}

void FTPClient::on_data_closed() {
    close_data_connection();
    // A file (or the rest of one) with no bytes to send ends with the data
    // connection closing at once; that is complete, not a failure.
    if (status_.state == ftp_state_retr_sent && status_.file_size != ftp_size_unknown &&
        status_.body.position == status_.file_size)
        status_.state = ftp_state_finished;
    if (status_.state == ftp_state_finished) {
        owner_->on_transfer_complete(this);
        return;
    }
    ++generation_;
    if (control_link_) Core_Wire::wire_close(this, control_link_);
    control_link_ = nullptr;
    owner_->on_closed(this);
}

}  // namespace Core_FTPClient
