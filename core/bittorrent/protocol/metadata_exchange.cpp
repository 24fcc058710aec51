/*
 * Serves our metadata to one peer and fetches it from that peer, one piece at a time. A fetch
 * needs the announced size first; start then asks for piece 0, and each accepted data message
 * triggers the next request until the assembled buffer is hashed. A failed hash bars further
 * fetches on this object.
 */
#include "core/bittorrent/protocol/metadata_exchange.h"

#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/common/digest.h"

#include <cstring>

namespace Core_BitTorrent {

void MetadataExchange::set_announced_size(std::uint64_t size) {
    // Zero doubles as "not known"; keeping the first size means buffer_ and the piece checks agree
    // throughout a fetch.
    if (announced_size_ == 0) announced_size_ = size;
}

void MetadataExchange::on_request(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece,
                                  const std::string* metadata) {
    // Counted before any check, so rejected requests use up the budget too.
    ++requests_;
    if (metadata && !metadata->empty()) {
        const std::uint64_t total = metadata->size();
        const std::uint32_t length = metadata_piece_length(total, piece);
        // A length of 0 means no such piece. For 40000 bytes there are 3 pieces, so data is sent
        // only up to the 11th request.
        if (length != 0 && requests_ <= 2 * std::uint64_t{metadata_piece_count(total)} + 5) {
            send_metadata_piece(connection, their_id, piece, total,
                                reinterpret_cast<const std::uint8_t*>(metadata->data()) +
                                    std::size_t{piece} * metadata_piece_size,
                                length);
            return;
        }
    }
    send_metadata_reject(connection, their_id, piece);
}

bool MetadataExchange::start(PeerMessageConnection& connection, std::uint8_t their_id) {
    // A peer whose dictionary failed its check is not asked again.
    if (fetching_ || given_up_ || their_id == 0 || announced_size_ == 0 || announced_size_ > max_fetch_size)
        return false;
    buffer_.assign(static_cast<std::size_t>(announced_size_), '\0');
    awaited_piece_ = 0;
    fetching_ = true;
    send_metadata_request(connection, their_id, 0);
    return true;
}

MetadataExchange::data_result_enum MetadataExchange::on_data(PeerMessageConnection& connection,
                                                             std::uint8_t their_id,
                                                             const metadata_message_t& message,
                                                             const std::uint8_t* info_hash, std::string& metadata) {
    if (!fetching_) return data_ignored;
    // These checks also keep the copy below inside buffer_: with 40000 bytes, piece 2 must carry
    // exactly 7232.
    if (message.total_size != announced_size_ || message.piece != awaited_piece_ ||
        message.data_length != metadata_piece_length(announced_size_, message.piece))
        return data_close;
    std::memcpy(buffer_.data() + std::size_t{message.piece} * metadata_piece_size, message.data,
                message.data_length);
    if (++awaited_piece_ < metadata_piece_count(announced_size_)) {
        send_metadata_request(connection, their_id, awaited_piece_);
        return data_more;
    }
    // Cleared before the hash check, so the fetch ends whichever way it goes.
    fetching_ = false;
    std::uint8_t digest[20];
    Core_Common::sha1_digest(buffer_.data(), buffer_.size(), digest, false);
    if (std::memcmp(digest, info_hash, 20) != 0) {
        given_up_ = true;
        std::string().swap(buffer_);
        return data_mismatch;
    }
    metadata.swap(buffer_);
    // After the swap buffer_ holds the caller's old string; this releases its memory.
    std::string().swap(buffer_);
    return data_complete;
}

}  // namespace Core_BitTorrent
