// The camera layer on a stand-in interface (whose timer drives the test pictures) with the
// in-process camera: its packets, parameters, listing, statistics, init and close, and the
// agent's "new" row.
#include "mediatools/camera.h"

#include "agent/agentTestUtil.h"
#include "core/eventTimer.h"
#include "core/msg.h"
#include "link/lowLevelIf.h"
#include "net/udp.h"
#include "mediatools/fakeVideoSource.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

namespace vq {
namespace {

using test::eventually;
using test::fakeCameraScope;
using test::fakeCaptureSystem;
using test::fakeDriver;

// Holds what a test needs from a packet as plain values, because the packet itself is destroyed
// when sendDown returns.
struct sentPicture {
    size_t length;
    std::string tag;
    int width, height;
};

// Stands in for the interface: its timer serves the layers above, and it keeps what comes down.
class phyStandIn : public protocol, public eventTimer {
public:
    phyStandIn() : protocol("phy", true) {}
    ~phyStandIn() override { clearEvents(); }
    // Takes ownership of the packet and notes its size and tag. The lock is needed because timer
    // pictures can arrive while the test thread reads the list; taken() hands out a copy for the
    // same reason.
    int sendDown(std::unique_ptr<msg> packet) override {
        std::lock_guard g(lock);
        sent.push_back({size_t(packet->getLength(-1)), packet->getProtocol(), packet->getPictureWidth(),
                        packet->getPictureHeight()});
        return 1;
    }
    std::vector<sentPicture> taken() {
        std::lock_guard g(lock);
        return sent;
    }
    std::mutex lock;
    std::vector<sentPicture> sent;
};

class CameraLayer : public ::testing::Test {
protected:
    CameraLayer() : scope(system) {}
    ~CameraLayer() override {
        if (layer) {
            layer->close();
            phy.removeProtocol("camera");
            delete layer;
        }
    }
    // With onPhy false the layer has nothing below it and so no timer; a test may then attach it
    // elsewhere or run it alone.
    camera* make(int w, int h, int rate, bool onPhy = true) {
        layer = new camera(w, h, rate);
        if (onPhy) phy.addProtocol("camera", layer);
        return layer;
    }
    // Declared before the scope, which is built from it: members are constructed in the order of
    // declaration and destroyed in reverse.
    std::shared_ptr<fakeCaptureSystem> system = std::make_shared<fakeCaptureSystem>(
        std::vector<fakeDriver>{{"Fake camera", {{0, 0, PIXEL_RGB24}}}});
    fakeCameraScope scope;
    phyStandIn phy;
    camera* layer = nullptr;
};

TEST_F(CameraLayer, CameraPicturesGoDownAsPlayerPackets) {
    make(352, 288, 15);
    ASSERT_TRUE(layer->init());
    ASSERT_TRUE(system->deliver(std::vector<uint8_t>(352 * 288 * 3, 40)));
    auto sent = phy.taken();
    ASSERT_EQ(sent.size(), 1u);
    // The picture goes down uncompressed: 352 * 288 * 3 = 304,128 bytes.
    EXPECT_EQ(sent[0].length, 304128u);
    EXPECT_EQ(sent[0].tag, "player");
    EXPECT_EQ(sent[0].width, 352);
    EXPECT_EQ(sent[0].height, 288);
    EXPECT_EQ(layer->frameCount(), 1u);
}

TEST_F(CameraLayer, TestSignalSendsTestPicturesOnTheTimer) {
    make(176, 144, 15);
    ASSERT_TRUE(layer->init());
    EXPECT_TRUE(layer->set("Test_Signal", "1"));
    // Five pictures at 15 a second take about a third of a second; the 5,000 ms are a margin for a
    // busy machine.
    ASSERT_TRUE(eventually([&] { return layer->frameCount() >= 5; }, 5000));
    for (const sentPicture& p : phy.taken()) {
        EXPECT_EQ(p.length, 176u * 144u * 3u);
        EXPECT_EQ(p.tag, "player");
        EXPECT_EQ(p.width, 176);
    }
}

TEST_F(CameraLayer, WithoutAnInterfaceTestSignalSendsNothingAndCameraFramesStop) {
    make(32, 32, 15, false);
    ASSERT_TRUE(layer->init());
    ASSERT_TRUE(layer->set("Test_Signal", "1"));
    // The test signal shuts out camera frames even when no timer is there to draw test pictures,
    // so neither source adds to the count.
    for (int i = 0; i < 10; ++i) system->deliver(std::vector<uint8_t>(32 * 32 * 3, 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(layer->frameCount(), 0u);
    ASSERT_TRUE(layer->set("Test_Signal", "0"));
    system->deliver(std::vector<uint8_t>(32 * 32 * 3, 40));
    // The count goes up although no interface is there to take the picture: it counts pictures
    // made, not pictures sent.
    EXPECT_EQ(layer->frameCount(), 1u);
}

TEST_F(CameraLayer, ListingStatisticsAndParametersFollowTheCaptureObject) {
    make(176, 144, 15, false);  // no interface, no test pictures: only camera pictures count
    const std::string before = layer->get();
    EXPECT_EQ(before.find("Test_Signal"), std::string::npos);
    EXPECT_FALSE(layer->set("Test_Signal", "1"));  // no capture object yet

    ASSERT_TRUE(layer->init());
    std::string after = layer->get();
    // The line must be the very end of the listing, with no line break after it. Before init it is
    // absent, and what stood there before stays unchanged in front of it.
    const std::string line = "set " + layer->getId() + " Test_Signal 0";
    ASSERT_GE(after.size(), line.size());
    EXPECT_EQ(after.substr(after.size() - line.size()), line);
    EXPECT_EQ(after.substr(0, before.size()), before);
    // A number other than 0 means on, and the listing shows it as 1, not as the 7 that was set.
    ASSERT_TRUE(layer->set("Test_Signal", "7"));
    after = layer->get();
    EXPECT_EQ(after.back(), '1');

    std::string names;
    // An empty name asks for the list of statistic names, one per line; a given name asks for its
    // value.
    ASSERT_TRUE(layer->getStats(names, ""));
    const std::string tail = "\nFrame_Count";
    ASSERT_GE(names.size(), tail.size());
    EXPECT_EQ(names.substr(names.size() - tail.size()), tail);
    // Camera frames count again only with the test signal off; left on, the frame below would be
    // held back.
    ASSERT_TRUE(layer->set("Test_Signal", "0"));
    system->deliver(std::vector<uint8_t>(176 * 144 * 3, 40));
    std::string count;
    ASSERT_TRUE(layer->getStats(count, "Frame_Count"));
    EXPECT_EQ(count, "1");

    EXPECT_TRUE(layer->close());
    EXPECT_FALSE(layer->close());
    EXPECT_FALSE(layer->set("Test_Signal", "1"));  // closed: the base refuses it
    // After close the listing is back to what it was before init, with the Test_Signal line gone.
    EXPECT_EQ(layer->get(), before);
}

// A second init answers false and leaves one timer event, which close removes: no test picture
// goes out after close.
TEST_F(CameraLayer, SecondInitKeepsOneTimerEventAndCloseEndsIt) {
    make(32, 32, 5);
    ASSERT_TRUE(layer->init());
    EXPECT_FALSE(layer->init());
    ASSERT_TRUE(layer->set("Test_Signal", "1"));
    ASSERT_TRUE(eventually([&] { return layer->frameCount() >= 3; }, 5000));
    ASSERT_TRUE(layer->close());
    uint64_t due = 0;
    // Looking at the queue itself is surer than waiting: at 5 pictures a second the next event
    // could be due as much as 200 ms later.
    EXPECT_FALSE(phy.nextDue(due)) << "an event of the camera is still queued";
    uint32_t atClose = layer->frameCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(layer->frameCount(), atClose);
    // init after close starts a new capture object; Test_Signal kept its value.
    ASSERT_TRUE(layer->init());
    EXPECT_TRUE(layer->testSignal());
    ASSERT_TRUE(eventually([&] { return layer->frameCount() > atClose; }, 5000));
}

TEST_F(CameraLayer, PacketsFromBelowFollowThreeWay) {
    make(32, 32, 15);
    msg packet;
    // The same packet gets a different answer depending on the parameter: 2 while Three_Way is
    // off, 1 once it is on.
    EXPECT_EQ(layer->sendUp(packet), 2);
    ASSERT_TRUE(layer->set("Three_Way", "1"));
    EXPECT_EQ(layer->sendUp(packet), 1);
    std::string key;
    layer->getIndex(key, packet);
    EXPECT_EQ(key, "pass");
}

// The agent's "new" row: three positive numbers.
// A picture the stack below cannot carry (176 x 144 raw over UDP: 76,032 bytes) is refused there,
// and the camera says so once when its pictures start to fail, not for every picture.
TEST_F(CameraLayer, PicturesRefusedBelowAreReportedOnce) {
    udp below;
    make(176, 144, 40, false);
    below.addProtocol("camera", layer);
    struct sink : sessionSink {
        std::mutex m;
        std::string lines;
        bool writeStr(const std::string& text) override {
            std::lock_guard g(m);
            lines += text;
            return true;
        }
    } log;
    layer->setLogLevel(3);
    layer->setSessionSink(&log, false);
    const std::vector<uint8_t> picture(176 * 144 * 3, 7);
    // onCapture is called directly, so neither init nor a camera is needed.
    for (int i = 0; i < 3; ++i) layer->onCapture(picture.data(), 176, 144);
    // The sink is local and ends with the test body, while the layer lives until the fixture is
    // destroyed; it must not keep a pointer to it.
    layer->setSessionSink(nullptr, false);
    // Refused pictures are counted as well, so the count alone does not show that nothing was
    // sent.
    EXPECT_EQ(layer->frameCount(), 3u);
    size_t reports = 0;
    for (size_t at = log.lines.find("are not sent"); at != std::string::npos; at = log.lines.find("are not sent", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << log.lines;
    // The size is 176 * 144 * 3 = 76,032 bytes, above the 65,507 a UDP datagram can carry over
    // IPv4. The report names the refusing layer and passes on its reason.
    EXPECT_NE(log.lines.find("pictures of 76032 bytes are not sent: udp"), std::string::npos) << log.lines;
    EXPECT_NE(log.lines.find("longer than UDP carries"), std::string::npos) << log.lines;
    // The udp layer is destroyed before the fixture's destructor deletes the camera, so the two
    // have to be parted here.
    below.removeProtocol("camera");
}

TEST(CameraLayerRow, NewTakesThreePositiveNumbers) {
    // No driver is present: a camera layer can be created on a machine without a camera.
    auto system = std::make_shared<fakeCaptureSystem>(std::vector<fakeDriver>{});
    fakeCameraScope scope(system);
    server agent{0, nullptr};
    auto s = std::make_shared<test::collectingSession>(&agent);
    auto root = std::make_shared<lowLevelIf>();
    // Splits the line at blanks as a typed command and clears the earlier reply, so the text shown
    // on a failure belongs to the last command.
    auto run = [&](const std::string& line) {
        commandWords words;
        std::istringstream in(line);
        for (std::string w; in >> w;) words.push_back(w);
        s->text.clear();
        return agent.newInDataParsedAux(*s, words);
    };
    const std::string r = std::to_string(root->getInstanceId());
    // Zero, a word, a negative number and a far too large height are refused, each in a line that
    // is otherwise right.
    for (const char* bad : {"176 144 0", "176 144 abc", "176 144 -5", "0 144 15", "176 99999 15"})
        EXPECT_FALSE(run("new/cbad " + r + " camera " + bad)) << bad;
    EXPECT_FALSE(run("new/cbad " + r + " camera 176 144"));
    ASSERT_TRUE(run("new/c1 " + r + " camera 176 144 40")) << s->text;
    auto* layer = dynamic_cast<camera*>(root->findUpperByName("camera"));
    ASSERT_NE(layer, nullptr);
    const std::string definition = layer->getDefinition();
    const std::string tail = " camera 176 144 40";
    ASSERT_GE(definition.size(), tail.size());
    // The definition ends in the words the layer was created with, so the numbers come back as
    // they were typed.
    EXPECT_EQ(definition.substr(definition.size() - tail.size()), tail);
    // The layers go while the root, the session and the fake camera system still exist.
    agent.removeAllLayers();
}

} // namespace
} // namespace vq
