// Packed local times against the C library's own conversion, in zones with
// daylight saving time, half-hour shifts and no shifts at all, across
// their transitions and the clamp at both ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/system/time.h"

namespace {

// The packed words by localtime_r, clamped as the listing format needs.
void reference_pack(int64_t seconds, uint16_t* date, uint16_t* time) {
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm parts{};
    const bool converted = localtime_r(&value, &parts) != nullptr;
    const long year = converted ? parts.tm_year + 1900L : (seconds < 0 ? 0 : 9999);
    if (year < 1980) {
        *date = (1 << 5) | 1;
        *time = 0;
    } else if (year > 2107) {
        *date = (127 << 9) | (12 << 5) | 31;
        *time = (23 << 11) | (59 << 5) | 29;
    } else {
        *date = static_cast<uint16_t>((year - 1980) << 9 | (parts.tm_mon + 1) << 5 | parts.tm_mday);
        *time = static_cast<uint16_t>(parts.tm_hour << 11 | parts.tm_min << 5 | parts.tm_sec / 2);
    }
}

struct ZoneScope {
    std::string saved;
    bool had = false;
    explicit ZoneScope(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            saved = old;
            had = true;
        }
        setenv("TZ", zone, 1);
        tzset();
        host_time_sync_zone();
    }
    ~ZoneScope() {
        if (had) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        host_time_sync_zone();
    }
};

TEST(HostTime, PackedTimesAgreeWithLocaltimeInEveryKindOfZone) {
    const char* zones[] = {"UTC", "America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kolkata",
                           "Pacific/Chatham", "<+0330>-3:30"};
    std::mt19937_64 random(42);
    std::vector<int64_t> moments = {0, 315532800, 315532799, 4354819198, 4354819199, 4354819200,
                                    -1, INT32_MIN, INT32_MAX, int64_t{1} << 40, -(int64_t{1} << 40)};
    for (int i = 0; i < 20000; ++i) moments.push_back(static_cast<int64_t>(random() % 4500000000ULL));
    for (const char* zone : zones) {
        ZoneScope scope(zone);
        // Every second around each transition of the years the zone changes in.
        std::vector<int64_t> around;
        for (int64_t t = 315532800; t < 4354819200; t += 3600 * 6) {
            std::time_t a = static_cast<std::time_t>(t), b = static_cast<std::time_t>(t + 3600 * 6);
            std::tm pa{}, pb{};
            localtime_r(&a, &pa);
            localtime_r(&b, &pb);
            if (pa.tm_gmtoff == pb.tm_gmtoff) continue;
            for (int64_t s = t; s <= t + 3600 * 6; s += 7) around.push_back(s);
            if (around.size() > 200000) break;
        }
        for (const std::vector<int64_t>* list : {&moments, &around}) {
            for (int64_t seconds : *list) {
                uint16_t date = 0, time = 0, want_date = 0, want_time = 0;
                host_pack_time(seconds, &date, &time);
                reference_pack(seconds, &want_date, &want_time);
                ASSERT_EQ(date, want_date) << zone << " at " << seconds;
                ASSERT_EQ(time, want_time) << zone << " at " << seconds;
            }
        }
    }
}

struct SyncCase {
    const char* what;
    const char* zone;  // nullptr: TZ unset
    bool changed;      // what the sync after setting it answers
};

// Each sync answers whether TZ changed since the last one, which is when
// the cached offsets are dropped; a TZ too long to name any zone counts
// as a change every time.
TEST(HostTime, SyncAnswersWhetherTheZoneChanged) {
    const ZoneScope restore("UTC");
    const std::string long_zone(5000, 'x');
    std::string long_zone_changed = long_zone;
    long_zone_changed.back() = 'y';
    const std::string path_zone = ":/usr/share/zoneinfo/Europe/London";
    const std::vector<SyncCase> cases = {
        {"the same zone", "UTC", false},
        {"another zone", "Europe/London", true},
        {"the same again", "Europe/London", false},
        {"a zone of the same length", "Europe/Berlin", true},
        {"a longer zone with it at the start", "Europe/Berlinx", true},
        {"unset", nullptr, true},
        {"unset again", nullptr, false},
        {"set to empty", "", true},
        {"empty again", "", false},
        {"a path", path_zone.c_str(), true},
        {"the path again", path_zone.c_str(), false},
        {"too long", long_zone.c_str(), true},
        {"too long, the same", long_zone.c_str(), true},
        {"too long, changed at the end", long_zone_changed.c_str(), true},
        {"back to a zone", "UTC", true},
        {"that zone again", "UTC", false},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.zone != nullptr)
            setenv("TZ", c.zone, 1);
        else
            unsetenv("TZ");
        EXPECT_EQ(host_time_sync_zone(), c.changed);
    }
}

}  // namespace
