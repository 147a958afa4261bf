// The run-time parameter listing and the name lists as the controller reads them, and the rows
// of the Watcher and Events views.
#include "elements/eventList.h"
#include "elements/runtimeParameter.h"
#include "elements/watcherList.h"

#include "core/localLock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vq::test {
namespace {

// Each call starts with an empty list, so a row sees only its own line. The parser must answer
// true even for a line it skips.
std::vector<runtimeParameter> parse(const std::string& text) {
    std::vector<runtimeParameter> list;
    localLock lock;
    EXPECT_TRUE(parseRuntimeParameters(text, list, lock));
    return list;
}

TEST(runtimeListing, linesBecomeDescriptors) {
    // The flags are added up as bits, and 0 stands for a line that begins with "set".
    struct row {
        const char* line;
        const char* name;        // null: the line is skipped
        const char* parameter;
        int flags;               // 1 readOnly, 2 hidden, 4 otherAccess
        const char* value;
    };
    // A trailing space makes an empty value, while without it the line is skipped. "Set" with a
    // capital counts as other access. A codec line puts the codec into the name but not into the
    // parameter. The Codecs line is skipped at six words, the length of a codec line, and kept at
    // five and seven.
    const row table[] = {
        {"set 3 Blocked 0", "Blocked", "Blocked", 0, "0"},
        {"read 3 Max_Instances 4", "Max_Instances", "Max_Instances", 1, "4"},
        {"hidden x Secret_Key abc", "Secret_Key", "Secret_Key", 2, "abc"},
        {"Set 3 Odd 1", "Odd", "Odd", 4, "1"},
        {"set 3 Trace_Filename ", "Trace_Filename", "Trace_Filename", 0, ""},
        {"set 3 Trace_Filename", nullptr, nullptr, 0, nullptr},
        {"set 3 Set_Event_Filter \"a+b c\"", "Set_Event_Filter", "Set_Event_Filter", 0, "a+b c"},
        {"set 3 codec pcmu Sampling_Rate 8000", "Sampling_Rate [codec/pcmu]", "Sampling_Rate", 0, "8000"},
        {"read 3 Codecs pcmu pcma g722", nullptr, nullptr, 0, nullptr},
        {"read 3 Codecs pcmu pcma", "Codecs", "Codecs", 1, "pcmu pcma"},
        {"read 3 Codecs pcmu pcma g722 g729", "Codecs", "Codecs", 1, "pcmu pcma g722 g729"},
        {"set  3   Spaced   v w", "Spaced", "Spaced", 0, "v w"},
        {"", nullptr, nullptr, 0, nullptr},
    };
    for (const row& r : table) {
        SCOPED_TRACE(r.line);
        auto list = parse(r.line);
        // A skipped line leaves no descriptor, so the remaining checks have nothing to look at.
        if (!r.name) {
            EXPECT_TRUE(list.empty());
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, r.name);
        EXPECT_EQ(list[0].parameter, r.parameter);
        EXPECT_EQ(list[0].readOnly, (r.flags & 1) != 0);
        EXPECT_EQ(list[0].hidden, (r.flags & 2) != 0);
        EXPECT_EQ(list[0].otherAccess, (r.flags & 4) != 0);
        // The line is kept as received, with its quotes and repeated spaces; only value() strips
        // them from the front and the ends.
        EXPECT_EQ(list[0].line, r.line);
        EXPECT_EQ(list[0].value(), r.value);
    }
}

TEST(runtimeListing, listsAreSortedByteWiseAndHoldEachNameOnce) {
    // The text mixes both kinds of line end, an empty line and a second Blocked, and the names are
    // not in order.
    const std::string listing = "set 3 Blocked 0\r\n\r\nset 3 ASCII_Trace 1\nset 3 abc 1\nset 3 A_b 1\n"
                                "set 3 codec pcmu Packet_Duration 20\nset 3 codec pcma Packet_Duration 30\n"
                                "set 3 Blocked 1\n";
    std::vector<runtimeParameter> list;
    localLock lock;
    parseRuntimeParameters(listing, list, lock);
    // Parsing the same text into the same list again must add nothing.
    parseRuntimeParameters(listing, list, lock);
    std::vector<std::string> names;
    for (auto& p : list) names.push_back(p.name);
    // Byte order puts capitals before the underscore and that before small letters. So ASCII_Trace
    // comes before A_b, and abc comes last.
    EXPECT_EQ(names, (std::vector<std::string>{"ASCII_Trace", "A_b", "Blocked", "Packet_Duration [codec/pcma]",
                                               "Packet_Duration [codec/pcmu]", "abc"}));
    EXPECT_EQ(list[2].line, "set 3 Blocked 0");   // the first line of a name wins

    // An empty listing changes nothing and still answers true.
    EXPECT_TRUE(parseRuntimeParameters("", list, lock));
    EXPECT_EQ(list.size(), 6u);
}

TEST(runtimeListing, nameListsKeepEveryLineReadOnly) {
    std::vector<runtimeParameter> list;
    localLock lock;
    // The text after the last line end counts as a name too. Two names thus give three entries,
    // and the empty one sorts first.
    parseNameList("Type\nName\n", list, lock);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "");
    EXPECT_EQ(list[1].name, "Name");
    EXPECT_EQ(list[2].name, "Type");
    for (auto& p : list) EXPECT_TRUE(p.readOnly);
    // Wholly empty text adds no entry, unlike the empty rest after a line end.
    parseNameList("", list, lock);
    EXPECT_EQ(list.size(), 3u);
}

