/*
 * Converts between clock readings, boost times, seconds since 1970 and text, and widens the
 * platform's 32-bit tick count to 64 bits. Unusable input mostly comes back as a special value,
 * the epoch or false, because the Boost exceptions are caught where they arise. parse_time builds
 * on parse_time_format and from_unix_seconds, and the text writers all go through format_time.
 * Only tick_count_ms keeps state between calls, behind its own mutex.
 */
#include "core/common/time_helpers.h"

#include "platform/clock.h"

#include "core/common/string_utils.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/lexical_cast.hpp>

#include <locale>
#include <mutex>
#include <sstream>

namespace Core_Common {
namespace {

ptime epoch() { return ptime(boost::gregorian::date(1970, 1, 1)); }

ptime from_calendar(const platform::calendar_t& c) {
    // Boost's constructors throw for a date that does not exist, such as month 0 or 30 February.
    try {
        return ptime(boost::gregorian::date(static_cast<unsigned short>(c.year),
                                            static_cast<unsigned short>(c.month),
                                            static_cast<unsigned short>(c.day)),
                     boost::posix_time::time_duration(c.hour, c.minute, c.second));
    } catch (const std::exception&) {
        return epoch();
    }
}

}  // namespace

ptime local_now() { return from_calendar(platform::local_time()); }
ptime utc_now() { return from_calendar(platform::utc_time()); }

std::uint64_t tick_count_ms() {
    static std::recursive_mutex mutex;
    static bool started = false;
    static std::uint32_t last_tick = 0;
    static std::uint64_t offset = 0;
    static std::uint64_t generation = 0;

    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::uint64_t current_generation = platform::clock_generation();
    if (!started || generation != current_generation) {
        // A new clock source starts its own count.
        started = true;
        generation = current_generation;
        offset = 0;
        // Taken from the new source, so that the comparison below cannot mistake the change of
        // source for a wrap.
        last_tick = platform::tick_count();
    }
    const std::uint32_t now = platform::tick_count();
    // If the last reading was 4294967290 and this one is 5, the offset grows by 4294967296 and the
    // result is 4294967301, 11 ms later. This sees one wrap between two calls at most, so the
    // function must be called at least once in each span of 2^32 ms, about 49.7 days.
    if (now < last_tick) offset += std::uint64_t{1} << 32;  // the 32-bit count wrapped
    last_tick = now;
    return offset + now;
}

ptime day_start(const ptime& time) {
    // A special value has no day to cut to and is passed through.
    if (time.is_special()) return time;
    return ptime(time.date());
}

// The division drops fractions toward zero, so half a second before the epoch gives 0, just as
// half a second after it does.
std::int64_t to_unix_seconds(const ptime& time) {
    // Kept in 64 bits: dates after 2038 must survive a round trip.
    return (time - epoch()).total_microseconds() / 1000000;
}

ptime from_unix_seconds(std::int64_t seconds) {
    // time_duration counts hours in 32 bits; split the value so that any
    // date Boost can hold is reached.
    // Boost's calendar runs from 1400-01-01 to 9999-12-31. Outside it there is
    // no date, and a value far outside would overflow its microsecond
    // arithmetic before it could refuse it.
    constexpr std::int64_t calendar_first = -17987443200LL;
    constexpr std::int64_t calendar_last = 253402300799LL;
    if (seconds < calendar_first || seconds > calendar_last) return ptime(boost::posix_time::not_a_date_time);
    // Both parts carry the sign of the input. 90000 becomes 1 day and 3600 s; -1 becomes 0 days
    // and -1 s, which is 1969-12-31 23:59:59.
    const std::int64_t days = seconds / 86400;
    const std::int64_t rest = seconds % 86400;
    try {
        return epoch() + boost::gregorian::days(static_cast<long>(days)) +
               boost::posix_time::seconds(static_cast<long>(rest));
    } catch (const std::exception&) {
        return ptime(boost::posix_time::not_a_date_time);
    }
}

bool parse_time_format(ptime& out, const std::string& text, const char* format) {
    try {
        std::istringstream stream(text);
        // The locale takes ownership of the facet and deletes it. The classic locale keeps month
        // and day names English whatever the user's settings are.
        stream.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_input_facet(format)));
        // Read into a local first, so a failed extraction leaves out alone. A special value that
        // was read successfully is still stored, though the result is false.
        ptime value(boost::posix_time::not_a_date_time);
        stream >> value;
        if (stream.fail()) return false;
        out = value;
        return !value.is_special();
    } catch (const std::exception&) {
        return false;
    }
}

bool parse_time(ptime& out, const std::string& text) {
    static const char* const formats[] = {
        "%Y%m%dT%H%M%S%F%q",      "%Y-%m-%d %H:%M:%S%F%Q",     "%Y-%b-%d %H:%M:%S%F %z",
        "%Y-%b-%d %H:%M:%S%F %ZP", "%a, %d %b %Y %H:%M:%S %q", "%Y-%m-%d %H:%M:%S %q",
    };
    // The first format that gives a normal time wins, so the order of the table decides between
    // forms that could read the same text.
    for (const char* format : formats)
        if (parse_time_format(out, text, format)) return true;
    // Last resort: the whole text must be one 64-bit integer, or lexical_cast throws and this step
    // leaves out alone. A number such as 86400 stands for 1970-01-02 00:00:00. One outside Boost's
    // calendar sets out to not_a_date_time and returns false.
    try {
        out = from_unix_seconds(boost::lexical_cast<std::int64_t>(text));
        return !out.is_special();
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

bool format_time(const ptime& time, std::string& out, const char* format) {
    out.clear();
    if (time.is_special()) return false;
    try {
        std::ostringstream stream;
        stream.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet(format)));
        stream << time;
        out = stream.str();
        return true;
    } catch (const std::exception&) {
        // Drops whatever was stored before the exception, so false goes with an empty string.
        out.clear();
        return false;
    }
}

std::string time_to_string(const ptime& time, const char* format) {
    std::string out;
    // The result can be ignored because a failure has already left the string empty.
    format_time(time, out, format);
    return out;
}

// %S writes whole seconds, so 12:00:01.9 appears as 12:00:01.
std::string time_to_text(const ptime& time) { return time_to_string(time, "%Y-%m-%d %H:%M:%S"); }

std::wstring time_to_text_w(const ptime& time) {
    return multibyte_to_wide(time_to_text(time), code_page_ansi);
}

}  // namespace Core_Common
