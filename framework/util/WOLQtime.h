#pragma once
// Time functions that the program exports as plain C symbols for the code built into it: the
// current time, the milliseconds since start, local broken-down time and the log time stamp.
#include <cstddef>
#include <cstdint>

#define VQ_EXPORT_C __attribute__((visibility("default")))

namespace vq {

extern "C" {

// Broken-down time with the layout of the C library's tm; WOLQlocaltime fills the first six
// fields (tm_year is the full year, tm_mon counts from 0) and leaves the last three at 0.
struct WOLQtm {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;
    int32_t tm_mon;
    int32_t tm_year;
    int32_t tm_wday;
    int32_t tm_yday;
    int32_t tm_isdst;
};

// Seconds since 1970-01-01 UTC; also stored through t when it is not null.
VQ_EXPORT_C int64_t WOLQtime(int64_t* t);
// Milliseconds of wall time since the process started.
VQ_EXPORT_C long WOLQclock(void);
// Local time of *t with the zone rules in force at that time, in one process-wide record that
// every call overwrites (callers that may run at once serialise their use).
VQ_EXPORT_C WOLQtm* WOLQlocaltime(const int64_t* t);
// Writes "MM-DD-YYYY hh:mm:ss" (12-hour form with an AM/PM suffix unless hour24 is set), or
// "mm:ss" for the format "%M:%S", or "MMDDYYYY-HHMMSS" for "%m%d%y-%H%M%S" (formats compared
// without letter case; every other format gives the first layout). Writes at most size - 1
// characters and a terminator; returns the length written.
VQ_EXPORT_C size_t WOLQstrftime(char* out, size_t size, const char* format, const WOLQtm* tm, char hour24);

} // extern "C"

} // namespace vq
