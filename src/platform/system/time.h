// The last-write date and time words of the old system, from host time.
#pragma once

#include <cstdint>
#include <ctime>

/// Packs seconds since the epoch as local date and time words, clamped to
/// 1980-01-01 00:00:00 .. 2107-12-31 23:59:58. Thread-safe.
void host_pack_time(int64_t seconds, uint16_t* date, uint16_t* time);
/// Drops the cached UTC offsets and answers true when TZ changed since the
/// last call; called by the walk's thread before a directory's times are packed.
bool host_time_sync_zone();