TEST(viewRows, watcherStatisticsCountEveryValue) {
    struct row {
        std::vector<std::string> values;
        const char* shown;
        double min, max, mean, deviation;
        int count;
    };
    // For 5 and 7 the mean is 6 and the deviation the root of (1 + 1) / 2, which is 1. "abc"
    // counts as 0 in the mean, (0 + 4) / 2 = 2, but leaves min and max alone. "-3" and "*12" are
    // counted and shown, the latter without its star, while min keeps its large starting value.
    const row table[] = {
        {{"5", "7"}, "7", 5, 7, 6, 1, 2},
        {{"-3"}, "-3", 9999999999.0, 0, 0, 0, 1},
        {{"abc", "4"}, "4", 4, 4, 2, 2, 2},
        {{"*12"}, "12", 9999999999.0, 0, 0, 0, 1},
    };
    for (const row& r : table) {
        watcherList list;
        // All values go in under one name, so they gather in a single row.
        for (const auto& v : r.values) EXPECT_TRUE(list.add("x", v, false));
        const watcherElement& w = list.variables.at("x");
        EXPECT_EQ(w.displayValue(), r.shown);
        EXPECT_DOUBLE_EQ(w.min, r.min);
        EXPECT_DOUBLE_EQ(w.max, r.max);
        EXPECT_DOUBLE_EQ(w.mean, r.mean);
        // The deviation is compared with a tolerance because it is computed in floating point.
        EXPECT_NEAR(w.deviation(), r.deviation, 1e-9);
        EXPECT_EQ(w.count, r.count);
    }
    watcherElement empty("", "", false);
    EXPECT_TRUE(empty.variable.empty() && empty.value.empty());
}

TEST(viewRows, eventRowsCarryTheirMoment) {
    // The moment is cut to whole seconds, as in the row, so an event in the same second still
    // passes the lower bound.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    eventList list;
    EXPECT_TRUE(list.add(eventElement("gap_connected")));
    ASSERT_EQ(list.rows.size(), 1u);
    EXPECT_EQ(list.rows[0].text, "gap_connected");
    EXPECT_GE(list.rows[0].seconds, before);
    // Two seconds of room allow for the clock moving on between the two readings.
    EXPECT_LE(list.rows[0].seconds, before + 2);
    // The milliseconds are the part within the second, so they stay below 1000.
    EXPECT_GE(list.rows[0].milliseconds, 0);
    EXPECT_LT(list.rows[0].milliseconds, 1000);
}

} // namespace
} // namespace vq::test
