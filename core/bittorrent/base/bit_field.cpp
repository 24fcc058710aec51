/*
 * Changes bits and the missing count together, so completeness can be asked without scanning the
 * field.
 */
#include "core/bittorrent/base/bit_field.h"

namespace Core_BitTorrent {

BitField::~BitField() = default;

void BitField::resize(std::uint32_t count) {
    bits_.assign(count, false);
    missing_ = count;
}

bool BitField::set(std::uint32_t index) {
    // An unchanged bit returns before the count moves, so repeating a set cannot count it twice.
    if (index >= bits_.size() || bits_[index]) return false;
    bits_[index] = true;
    --missing_;
    return true;
}

bool BitField::clear(std::uint32_t index) {
    if (index >= bits_.size() || !bits_[index]) return false;
    bits_[index] = false;
    ++missing_;
    return true;
}

void BitField::set_all() {
    bits_.assign(bits_.size(), true);
    missing_ = 0;
}

}  // namespace Core_BitTorrent
