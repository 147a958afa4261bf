#include "framework/util/WOLQtime.h"

#include "core/util/platform.h"
#include "framework/util/textFields.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace vq {

namespace {

uint64_t processStartMs()
{
    static const uint64_t start = tickCount64();
    return start;
}

// Take the start as early as static initialisation allows.
[[maybe_unused]] const uint64_t startAtLoad = processStartMs();

WOLQtm localRecord{};

// Reads the zone again for each conversion while TZ is set (cheap: a changed TZ takes effect at
// once). Without TZ the system's zone file is read, which costs a look at the file each time: then
// it is read again at most once a second (a changed file is seen within a second).
void refreshZone()
{
    static std::mutex lock;
    static bool systemZone = false;
    static uint64_t lastRead = 0;
    std::lock_guard<std::mutex> hold(lock);
    const bool unset = std::getenv("TZ") == nullptr;
    const uint64_t now = tickCount64();
    if (unset && systemZone && now - lastRead < 1000)
        return;
    tzset();
    systemZone = unset;
    lastRead = now;
}

} // namespace

extern "C" {

int64_t WOLQtime(int64_t* t)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t now = int64_t(ts.tv_sec);
    if (t)
        *t = now;
    return now;
}

long WOLQclock(void) { return long(tickCount64() - processStartMs()); }

WOLQtm* WOLQlocaltime(const int64_t* t)
{
    // A changed TZ takes effect at once; convert with the 64-bit time of the system: the offset
    // is the one in force at the converted time.
    refreshZone();
    const time_t value = t ? time_t(*t) : 0;
    struct tm b{};
    if (!localtime_r(&value, &b) && !gmtime_r(&value, &b))
        b = tm{};
    localRecord.tm_sec = b.tm_sec;
    localRecord.tm_min = b.tm_min;
    localRecord.tm_hour = b.tm_hour;
    localRecord.tm_mday = b.tm_mday;
    localRecord.tm_mon = b.tm_mon;
    localRecord.tm_year = int32_t(int64_t(b.tm_year) + 1900);
    return &localRecord;
}

size_t WOLQstrftime(char* out, size_t size, const char* format, const WOLQtm* tm, char hour24)
{
    if (!out || size == 0)
        return 0;
    if (!tm) {
        out[0] = 0;
        return 0;
    }
    int hour = tm->tm_hour;
    const char* suffix = "";
    if (!hour24) {
        suffix = hour < 12 ? "AM" : "PM";
        if (hour == 0)
            hour = 12;
        else if (hour > 12)
            hour -= 12;
    }
    const char* f = format ? format : "";
    int n;
    if (strCompareNoCase(f, "%M:%S") == 0)
        n = std::snprintf(out, size, "%02d:%02d", tm->tm_min, tm->tm_sec);
    else if (strCompareNoCase(f, "%m%d%y-%H%M%S") == 0)
        n = std::snprintf(out, size, "%02d%02d%02d-%02d%02d%02d", tm->tm_mon + 1, tm->tm_mday, tm->tm_year,
                          tm->tm_hour, tm->tm_min, tm->tm_sec);
    else
        n = std::snprintf(out, size, "%02d-%02d-%04d %02d:%02d:%02d%s", tm->tm_mon + 1, tm->tm_mday, tm->tm_year,
                          hour, tm->tm_min, tm->tm_sec, suffix);
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    return size_t(n) < size ? size_t(n) : size - 1;
}

} // extern "C"

} // namespace vq
