#pragma once
// Millisecond stopwatches on the core's 64-bit monotonic clock.
#include <cstdint>

namespace Core_Common {

// A stamp on the core clock, taken at construction. The derived readings
// (seconds_to, elapsed_seconds, elapsed_milliseconds) all go through the
// virtual milliseconds_to, so a subclass that redefines that one operation
// changes every reading.
class timestamp_auto {
public:
    timestamp_auto();
    virtual ~timestamp_auto() = default;
    timestamp_auto(const timestamp_auto&) = default;
    timestamp_auto& operator=(const timestamp_auto&) = default;

    virtual void reset();
    virtual void add_seconds(std::int64_t seconds);
    virtual void add_milliseconds(std::int64_t milliseconds);
    // Whole seconds from the stamp to t, truncated toward zero.
    virtual std::int64_t seconds_to(const std::int64_t& t);
    virtual std::int64_t elapsed_seconds();
    // t minus the stamp, in milliseconds.
    virtual std::int64_t milliseconds_to(const std::int64_t& t);
    virtual std::int64_t elapsed_milliseconds();

    // The current reading of the core clock, as the stamps hold it.
    static std::int64_t now();

    std::int64_t stamp;
};

// A stopwatch that reads 0 until it is first reset.
class timestamp_manual : public timestamp_auto {
public:
    timestamp_manual() = default;

    void reset() override;
    std::int64_t milliseconds_to(const std::int64_t& t) override;

    bool is_started() const { return started; }

    bool started = false;
};

}  // namespace Core_Common
