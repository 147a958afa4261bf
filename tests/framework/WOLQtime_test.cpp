#include "framework/util/WOLQtime.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

// Sets TZ for the lifetime of the object and restores the previous value.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
    }
    ~ZoneScope()
    {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), int(buf.size()), p))
            out += buf.data();
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string format(const char* fmt, const vq::WOLQtm* tm, bool hour24)
{
    char buf[1024];
    const size_t n = vq::WOLQstrftime(buf, sizeof buf, fmt, tm, hour24 ? 1 : 0);
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
}

} // namespace

TEST(WOLQtime, timeStoresThroughPointerAndFollowsTheSystemClock)
{
    int64_t stored = -1;
    const int64_t before = int64_t(std::time(nullptr));
    const int64_t now = vq::WOLQtime(&stored);
    EXPECT_EQ(stored, now);
    EXPECT_GE(now, before);
    EXPECT_LE(now, int64_t(std::time(nullptr)));
    EXPECT_GE(vq::WOLQtime(nullptr), now);
}

TEST(WOLQtime, clockCountsMillisecondsOfWallTime)
{
    const long a = vq::WOLQclock();
    EXPECT_GE(a, 0);
    // Sleeping uses no processor time; a CPU clock would not move.
    timespec pause{0, 30 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    EXPECT_GE(vq::WOLQclock() - a, 30);
}

TEST(WOLQtime, localtimeAgreesWithDateAcrossZonesDstAnd2038)
{
    if (run("command -v date").empty())
        GTEST_SKIP() << "no date program";
    const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
                           "America/St_Johns"};
    const int64_t times[] = {
        0,           -1,          86399,       951782400,    946684800,   946684799,  1710597909,
        1711846799,  1711846800,  1729990799,  1729990800, // Berlin DST 2024 start and end
        1710054000,  1710053999,  1730613600,  1730613599, // New York DST 2024
        1712415600,  1712417400, // Lord Howe half-hour change
        2147483647,  2147483648,  2200000000,  4102444800,   4107542399,  4107542400, 4133894400,
        5000000000,  32503680000, 253402214400,
    };
    for (const char* zone : zones) {
        if (std::string(zone) != "UTC" && !std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) {
            ADD_FAILURE() << "zone data missing: " << zone;
            continue;
        }
        ZoneScope scope(zone);
        // One date run per zone: every time on a line of its own, the three forms on each line.
        std::string input;
        for (int64_t t : times)
            input += "@" + std::to_string(t) + "\\n";
        std::istringstream answers(run("printf '" + input + "' | TZ=" + std::string(zone) +
                                       " LC_ALL=C date -f - '+%m-%d-%Y %H:%M:%S|%m-%d-%Y %I:%M:%S%p|%m%d%Y-%H%M%S'"));
        for (int64_t t : times) {
            std::string expect24, expect12, expectKey;
            std::getline(answers, expect24, '|');
            std::getline(answers, expect12, '|');
            std::getline(answers, expectKey);
            const vq::WOLQtm* tm = vq::WOLQlocaltime(&t);
            ASSERT_NE(tm, nullptr);
            EXPECT_EQ(format("%a %x %X", tm, true), expect24) << zone << " @" << t;
            EXPECT_EQ(format("%x %I:%M:%S %p", tm, false), expect12) << zone << " @" << t;
            EXPECT_EQ(format("%m%d%y-%H%M%S", tm, false), expectKey) << zone << " @" << t;
            EXPECT_EQ(tm->tm_wday, 0);
            EXPECT_EQ(tm->tm_yday, 0);
            EXPECT_EQ(tm->tm_isdst, 0);
        }
    }
}

