#pragma once
// One bit per piece: the pieces a peer announced, or the pieces an extra
// source can serve. Keeps the number of clear (missing) bits.
#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

class BitField {
public:
    BitField() = default;
    // count clear bits.
    explicit BitField(std::uint32_t count) { resize(count); }
    virtual ~BitField();
    BitField(const BitField&) = default;
    BitField& operator=(const BitField&) = default;

    // count clear bits; earlier contents are dropped.
    void resize(std::uint32_t count);
    std::uint32_t size() const { return static_cast<std::uint32_t>(bits_.size()); }

    // False for an index beyond the field.
    bool get(std::uint32_t index) const { return index < bits_.size() && bits_[index]; }
    // Both report whether the bit changed (false beyond the field).
    bool set(std::uint32_t index);
    bool clear(std::uint32_t index);
    void set_all();

    std::uint32_t missing_count() const { return missing_; }
    // Every bit set, in a field of at least one bit.
    bool is_complete() const { return missing_ == 0 && !bits_.empty(); }

private:
    std::vector<bool> bits_;
    std::uint32_t missing_ = 0;
};

}  // namespace Core_BitTorrent
