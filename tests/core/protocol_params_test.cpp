// Layer parameters: the listing of get and the keys of set.
#include "core/protocol.h"
#include "testLayer.h"

#include <gtest/gtest.h>

using namespace vq;
using vq::test::multiLayer;
using vq::test::packetOf;
using vq::test::testLayer;

using strings = std::vector<std::string>;

namespace {

strings linesOf(const std::string& listing) {
    strings out;
    size_t start = 0;
    while (start <= listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        out.push_back(listing.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The third field of a listing line.
std::string keyOf(const std::string& line) {
    size_t start = line.find(' ', line.find(' ') + 1) + 1;
    return line.substr(start, line.find(' ', start) - start);
}

bool hasLine(const std::string& listing, const std::string& line) {
    for (const std::string& l : linesOf(listing))
        if (l == line) return true;
    return false;
}

// Shows Three_Way, counts statistic reports, and exposes flags the listing does not show.
class paramLayer : public testLayer {
public:
    paramLayer() { threeWaySupported = true; }
    int reports = 0;
    void reportAllStats() override { ++reports; }
    bool allowsBlockingEvent() const { return allowBlockingEvent; }
    int instanceLimit() const { return maxInstances; }
    size_t filterCount() const { return eventFilters.size(); }
};

// A layer type with a parameter of its own that hands every other key to the base.
class ownKeyLayer : public testLayer {
public:
    std::string own;
    bool set(const std::string& key, const std::string& value) override {
        if (key == "Own") {
            own = value;
            return true;
        }
        return protocol::set(key, value);
    }
};

} // namespace

TEST(ProtocolParams, ListingOfANewLayerMatchesTheReferenceLineForLine) {
    testLayer layer("udp");
    layer.setTag("udp1");
    layer.setLogLevel(7);
    const std::string expected =
        "set udp1 Blocked 0\n"
        "read udp1 Destination_Peer None\n"
        "set udp1 No_Events 0\n"
        "set udp1 Trace_TempFilename \n"
        "set udp1 Debug_Log_Level 7\n"
        "set udp1 Passthrough 0\n"
        "set udp1 Watch 0\n"
        "set udp1 Trace_Filename \n"
        "set udp1 Start_Tracing 0\n"
        "set udp1 ASCII_Trace 1\n"
        "set udp1 Allow_Blocking_Event 0";
    EXPECT_EQ(layer.get(), expected);

    // Untagged layers are named by their number; extra-instance types list their limit.
    multiLayer multi(1);
    const std::string id = std::to_string(multi.getInstanceId());
    strings lines = linesOf(multi.get());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "set " + id + " Blocked 0");
    EXPECT_EQ(lines[4], "set " + id + " Debug_Log_Level 0");
    EXPECT_EQ(lines[5], "read " + id + " Max_Instances 1");
    EXPECT_EQ(lines[6], "set " + id + " Passthrough 0");
}

TEST(ProtocolParams, EveryBaseKeyShowsInTheListing) {
    paramLayer layer;
    layer.setTag("params1");
    layer.addSession("a");
    layer.addSession("b");
    struct row {
        std::string key, value, line;
    };
    // Applied in order to the same layer; each row's line must then be in the listing.
    const row rows[] = {
        {"Blocked", "1", "set params1 Blocked 1"},
        {"Session", "b", "set params1 Session b:a,b"},
        {"Destination_Peer", "udp9", "read params1 Destination_Peer udp9"},
        {"No_Events", "5", "set params1 No_Events 1"},
        {"No_Events", "-1", "set params1 No_Events 0"},
        {"No_Events", "99999999999", "set params1 No_Events 1"},
        {"Debug_Log_Level", "4", "set params1 Debug_Log_Level 4"},
        {"Passthrough", "1", "set params1 Passthrough 1"},
        {"Set_Event_Filter", "a+b+c", "set params1 Set_Event_Filter \"a+b+c\""},
        {"Set_Event_Filter", "say \"x\"+run \"y\"", "set params1 Set_Event_Filter \"say \\\"x\\\"+run \\\"y\\\"\""},
        {"Watch", "-1", "set params1 Watch 1"},
        {"Trace_Filename", "cap one.txt", "set params1 Trace_Filename cap one.txt"},
        {"Start_Tracing", "2", "set params1 Start_Tracing 1"},
        {"ASCII_Trace", "0", "set params1 ASCII_Trace 0"},
        {"ASCII_Trace", "no", "set params1 ASCII_Trace 0"},
        {"Allow_Blocking_Event", "1", "set params1 Allow_Blocking_Event 1"},
        {"DNS_Instance", "My Printer", "set params1 DNS_Instance My Printer"},
        {"TXT_DNS", "a, b ,c", "set params1 TXT_DNS \"a,b,c\""},
        {"Three_Way", "1", "read params1 Three_Way 1"},
        {"Blocked", "0", "set params1 Blocked 0"},
    };
    for (const row& r : rows) {
        EXPECT_TRUE(layer.set(r.key, r.value)) << r.key;
        std::string listing = layer.get();
        EXPECT_TRUE(hasLine(listing, r.line)) << r.key << "=" << r.value << "\n" << listing;
        EXPECT_NE(listing.back(), '\n');
    }
    // The order of the listing: filters after Passthrough, the optional lines last.
    strings lines = linesOf(layer.get());
    strings keys;
    for (const std::string& l : lines) keys.push_back(keyOf(l));
    EXPECT_EQ(keys, (strings{"Blocked", "Session", "Destination_Peer", "No_Events", "Trace_TempFilename",
                             "Debug_Log_Level", "Passthrough", "Set_Event_Filter", "Set_Event_Filter", "Watch",
                             "Trace_Filename", "Start_Tracing", "ASCII_Trace", "Allow_Blocking_Event",
                             "DNS_Instance", "TXT_DNS", "Three_Way"}));

    EXPECT_EQ(layer.getLogLevel(), 4);
    EXPECT_TRUE(layer.allowsBlockingEvent());
    EXPECT_EQ(layer.getTxtDns(), (strings{"a", "b", "c"}));

    EXPECT_TRUE(layer.set("TXT_DNS", ""));
    EXPECT_FALSE(hasLine(layer.get(), "set params1 TXT_DNS \"\""));
    EXPECT_EQ(layer.get().find("TXT_DNS"), std::string::npos);

    EXPECT_TRUE(layer.set("Watcher", "whatever"));
    EXPECT_EQ(layer.reports, 1);

    // Stored but listed only for types that support extra instances.
    EXPECT_TRUE(layer.set("Max_Instances", "4"));
    EXPECT_EQ(layer.instanceLimit(), 4);
    EXPECT_EQ(layer.get().find("Max_Instances"), std::string::npos);
    multiLayer multi(1);
    EXPECT_TRUE(multi.set("Max_Instances", "3"));
    EXPECT_TRUE(hasLine(multi.get(), "read " + std::to_string(multi.getInstanceId()) + " Max_Instances 3"));
}

TEST(ProtocolParams, KeysThatAreNotBaseKeys) {
    paramLayer layer;
    const std::string before = layer.get();
    for (const char* key : {"debug_log_level", "Trace_TempFilename", "Unknown", "", "Blocked "})
        EXPECT_FALSE(layer.set(key, "1")) << key;
    EXPECT_FALSE(layer.set("Set_Event_Filter", "no plus here"));
    EXPECT_EQ(layer.filterCount(), 0u);
    EXPECT_EQ(layer.get(), before);
}

TEST(ProtocolParams, SessionLineNeedsBothTheSessionAndTheList) {
    testLayer layer;
    layer.setTag("sessions1");
    EXPECT_TRUE(layer.set("Session", "b"));
    EXPECT_EQ(layer.get().find("Session"), std::string::npos);
    testLayer other;
    other.addSession("a");
    EXPECT_EQ(other.get().find("Session"), std::string::npos);
    layer.addSession("a");
    layer.addSession("b");
    EXPECT_TRUE(hasLine(layer.get(), "set sessions1 Session b:a,b"));
}

TEST(ProtocolParams, FlagsChangeWhatTheLayerDoes) {
    // Blocked: the base index refuses packets from below.
    testLayer bottom, upper;
    upper.useBaseIndex = true;
    bottom.addProtocol("", &upper);   // the base index answers 1 with an empty key
    upper.set("Blocked", "1");
    EXPECT_FALSE(bottom.in(packetOf("one"), false));
    upper.set("Blocked", "0");
    EXPECT_TRUE(bottom.in(packetOf("two"), false));
    EXPECT_EQ(upper.upPayloads, strings{"two"});

    // Passthrough: counted, not processed.
    upper.set("Passthrough", "1");
    EXPECT_TRUE(bottom.in(packetOf("three"), false));
    EXPECT_EQ(upper.upPayloads, strings{"two"});
    EXPECT_EQ(upper.ups(), 2u);

    // Destination_Peer: an unclaimed packet goes down the named layer.
    testLayer end, target;
    target.setTag("paramsTarget");
    EXPECT_TRUE(end.set("Destination_Peer", "paramsTarget"));
    EXPECT_TRUE(end.in(packetOf("fwd"), true));
    EXPECT_EQ(target.downPayloads, strings{"fwd"});

    // No_Events and Watch: events stop; statistics reports need the watch flag.
    strings lines;
    testLayer noisy;
    noisy.setEventCallback([](const std::string& l, void* s) { static_cast<strings*>(s)->push_back(l); }, &lines);
    noisy.set("No_Events", "1");
    noisy.event("%s\n", "hidden");
    EXPECT_TRUE(lines.empty());
    noisy.set("No_Events", "0");
    noisy.event("%s\n", "shown");
    EXPECT_EQ(lines.size(), 1u);
}

TEST(ProtocolParams, UnsetRemovesEveryFilterWithThePatternAndKeepsTheOrder) {
    testLayer layer;
    layer.setTag("filters1");
    for (const char* value : {"x+1", "y+2", "x+3", "z+4", "x+5"}) ASSERT_TRUE(layer.set("Set_Event_Filter", value));
    EXPECT_TRUE(layer.set("Unset_Event_Filter", "x"));
    EXPECT_TRUE(layer.set("Unset_Event_Filter", "none such"));
    strings filters;
    for (const std::string& l : linesOf(layer.get()))
        if (l.find("Set_Event_Filter") != std::string::npos) filters.push_back(l);
    EXPECT_EQ(filters, (strings{"set filters1 Set_Event_Filter \"y+2\"", "set filters1 Set_Event_Filter \"z+4\""}));
}

TEST(ProtocolParams, DebugLogLevelAllReachesEveryLayerAboveTheBottom) {
    // bottom -> a -> a2 -> top ; bottom -> b (own set) -> top (reached twice) ; b -> b2
    testLayer bottom, a, a2, top, b2, stranger;
    ownKeyLayer b;
    bottom.addProtocol("a", &a);
    a.addProtocol("a2", &a2);
    a2.addProtocol("top", &top);
    bottom.addProtocol("b", &b);
    b.addProtocol("top", &top);
    b.addProtocol("b2", &b2);

    EXPECT_TRUE(a2.set("Debug_Log_Level_All", "6"));
    for (protocol* p : std::vector<protocol*>{&bottom, &a, &a2, &top, &b, &b2})
        EXPECT_EQ(p->getLogLevel(), 6) << p->getName();
    EXPECT_EQ(stranger.getLogLevel(), 0);
    EXPECT_TRUE(b.set("Own", "x"));
    EXPECT_EQ(b.own, "x");
}

TEST(ProtocolParams, RecursiveBlockingSetsOnlyTheLayersDirectlyAbove) {
    testLayer bottom, up1, up2, upper;
    bottom.addProtocol("1", &up1);
    bottom.addProtocol("2", &up2);
    up1.addProtocol("x", &upper);
    bottom.setBlocked(true, true);
    EXPECT_FALSE(bottom.isBlocked());
    EXPECT_TRUE(up1.isBlocked());
    EXPECT_TRUE(up2.isBlocked());
    EXPECT_FALSE(upper.isBlocked());
    bottom.setBlocked(false, true);
    EXPECT_FALSE(up1.isBlocked());
    bottom.setBlocked(true, false);
    EXPECT_TRUE(bottom.isBlocked());
}

TEST(ProtocolParams, AnAccessIdListsTheInstanceThatServesIt) {
    multiLayer layer(2);
    layer.setTag("paramsMulti");
    protocol* extra = layer.newInstance();
    ASSERT_NE(extra, nullptr);
    layer.linkInstances();
    layer.setPeerId("alice");
    extra->setPeerId("bob");
    extra->set("Debug_Log_Level", "3");
    layer.set("Debug_Log_Level", "2");

    layer.setAccessId("Bob");
    EXPECT_TRUE(hasLine(layer.get(), "set paramsMulti Debug_Log_Level 3"));
    // A peer that no instance serves falls back to the layer itself.
    layer.setAccessId("carol");
    EXPECT_TRUE(hasLine(layer.get(), "set paramsMulti Debug_Log_Level 2"));
    // The access id was used up: the next listing is the layer's own.
    EXPECT_TRUE(hasLine(layer.get(), "set paramsMulti Debug_Log_Level 2"));
}