TEST(WOLQtime, localtimeFieldsInUtc)
{
    ZoneScope scope("UTC");
    struct Case {
        int64_t t;
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {0, 1970, 0, 1, 0, 0, 0},
        {951782400, 2000, 1, 29, 0, 0, 0},
        {946684800, 2000, 0, 1, 0, 0, 0},
        {946684799, 1999, 11, 31, 23, 59, 59},
        {4107456000, 2100, 1, 28, 0, 0, 0}, // 2100 is no leap year
        {4107542400, 2100, 2, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const vq::WOLQtm* tm = vq::WOLQlocaltime(&c.t);
        EXPECT_EQ(tm->tm_year, c.year) << c.t;
        EXPECT_EQ(tm->tm_mon, c.mon) << c.t;
        EXPECT_EQ(tm->tm_mday, c.mday) << c.t;
        EXPECT_EQ(tm->tm_hour, c.hour) << c.t;
        EXPECT_EQ(tm->tm_min, c.min) << c.t;
        EXPECT_EQ(tm->tm_sec, c.sec) << c.t;
    }
    // One process-wide record.
    const int64_t a = 0, b = 86400;
    EXPECT_EQ(vq::WOLQlocaltime(&a), vq::WOLQlocaltime(&b));
}

TEST(WOLQtime, localtimeAppliesAFixedZoneOffset)
{
    ZoneScope scope("<+01>-1");
    const int64_t t = 0;
    const vq::WOLQtm* tm = vq::WOLQlocaltime(&t);
    EXPECT_EQ(tm->tm_hour, 1);
    EXPECT_EQ(tm->tm_mday, 1);
}

// The zone is not read again for every stamp, yet each change of TZ counts from the next call,
// however quickly the changes follow one another.
TEST(WOLQtime, localtimeFollowsEachChangeOfTzAtOnce)
{
    ZoneScope scope("UTC");
    struct Step {
        const char* zone;
        int hour, mday;
    } steps[] = {{"<+01>-1", 1, 1}, {"<-03>3", 21, 31}, {"UTC", 0, 1}, {"<+01>-1", 1, 1}, {"<+01>-2", 2, 1},
                 {"<-03>3", 21, 31}};
    const int64_t t = 0;
    for (int round = 0; round < 2; ++round)
        for (const Step& step : steps) {
            ::setenv("TZ", step.zone, 1);
            const vq::WOLQtm* tm = vq::WOLQlocaltime(&t);
            EXPECT_EQ(tm->tm_hour, step.hour) << step.zone;
            EXPECT_EQ(tm->tm_mday, step.mday) << step.zone;
        }
}

TEST(WOLQtime, strftimeLayouts)
{
    vq::WOLQtm tm{};
    tm.tm_year = 2024;
    tm.tm_mon = 2;
    tm.tm_mday = 16;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    EXPECT_EQ(format("%m%d%y-%H%M%S", &tm, false), "03162024-140509");
    EXPECT_EQ(format("%M%D%Y-%h%m%s", &tm, true), "03162024-140509");
    EXPECT_EQ(format("%M:%S", &tm, false), "05:09");
    EXPECT_EQ(format("%m:%s", &tm, true), "05:09");
    EXPECT_EQ(format("%Y", &tm, true), "03-16-2024 14:05:09");
    EXPECT_EQ(format(nullptr, &tm, false), "03-16-2024 02:05:09PM");

    struct Hour {
        int hour;
        const char* text;
    } hours[] = {{0, "12:05:09AM"}, {1, "01:05:09AM"}, {11, "11:05:09AM"},
                 {12, "12:05:09PM"}, {13, "01:05:09PM"}, {23, "11:05:09PM"}};
    for (const Hour& h : hours) {
        tm.tm_hour = h.hour;
        EXPECT_EQ(format("%a %x %X", &tm, false), std::string("03-16-2024 ") + h.text) << h.hour;
    }

    // The size is respected: the text is cut, never written past the buffer.
    char small[8];
    EXPECT_EQ(vq::WOLQstrftime(small, sizeof small, "", &tm, 1), 7u);
    EXPECT_STREQ(small, "03-16-2");
}

TEST(WOLQtime, exportedAsCSymbols)
{
    for (const char* name : {"WOLQclock", "WOLQlocaltime", "WOLQstrftime", "WOLQtime"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "WOLQtime"), reinterpret_cast<void*>(&vq::WOLQtime));

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/quillmar";
    if (!std::filesystem::exists(program) || run("command -v nm").empty())
        GTEST_SKIP() << "program or nm not available";
    const std::string symbols = run("nm -D --defined-only '" + program + "'") + "\n";
    for (const char* name : {"WOLQclock", "WOLQlocaltime", "WOLQstrftime", "WOLQtime"})
        EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}
