// The file transfer layer: a file leaves in pieces of 1000 bytes every 20 ms and what arrives is
// appended to the receive file.
#include "emulation/ft.h"

#include "agent/tempHome.h"
#include "core/testLayer.h"
#include "core/util/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vq;
using namespace vq::test;

namespace {

// Keeps what is sent down, with its attributes.
class sink : public testLayer {
public:
    sink() : testLayer("udp") {}
    struct sent {
        std::string bytes, tag, l3, l4;
    };
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(m);
        got.push_back({textOf(*packet), packet->getProtocol(), packet->getL3Destination(),
                       packet->getL4Destination()});
        changed.notify_all();
        return 1;
    }
    std::vector<sent> packets() {
        std::lock_guard g(m);
        return got;
    }
    bool waitCount(size_t n) {
        std::unique_lock g(m);
        return changed.wait_for(g, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }

private:
    std::mutex m;
    std::condition_variable changed;
    std::vector<sent> got;
};

std::string pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char(i * 31 + i / 256);
    return s;
}

struct transfer : tempHome {
    sink below;
    ft layer;
    void SetUp() override {
        tempHome::SetUp();
        below.setLogLevel(0);
        below.addProtocol("ft", &layer);
        layer.setLogLevel(0);
    }
    std::string query(const std::string& word) {
        std::string reply;
        return layer.query({word}, reply) ? reply : "(failed)";
    }
    std::string path(const std::string& name) { return privateTempFolder() + "/" + name; }
    void fromBelow(const std::string& bytes, const std::string& tag) {
        auto m = packetOf(bytes);
        m->setProtocol(tag);
        below.in(std::move(m), false);
    }
};

} // namespace

TEST_F(transfer, fileLeavesInPiecesOf1000BytesEvery20Ms) {
    const std::string content = pattern(2500);
    ASSERT_TRUE(writeFile(path("out.bin"), content));
    ASSERT_TRUE(layer.set("Filename_TX", path("out.bin")));
    ASSERT_TRUE(layer.set("L3_Dst", "192.168.31.1"));
    ASSERT_TRUE(layer.set("L4_Dst", "9000"));
    ASSERT_TRUE(layer.init());
    ASSERT_EQ(query("Start_TX"), "started");
    ASSERT_TRUE(below.waitCount(3));
    for (int i = 0; i < 100 && layer.isSending(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(layer.isSending());   // the end of the file ends the transfer
    EXPECT_EQ(query("Stop_TX"), "(failed)");

    auto got = below.packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes.size(), 1000u);
    EXPECT_EQ(got[1].bytes.size(), 1000u);
    EXPECT_EQ(got[2].bytes.size(), 500u);
    EXPECT_EQ(got[0].bytes + got[1].bytes + got[2].bytes, content);
    for (const auto& p : got) {
        EXPECT_EQ(p.tag, "ft");
        EXPECT_EQ(p.l3, "192.168.31.1");
        EXPECT_EQ(p.l4, "9000");
    }
}

// The layers of a graph are all closed before the first one is deleted: from then on no tick may
// send through a layer below that is about to go.
TEST_F(transfer, closingEndsTheTick) {
    ASSERT_TRUE(writeFile(path("out.bin"), pattern(100000)));
    ASSERT_TRUE(layer.set("Filename_TX", path("out.bin")));
    ASSERT_TRUE(layer.init());
    ASSERT_EQ(query("Start_TX"), "started");
    ASSERT_TRUE(below.waitCount(1));
    EXPECT_TRUE(layer.close());
    uint64_t due = 0;
    EXPECT_FALSE(layer.getTimer().nextDue(due));
}

TEST_F(transfer, wholeThousandsGiveNoEmptyPacketAndAnEmptyFileNone) {
    ASSERT_TRUE(writeFile(path("two.bin"), pattern(2000)));
    ASSERT_TRUE(writeFile(path("empty.bin"), ""));
    for (const char* name : {"two.bin", "empty.bin"}) {
        ASSERT_TRUE(layer.set("Filename_TX", path(name)));
        ASSERT_EQ(query("Start_TX"), "started");
        for (int i = 0; i < 10 && layer.isSending(); ++i) layer.tick();
        EXPECT_FALSE(layer.isSending());
    }
    auto got = below.packets();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes.size(), 1000u);
    EXPECT_EQ(got[1].bytes.size(), 1000u);
}

TEST_F(transfer, receptionAppendsEveryPayloadInArrivalOrder) {
    ASSERT_TRUE(writeFile(path("in.bin"), "old content"));
    ASSERT_TRUE(layer.set("Filename_RX", path("in.bin")));
    EXPECT_EQ(query("Stop_RX"), "(failed)");
    fromBelow("lost", "ft");   // no reception yet: taken and dropped
    ASSERT_EQ(query("Start_RX"), "started");
    EXPECT_EQ(readFile(path("in.bin")), "");   // emptied
    fromBelow("one,", "ft");
    fromBelow("two,", "");      // what a transport hands up as it is
    fromBelow("three,", "udp");
    fromBelow("four", "pass");
    fromBelow("other layer's", "player");
    ASSERT_EQ(query("Stop_RX"), "stopped");
    EXPECT_EQ(readFile(path("in.bin")), "one,two,three,four");
}

TEST_F(transfer, startsNeedAFileAndRestartsReplaceTheStream) {
    EXPECT_EQ(query("Start_TX"), "(failed)");
    EXPECT_EQ(query("Start_RX"), "(failed)");
    ASSERT_TRUE(layer.set("Filename_TX", path("missing.bin")));
    EXPECT_EQ(query("Start_TX"), "(failed)");
    EXPECT_FALSE(layer.set("Filename_RX", "/etc/outside"));
    EXPECT_FALSE(layer.set("Filename_TX", "../../outside"));

    ASSERT_TRUE(writeFile(path("a.bin"), pattern(1500)));
    ASSERT_TRUE(layer.set("Filename_TX", path("a.bin")));
    ASSERT_EQ(query("Start_TX"), "started");
    layer.tick();
    ASSERT_EQ(query("Start_TX"), "started");   // from the beginning again
    layer.tick();
    layer.tick();
    layer.tick();
    auto got = below.packets();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, got[1].bytes);
    EXPECT_EQ(got[2].bytes.size(), 500u);

    const std::string listing = layer.get(), id = layer.getId();
    EXPECT_NE(listing.find("set " + id + " Filename_TX \"" + path("a.bin") + "\"\nset " + id +
                           " Filename_RX \"\"\nset " + id + " L3_Dst \"\"\nset " + id + " L4_Dst \"\""),
              std::string::npos)
        << listing;
}

TEST(ftIndex, packetsOfOtherLayersAreNotForIt) {
    ft layer;
    layer.setLogLevel(0);
    for (const char* tag : {"pcap", "player", "detector"}) {
        msg m;
        m.setProtocol(tag);
        std::string key;
        EXPECT_EQ(layer.getIndex(key, m), 0) << tag;
    }
    msg m;
    m.setProtocol("ft");
    std::string key;
    EXPECT_EQ(layer.getIndex(key, m), 1);
    EXPECT_EQ(key, "ft");
}
