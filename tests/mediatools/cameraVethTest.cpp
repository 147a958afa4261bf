// The camera layer built by the agent from "new" lines, sending its test pattern down through a
// recorder on a udp layer over a veth pair: the recorder writes the pictures into an MPEG file
// that ffprobe and ffmpeg read back. Needs root; skipped otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"

#include "core/util/platform.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqk";
const char* const agentEnd = "vqs";
const char* const kernelAddress = "192.168.42.1";
const char* const stackAddress = "192.168.42.10";

class cameraVeth : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (!haveTool("ffmpeg") || !haveTool("ffprobe") || !haveTool("ethtool"))
            GTEST_SKIP() << "camera stack tests skipped: ffmpeg, ffprobe or ethtool missing";
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "camera stack tests skipped: " << why;
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500)) GTEST_SKIP() << "camera stack tests skipped: no veth pair";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "camera stack tests skipped: cannot enter the namespace";
        folder = privateTempFolder() + "/";
        ASSERT_NE(folder, "/");
        agent = std::make_unique<runningAgent>([this](server& a) {
            a.setMultipleAccess(true);
            a.setLogLevel(3);
            a.openLogFile(root + "/agent.log");
        });
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        tempHome::TearDown();
    }
    // interface -> ethernet -> ip -> udp 7000 -> recorder "r1" (pictures going down, 352 x 288)
    // -> camera "c1" (176 x 144, a picture every 40 ms, test pattern on).
    void buildStack() {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        ASSERT_FALSE(session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:42:10").empty());
        ASSERT_FALSE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0")
                         .empty());
        session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
        ASSERT_FALSE(session->ok("new/u1 h1 udp 7000").empty());
        session->ok("set u1 \"Dest_Port\" 9000");
        ASSERT_FALSE(session->ok("new/r1 u1 recorder").empty());
        session->ok("set r1 \"Direction\" 1");
        session->ok("set r1 \"Width\" 352");
        session->ok("set r1 \"Height\" 288");
        ASSERT_FALSE(session->ok("new/c1 r1 camera 176 144 40").empty());
        session->ok("set c1 \"Test_Signal\" 1");
    }
    long frameCount() { return std::atol(session->ok("get c1 stats \"Frame_Count\"").c_str()); }

    netnsFixture ns;
    std::string folder;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

// The blue, green, red order of the pattern's colours: bit 0 blue, bit 1 green, bit 2 red.
int nearestRingColour(const uint8_t* rgb) {
    for (int c = 0; c < 8; ++c) {
        const int red = (c & 4) ? 255 : 0, green = (c & 2) ? 255 : 0, blue = (c & 1) ? 255 : 0;
        if (std::abs(rgb[0] - red) <= 60 && std::abs(rgb[1] - green) <= 60 && std::abs(rgb[2] - blue) <= 60)
            return c;
    }
    return -1;
}

TEST_F(cameraVeth, theTestPatternIsRecordedIntoAnMpegFileAtTheCamerasRate) {
    ASSERT_NO_FATAL_FAILURE(buildStack());
    using clock = std::chrono::steady_clock;
    const long before = frameCount();
    const auto started = clock::now();
    EXPECT_EQ(session->ok("query r1 \"Start_Recording:cam.mpeg\""), "started");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(session->ok("query r1 \"Stop_Recording\""), "stopped");
    const long after = frameCount();
    const double seconds = std::chrono::duration<double>(clock::now() - started).count();

    // A picture every 40 ms, never early; late ones are caught up from the previous due time.
    const double perSecond = double(after - before) / seconds;
    EXPECT_LE(after - before, long(seconds * 25) + 2);
    EXPECT_GE(perSecond, 10.0);   // as the 30 pictures of 3 s below need

    const std::string path = folder + "cam.mpeg";
    ASSERT_FALSE(readFile(path).empty()) << readFile(root + "/agent.log");
    const std::string probe = commandOutput("ffprobe -v error -select_streams v -count_frames -show_entries "
                                            "stream=width,height,nb_read_frames -of csv=p=0 '" + path + "'");
    int width = 0, height = 0, frames = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "%d,%d,%d", &width, &height, &frames), 3) << probe;
    EXPECT_EQ(width, 352);
    EXPECT_EQ(height, 288);
    EXPECT_GE(frames, 30);
    EXPECT_EQ(probe.find('\n'), probe.size() - 1) << "one video stream: " << probe;

    // Picture 20: background green where the rings do not reach (the corners outside the
    // ellipse the rings fill), and each of the eight ring colours inside it.
    const std::string picture =
        commandOutput("ffmpeg -v error -i '" + path + "' -vf 'select=eq(n\\,20)' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    ASSERT_EQ(picture.size(), size_t(352 * 288 * 3));
    const auto* p = reinterpret_cast<const uint8_t*>(picture.data());
    int corner = 0, cornerGreen = 0, inside = 0, ringColoured = 0, perColour[8] = {};
    for (int y = 0; y < 288; ++y)
        for (int x = 0; x < 352; ++x) {
            const uint8_t* px = p + (size_t(y) * 352 + size_t(x)) * 3;
            const double dx = (x - 176) / 176.0, dy = (y - 144) / 144.0;
            const double d = dx * dx + dy * dy;
            if (d > 1.15) {
                ++corner;
                if (std::abs(px[0] - 0) <= 24 && std::abs(px[1] - 128) <= 24 && std::abs(px[2] - 0) <= 24)
                    ++cornerGreen;
            } else if (d < 0.85) {
                ++inside;
                const int c = nearestRingColour(px);
                if (c >= 0) {
                    ++ringColoured;
                    ++perColour[c];
                }
            }
        }
    EXPECT_GT(cornerGreen, corner * 9 / 10) << cornerGreen << " of " << corner;
    EXPECT_GT(ringColoured, inside * 8 / 10) << ringColoured << " of " << inside;
    for (int c = 0; c < 8; ++c) EXPECT_GT(perColour[c], inside / 50) << "colour " << c;
}

} // namespace
} // namespace vq::test
