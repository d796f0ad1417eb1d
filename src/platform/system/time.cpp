// Modification times as the old file system's packed local date and time.
#include "platform/system/time.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace {

struct CivilTime {
    int64_t year;
    unsigned month;   ///< 1..12
    unsigned day;     ///< 1..31
    unsigned hour;
    unsigned minute;
    unsigned second;
    bool operator==(const CivilTime&) const = default;
};

constexpr int64_t floor_divide(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = floor_divide(year, 400);
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

constexpr CivilTime civil_from_seconds(int64_t seconds) {
    const int64_t days = floor_divide(seconds, 86400);
    const int64_t second_of_day = seconds - days * 86400;
    const int64_t shifted = days + 719468;
    const int64_t era = floor_divide(shifted, 146097);
    const unsigned day_of_era = static_cast<unsigned>(shifted - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned month_index = (5 * day_of_year + 2) / 153;
    CivilTime civil{};
    civil.day = day_of_year - (153 * month_index + 2) / 5 + 1;
    civil.month = month_index < 10 ? month_index + 3 : month_index - 9;
    civil.year = static_cast<int64_t>(year_of_era) + era * 400 + (civil.month <= 2);
    civil.hour = static_cast<unsigned>(second_of_day / 3600);
    civil.minute = static_cast<unsigned>(second_of_day / 60 % 60);
    civil.second = static_cast<unsigned>(second_of_day % 60);
    return civil;
}

constexpr int64_t k_first_local_second = days_from_civil(1980, 1, 1) * 86400;
constexpr int64_t k_past_last_local_second = days_from_civil(2108, 1, 1) * 86400;
constexpr uint16_t k_first_date = (1 << 5) | 1;
constexpr uint16_t k_first_time = 0;
constexpr uint16_t k_last_date = (127 << 9) | (12 << 5) | 31;
constexpr uint16_t k_last_time = (23 << 11) | (59 << 5) | 29;
// Far beyond any year localtime_r can give, and safe from overflow below.
constexpr int64_t k_convertible_limit = int64_t{1} << 60;

static_assert(civil_from_seconds(k_first_local_second).year == 1980);
static_assert(civil_from_seconds(k_past_last_local_second - 1).day == 31);

void pack_civil(const CivilTime& civil, uint16_t* date, uint16_t* time) {
    if (civil.year < 1980 || civil.year > 2107) {
        *date = civil.year < 1980 ? k_first_date : k_last_date;
        *time = civil.year < 1980 ? k_first_time : k_last_time;
    } else {
        *date = static_cast<uint16_t>((civil.year - 1980) << 9 | civil.month << 5 | civil.day);
        *time = static_cast<uint16_t>(civil.hour << 11 | civil.minute << 5 | civil.second / 2);
    }
}

CivilTime civil_from_tm(const std::tm& parts) {
    return CivilTime{int64_t{parts.tm_year} + 1900, static_cast<unsigned>(parts.tm_mon + 1),
                     static_cast<unsigned>(parts.tm_mday), static_cast<unsigned>(parts.tm_hour),
                     static_cast<unsigned>(parts.tm_min), static_cast<unsigned>(parts.tm_sec)};
}

// Days the offset cache holds, and how a day's word is laid out (below).
constexpr std::size_t k_day_slots = 65536;
constexpr uint64_t k_offset_bias = 131072;
constexpr uint64_t k_offset_mixed = 0x3FFFF;
// Room for the text of any TZ that can name a zone: a rule, or ':' and a
// path of at most PATH_MAX bytes.
constexpr std::size_t k_zone_text_room = PATH_MAX + 2;

// The UTC offset of every day met so far, shared by all threads: one 64-bit
// word per day, direct-mapped, so a lookup is one load and a race costs only
// a second computation. 65536 slots cover 1970 to 2149 without collisions.
// A word holds the day number (32 bits), the offset plus k_offset_bias (18
// bits, k_offset_mixed when it changes during the day), and the low 8 bits
// of the zone epoch (from 1, so an empty word never matches). The TZ seen
// last belongs to the thread that syncs the zone, the walk's.
struct TimeCache {
    std::atomic<unsigned> zone_epoch{1};
    std::atomic<uint64_t> day_offsets[k_day_slots];
    bool zone_seen = false;
    bool zone_was_set = false;
    // False when the TZ seen last was too long for zone_text, and so
    // named no zone: every sync then counts as a change.
    bool zone_kept = false;
    std::size_t zone_length = 0;
    char zone_text[k_zone_text_room] = {};
};

// Constant-initialised and never destroyed: it needs no heap, and no thread
// that packs a time can find it torn down.
static_assert(std::is_trivially_destructible_v<TimeCache>);
constinit TimeCache g_time_cache;

// True when localtime_r at `seconds` is seconds + tm_gmtoff in plain calendar
// arithmetic; false in zones with leap seconds and where it cannot convert.
bool offset_at(int64_t seconds, long* offset) {
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (localtime_r(&value, &parts) == nullptr) return false;
    *offset = parts.tm_gmtoff;
    return civil_from_tm(parts) == civil_from_seconds(seconds + parts.tm_gmtoff);
}

// The offset throughout the UTC day of `seconds`; false when it changes that
// day or cannot be known, and the caller converts the moment itself.
bool uniform_offset(int64_t seconds, long* offset) {
    const int64_t day = floor_divide(seconds, 86400);
    const uint64_t epoch = g_time_cache.zone_epoch.load(std::memory_order_relaxed) & 0xFF;
    std::atomic<uint64_t>& slot = g_time_cache.day_offsets[static_cast<uint64_t>(day) % k_day_slots];
    const uint64_t word = slot.load(std::memory_order_relaxed);
    const uint64_t day_bits = static_cast<uint32_t>(day);
    if ((word >> 32) == day_bits && (word & 0xFF) == epoch) {
        const uint64_t stored = (word >> 8) & 0x3FFFF;
        if (stored == k_offset_mixed) return false;
        *offset = static_cast<long>(static_cast<int64_t>(stored) - static_cast<int64_t>(k_offset_bias));
        return true;
    }
    long first_offset = 0;
    long last_offset = 0;
    // Uniform only when the offset is the same at the day's first and last second.
    uint64_t stored = k_offset_mixed;
    if (offset_at(day * 86400, &first_offset) && offset_at(day * 86400 + 86399, &last_offset) &&
        first_offset == last_offset && first_offset > -100000 && first_offset < 100000) {
        stored = static_cast<uint64_t>(first_offset + static_cast<long>(k_offset_bias));
        *offset = first_offset;
    }
    slot.store(day_bits << 32 | stored << 8 | epoch, std::memory_order_relaxed);
    return stored != k_offset_mixed;
}

}  // namespace

void host_pack_time(int64_t seconds, uint16_t* date, uint16_t* time) {
    if (seconds > -k_convertible_limit && seconds < k_convertible_limit) {
        long offset = 0;
        if (uniform_offset(seconds, &offset)) {
            pack_civil(civil_from_seconds(seconds + offset), date, time);
            return;
        }
        const std::time_t value = static_cast<std::time_t>(seconds);
        std::tm parts{};
        if (localtime_r(&value, &parts) != nullptr) {
            pack_civil(civil_from_tm(parts), date, time);
            return;
        }
    }
    // Beyond what localtime_r converts: the sign says which end.
    *date = seconds < 0 ? k_first_date : k_last_date;
    *time = seconds < 0 ? k_first_time : k_last_time;
}

bool host_time_sync_zone() {
    TimeCache& cache = g_time_cache;
    const char* zone = std::getenv("TZ");
    const bool is_set = zone != nullptr;
    const std::size_t length = is_set ? std::strlen(zone) : 0;
    const bool same_text = !is_set || (cache.zone_kept && length == cache.zone_length &&
                                       std::memcmp(cache.zone_text, zone, length) == 0);
    if (cache.zone_seen && is_set == cache.zone_was_set && same_text) return false;
    cache.zone_seen = true;
    cache.zone_was_set = is_set;
    cache.zone_kept = length < sizeof cache.zone_text;
    cache.zone_length = cache.zone_kept ? length : 0;
    if (cache.zone_kept && is_set) std::memcpy(cache.zone_text, zone, length);
    // The cache keeps the epoch's low byte, and 0 marks an empty slot.
    if ((cache.zone_epoch.fetch_add(1, std::memory_order_relaxed) + 1) % 256 == 0)
        cache.zone_epoch.fetch_add(1, std::memory_order_relaxed);
    return true;
}
