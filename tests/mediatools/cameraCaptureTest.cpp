// The capture object against an in-process camera: format negotiation, the frame conversions
// (frames made by ffmpeg and cjpeg from one test picture), frame-rate thinning, the driver
// index, the registry, the test pattern and the text overlay.
#include "mediatools/VideoControl.h"

#include "common/commandTools.h"
#include "common/tempFolder.h"
#include "mediatools/fakeVideoSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vq {
namespace {

using test::commandOutput;
using test::fakeCameraScope;
using test::fakeCaptureSystem;
using test::fakeDriver;
using test::haveTool;
using test::readFile;
using test::tempDir;
using test::testSeconds;
using test::writeFile;

using bytes = std::vector<uint8_t>;

// Keeps every picture and every log line.
class probeCamera : public VideoControl {
public:
    probeCamera(int w, int h, unsigned rate, int debugLevel = 0)
        : VideoControl(w, h, rate, nullptr, debugLevel, false) {}
    // Capture is stopped here rather than left to the base destructor: by the time that runs, the
    // lock, the picture and the log text used by the two overrides are already destroyed.
    ~probeCamera() override { Stop(); }
    // The picture is copied, since the pointer belongs to the caller. It is read as packed 24-bit
    // pixels without row padding: 176 x 144 gives 76,032 bytes.
    uint8_t OnCapture(uint8_t* picture, int w, int h) override {
        std::lock_guard g(lock);
        last.assign(picture, picture + size_t(w) * size_t(h) * 3);
        lastWidth = w;
        lastHeight = h;
        ++pictures;
        return 1;
    }
    void WriteLogLine(const std::string& line) override {
        std::lock_guard g(lock);
        logText += line + "\n";
    }
    std::mutex lock;
    bytes last;
    int lastWidth = 0, lastHeight = 0, pictures = 0;
    std::string logText;
};

// Red grows to the right, green downwards, blue is fixed: a flip, a mirror or swapped colours
// all move the picture far from itself.
std::string rampPpm(int w, int h) {
    std::string out = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Integer division keeps the ramp between 30 and 219: at w = 640 the last column is 30
            // + 190 * 639 / 640 = 219. Values above 127 may turn negative as char, but the byte
            // reads back unchanged as uint8_t.
            out += char(30 + 190 * x / w);
            out += char(30 + 190 * y / h);
            out += char(90);
        }
    return out;
}

// The picture as the capture object hands it on: blue, green, red, rows bottom-up.
bytes expectedPicture(int w, int h) {
    std::string ppm = rampPpm(w, h);
    // The pixels are found by counting back from the end, which skips the header whatever its
    // length. For 176 x 144 the header takes 15 bytes, so the data starts at 76,047 - 76,032 = 15.
    const uint8_t* rgb = reinterpret_cast<const uint8_t*>(ppm.data()) + (ppm.size() - size_t(w * h * 3));
    bytes out(size_t(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* s = rgb + (size_t(y) * size_t(w) + size_t(x)) * 3;
            // Source row 0, the top one, lands in row h - 1 and the last source row in row 0.
            // Columns keep their place, so this is a flip and not a rotation.
            uint8_t* d = out.data() + (size_t(h - 1 - y) * size_t(w) + size_t(x)) * 3;
            d[0] = s[2], d[1] = s[1], d[2] = s[0];
        }
    return out;
}

// Pictures of different or zero size give a huge value instead of 0, so a missing picture fails a
// "less than" check rather than passing it.
double meanDifference(const bytes& a, const bytes& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

// Builds a system with a single driver at index 0. In the accepted formats, 0 for width and height
// stands for no fixed size: the same entry serves probes of 8 x 8 and of 176 x 144.
std::shared_ptr<fakeCaptureSystem> oneCamera(std::vector<videoFormat> accepts) {
    return std::make_shared<fakeCaptureSystem>(std::vector<fakeDriver>{{"Fake camera", std::move(accepts)}});
}

// The rows show the order of choice. RGB24 wins over Motion-JPEG, and planar 4:2:0 over packed
// 4:2:2, when a camera offers both. Motion-JPEG is taken at 640 x 480 whatever size was requested,
// so a caller must read the size back after Start.
TEST(CameraCapture, NegotiatesTheFirstFormatTheCameraAccepts) {
    struct row {
        const char* name;
        std::vector<videoFormat> accepts;
        int format, width, height;
    };
    const std::vector<row> rows = {
        {"RGB24 at its size", {{176, 144, PIXEL_RGB24}, {0, 0, PIXEL_MJPEG}}, VIDEO_FORMAT_RGB24, 176, 144},
        {"planar 4:2:0", {{0, 0, PIXEL_YUV420}, {0, 0, PIXEL_YUYV}}, VIDEO_FORMAT_YUV420, 176, 144},
        {"packed 4:2:2", {{0, 0, PIXEL_YUYV}}, VIDEO_FORMAT_YUY2, 176, 144},
        {"Motion-JPEG only", {{0, 0, PIXEL_MJPEG}}, VIDEO_FORMAT_MJPEG, 640, 480},
        {"RGB24 at another size only", {{320, 240, PIXEL_RGB24}, {640, 480, PIXEL_MJPEG}}, VIDEO_FORMAT_MJPEG, 640, 480},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto system = oneCamera(r.accepts);
        // The scope puts the fake system in place for this row, and a new one follows for the
        // next, so formats and requested rate do not carry over.
        fakeCameraScope scope(system);
        probeCamera cam(176, 144, 15);
        ASSERT_TRUE(cam.Start());
        EXPECT_TRUE(cam.isCapturing());
        EXPECT_EQ(cam.getPixelFormat(), r.format);
        EXPECT_EQ(cam.getWidth(), r.width);
        EXPECT_EQ(cam.getHeight(), r.height);
        EXPECT_EQ(system->requestedRate(), 15u);
    }
}

TEST(CameraCapture, NoAcceptedFormatFailsTheStartWithOneLinePerRow) {
    // H264 is none of the formats the capture object tries, so each attempt is turned down and
    // Start must report failure.
    auto system = oneCamera({{0, 0, fourCC('H', '2', '6', '4')}});
    fakeCameraScope scope(system);
    probeCamera cam(176, 144, 15, 2);
    EXPECT_FALSE(cam.Start());
    EXPECT_FALSE(cam.isCapturing());
    size_t lines = 0;
    for (size_t at = cam.logText.find("Cannot set camera resolution"); at != std::string::npos;
         at = cam.logText.find("Cannot set camera resolution", at + 1))
        ++lines;
    // Five refusals stand for five attempts; a format or size added to the negotiation changes
    // this number.
    EXPECT_EQ(lines, 5u);
    // The refused Motion-JPEG attempt is logged at 640 x 480, not at the 176 x 144 the probe was
    // built with.
    EXPECT_NE(cam.logText.find("Cannot set camera resolution to MJPEG (640,480:24)"), std::string::npos);
}

// One driver exists, at index 0, so -1 and 1 both miss it. Start still succeeds, which means its
// result does not tell whether a camera runs; isCapturing does.
TEST(CameraCapture, NoDriverOrNoneAtTheIndexStartsWithoutCamera) {
    for (int index : {-1, 1}) {
        SCOPED_TRACE(index);
        auto system = oneCamera({{0, 0, PIXEL_RGB24}});
        fakeCameraScope scope(system);
        probeCamera cam(176, 144, 15);
        cam.setDeviceIndex(index);
        EXPECT_TRUE(cam.Start());
        EXPECT_FALSE(cam.isCapturing());
        EXPECT_TRUE(system->opened.empty());
        // With no device opened the fake has no receiver for the frame, and deliver answers false.
        EXPECT_FALSE(system->deliver(bytes(176 * 144 * 3)));
    }
}

// The V4L2 system of a machine without capture nodes: no driver, and the object starts idle.
TEST(CameraCapture, WithoutCaptureNodesV4l2StartsIdle) {
    // Null takes away any system set before and leaves the V4L2 one, so the outcome depends on the
    // machine; hence the skip when a driver is found.
    setVideoCaptureSystem(nullptr);
    if (!currentVideoCaptureSystem()->driverNames().empty()) GTEST_SKIP() << "this machine has a camera";
    std::string name;
    EXPECT_EQ(getCaptureDriverName(0, name), 0);  // the number of present drivers
    EXPECT_TRUE(name.empty());
    probeCamera cam(176, 144, 15);
    EXPECT_TRUE(cam.Start());
    EXPECT_FALSE(cam.isCapturing());
}

TEST(CameraCapture, DeviceIndexPicksThePresentDriverAndTheLogNamesEach) {
    auto system = std::make_shared<fakeCaptureSystem>(std::vector<fakeDriver>{
        {"first", {{0, 0, PIXEL_RGB24}}}, {"second", {{0, 0, PIXEL_RGB24}}}});
    fakeCameraScope scope(system);
    probeCamera cam(176, 144, 15, 2);
    cam.setDeviceIndex(1);
    ASSERT_TRUE(cam.Start());
    // Both drivers are looked at and logged, but the one at the chosen index is the sole one
    // opened.
    EXPECT_EQ(system->opened, std::vector<int>{1});
    EXPECT_NE(cam.logText.find("Found camera driver 0"), std::string::npos);
    EXPECT_NE(cam.logText.find("Found camera driver 1"), std::string::npos);
    std::string name;
    // A hit is answered with 0 and the name filled in.
    EXPECT_EQ(getCaptureDriverName(1, name), 0);
    EXPECT_EQ(name, "second");
    // A miss is answered with the number of drivers, here 2. On a machine without drivers that
    // number is 0 as well, the same as for a hit, so a caller has to look at the name to tell the
    // two apart.
    EXPECT_EQ(getCaptureDriverName(2, name), 2);
}

class CameraFrames : public ::testing::Test {
protected:
    // The raw file has no header, so its length follows from the pixel format: at 176 x 144,
    // yuv420p gives 38,016 bytes and yuyv422 gives 50,688. The -y option lets a later call
    // overwrite the file without a question.
    bytes ffmpegFrame(int w, int h, const char* pixelFormat) {
        std::string ppm = dir / "pic.ppm", raw = dir / "pic.raw";
        writeFile(ppm, rampPpm(w, h));
        commandOutput("ffmpeg -loglevel error -y -i " + ppm + " -f rawvideo -pix_fmt " + pixelFormat + " " + raw);
        std::string s = readFile(raw);
        return bytes(s.begin(), s.end());
    }
    // The options decide which kind of JPEG comes out; an empty string leaves cjpeg at its
    // defaults, which the capture object accepts. File names are reused between calls, which works
    // because the bytes are read back before returning.
    bytes cjpegFrame(int w, int h, const std::string& options) {
        std::string ppm = dir / "pic.ppm", jpg = dir / "pic.jpg";
        writeFile(ppm, rampPpm(w, h));
        commandOutput("cjpeg " + options + " -outfile " + jpg + " " + ppm);
        std::string s = readFile(jpg);
        return bytes(s.begin(), s.end());
    }
    tempDir dir;
};

// Each format's frame becomes the test picture, upright and in blue-green-red order.
TEST_F(CameraFrames, EveryFormatBecomesTheUprightPicture) {
    if (!haveTool("ffmpeg") || !haveTool("cjpeg")) GTEST_SKIP() << "ffmpeg or cjpeg missing";
    struct row {
        const char* name;
        uint32_t pixelFormat;
        int w, h;
        bytes frame;
    };
    std::string ppm = rampPpm(176, 144);
    const std::vector<row> rows = {
        {"RGB24", PIXEL_RGB24, 176, 144, bytes(ppm.end() - 176 * 144 * 3, ppm.end())},
        {"planar 4:2:0", PIXEL_YUV420, 176, 144, ffmpegFrame(176, 144, "yuv420p")},
        {"packed 4:2:2", PIXEL_YUYV, 176, 144, ffmpegFrame(176, 144, "yuyv422")},
        {"Motion-JPEG", PIXEL_MJPEG, 640, 480, cjpegFrame(640, 480, "-quality 90")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.frame.empty());
        // The camera accepts just this row's format, so negotiation must end there and the frame
        // meets the matching conversion.
        auto system = oneCamera({{0, 0, r.pixelFormat}});
        fakeCameraScope scope(system);
        probeCamera cam(176, 144, 30);
        ASSERT_TRUE(cam.Start());
        ASSERT_TRUE(system->deliver(r.frame));
        // The count is read right after deliver, with no wait: the fake hands the frame over
        // within the call.
        ASSERT_EQ(cam.pictures, 1);
        EXPECT_EQ(cam.lastWidth, r.w);
        EXPECT_EQ(cam.lastHeight, r.h);
        // Subsampled colour and JPEG lose a little, hence the tolerance. Real mistakes lie far
        // above it: a vertical flip moves green by about 95 on average, which is about 32 over the
        // three bytes of a pixel.
        EXPECT_LT(meanDifference(cam.last, expectedPicture(r.w, r.h)), 3.0);
        // A frame shorter than its format is dropped.
        if (r.pixelFormat != PIXEL_MJPEG) {
            // One byte is missing. The fake still delivers the frame and answers true; the capture
            // object is what drops it. Motion-JPEG is left out because its frames have no fixed
            // length to compare with.
            ASSERT_TRUE(system->deliver(bytes(r.frame.begin(), r.frame.end() - 1)));
            EXPECT_EQ(cam.pictures, 1);
        }
    }
}

TEST_F(CameraFrames, MotionJpegFramesThatDoNotFitAreDropped) {
    if (!haveTool("cjpeg")) GTEST_SKIP() << "cjpeg missing";
    auto system = oneCamera({{0, 0, PIXEL_MJPEG}});
    fakeCameraScope scope(system);
    probeCamera cam(176, 144, 30);
    ASSERT_TRUE(cam.Start());
    // A progressive file, a wrong size, a picture without colour and a bare three-byte start: four
    // ways in which data from a camera can be JPEG-like and still not fit the negotiated 640 x 480
    // colour picture.
    const std::vector<bytes> dropped = {
        cjpegFrame(640, 480, "-progressive"),
        cjpegFrame(320, 240, ""),
        cjpegFrame(640, 480, "-grayscale"),
        bytes{0xFF, 0xD8, 0xFF},
    };
    for (const bytes& f : dropped) ASSERT_TRUE(system->deliver(f));
    EXPECT_EQ(cam.pictures, 0);
    // A good frame after the four bad ones must still come through, so a failed decode may not
    // leave the object unable to decode the next frame.
    ASSERT_TRUE(system->deliver(cjpegFrame(640, 480, "")));
    EXPECT_EQ(cam.pictures, 1);
}

// 30 frames a second to an object set to 15: from the second second on, every second frame.
TEST(CameraCapture, ThinsThirtyFramesASecondToFifteen) {
    auto system = oneCamera({{0, 0, PIXEL_RGB24}});
    fakeCameraScope scope(system);
    // The clock is moved by hand in whole seconds. Thirty frames therefore fall into one second
    // however long the loop really takes.
    testSeconds() = 5000;
    probeCamera cam(8, 8, 15);
    ASSERT_TRUE(cam.Start());
    const bytes frame(8 * 8 * 3, 7);
    std::vector<std::vector<int>> delivered(4);
    for (int second = 0; second < 4; ++second) {
        testSeconds() = 5000 + second;
        for (int i = 0; i < 30; ++i) {
            int before = cam.pictures;
            system->deliver(frame);
            // OnCapture has run by the time deliver returns, so a changed count means that this
            // very frame, number i of its second, went out.
            if (cam.pictures != before) delivered[size_t(second)].push_back(i);
        }
    }
    // In the first second there is no measured camera rate yet, so nothing is thinned.
    EXPECT_EQ(delivered[0].size(), 30u);
    for (int second = 1; second < 4; ++second) {
        SCOPED_TRACE(second);
        // The first frame of a second may still go out by the old measure.
        std::vector<int> rest;
        for (int i : delivered[size_t(second)])
            if (i > 0) rest.push_back(i);
        // Without frame 0 the indexes 1 to 29 are left. Fifteen of them in steps of two can only
        // be 1, 3, 5 up to 29.
        ASSERT_EQ(rest.size(), 15u);
        for (size_t k = 1; k < rest.size(); ++k) EXPECT_EQ(rest[k] - rest[k - 1], 2);
    }
    // A camera at the object's rate is not thinned.
    probeCamera slow(8, 8, 30);
    // The frames now go to this probe, as the fake streams to the camera started last; the first
    // one stays open beside it in the other slot.
    ASSERT_TRUE(slow.Start());
    for (int second = 10; second < 13; ++second) {
        testSeconds() = 5000 + second;
        for (int i = 0; i < 30; ++i) system->deliver(frame);
    }
    // Three seconds of 30 frames give 90, with none held back, not even after the clock jumps from
    // 5003 to 5010.
    EXPECT_EQ(slow.pictures, 90);
}

TEST(CameraCapture, TestDrawingStopsCameraFrames) {
    auto system = oneCamera({{0, 0, PIXEL_RGB24}});
    fakeCameraScope scope(system);
    probeCamera cam(8, 8, 30);
    ASSERT_TRUE(cam.Start());
    const bytes frame(8 * 8 * 3, 7);
    system->deliver(frame);
    // Camera frames are held back while test pictures are on, even though the camera keeps
    // running.
    cam.setTestDrawing(true);
    system->deliver(frame);
    cam.setTestDrawing(false);
    // Test drawing is off again by now, so it is the deliver switch alone that holds back the
    // third frame. Of three frames, the first is the one counted.
    cam.setDeliver(false);
    system->deliver(frame);
    EXPECT_EQ(cam.pictures, 1);
}

// Two slots: a third open camera gets no frames; a camera that closes gives its slot back.
TEST(CameraCapture, RegistryHoldsTwoCamerasAndFreesSlotsOnClose) {
    auto system = oneCamera({{0, 0, PIXEL_RGB24}});
    fakeCameraScope scope(system);
    const bytes frame(8 * 8 * 3, 7);
    probeCamera a(8, 8, 30), b(8, 8, 30);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    {
        // This probe lives in a block of its own and is gone before a slot becomes free, so it
        // cannot compete with the probe started later.
        probeCamera c(8, 8, 30);
        // Start succeeds without a slot as well; the missing pictures are the sole sign that the
        // registry was full.
        ASSERT_TRUE(c.Start());
        system->deliver(frame);  // the fake streams to the last camera started
        EXPECT_EQ(c.pictures, 0);
    }
    // Stop alone gives the slot back, while the object itself lives on to the end of the test.
    a.Stop();
    probeCamera d(8, 8, 30);
    ASSERT_TRUE(d.Start());
    system->deliver(frame);
    EXPECT_EQ(d.pictures, 1);
}

TEST(CameraCapture, TestPictureShowsRingsOnGreenAndCountsPictures) {
    probeCamera cam(176, 144, 15);
    cam.setTestDrawing(true, true);
    // No Start and no camera are needed: each call draws one picture and passes it to OnCapture
    // directly.
    cam.grabTestPicture();
    cam.grabTestPicture();
    ASSERT_EQ(cam.pictures, 2);
    size_t green = 0;
    std::set<int> ringColours;
    for (size_t i = 0; i < cam.last.size(); i += 3) {
        int b = cam.last[i], g = cam.last[i + 1], r = cam.last[i + 2];
        if (b == 0 && g == 128 && r == 0) ++green;
        // Pure colours have 0 or 255 in each byte and become a number from 0 to 7, one bit per
        // byte: blue 0, green 255, red 255 gives 2 + 4 = 6. The background with green 128 does not
        // qualify.
        if ((b == 0 || b == 255) && (g == 0 || g == 255) && (r == 0 || r == 255))
            ringColours.insert((b ? 1 : 0) | (g ? 2 : 0) | (r ? 4 : 0));
    }
    // The rings fill the ellipse inside the picture; the corners stay background green.
    EXPECT_GT(green, cam.last.size() / 3 / 8);
    // Rows are bottom-up, so pixels 0 and 175 are the lower corners, and 143 * 176 and 144 * 176 -
    // 1 the upper ones.
    for (size_t corner : {size_t(0), size_t(175), size_t(143 * 176), size_t(144 * 176 - 1)}) {
        const uint8_t* p = cam.last.data() + corner * 3;
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[1], 128);
        EXPECT_EQ(p[2], 0);
    }
    // The full set of eight pure colours, black and white among them, has to appear in the rings.
    EXPECT_EQ(ringColours.size(), 8u);
    // The counter is drawn in dark red near the bottom-left of the picture (the last rows).
    bool counterSeen = false;
    for (int y = 0; y < 30 && !counterSeen; ++y)
        for (int x = 0; x < 60; ++x) {
            const uint8_t* p = cam.last.data() + (size_t(y) * 176 + size_t(x)) * 3;
            // The range is wide enough for softened letter edges, yet shuts out the ring colours,
            // whose red is 0 or 255, and the background, whose red is 0.
            if (p[2] > 60 && p[2] < 200 && p[1] < 100 && p[0] < 60) counterSeen = true;
        }
    EXPECT_TRUE(counterSeen);
    // The rings turn: a third picture differs from the second.
    bytes second = cam.last;
    cam.grabTestPicture();
    EXPECT_NE(cam.last, second);
}

// Counts a pixel once however many of its three bytes differ. It stops at the end of the shorter
// picture, so a difference in size goes unnoticed here.
size_t changedPixels(const bytes& a, const bytes& b) {
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i += 3)
        if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) ++n;
    return n;
}

TEST(CameraOverlay, ScrollingTextEndsAfterItsLastCharacterWithoutLoop) {
    testSeconds() = 7000;
    // The clock stands still at 7000 throughout the test, so the text cannot run out of time; what
    // ends it must be the scrolling itself.
    setFrameworkTimeSource([]() -> int64_t { return testSeconds().load(); });
    const int w = 64, h = 32;
    probeCamera cam(w, h, 15);
    cam.setOverlayText("AB", 0, 4, nullptr, 0xFFFFFF, -1, 1, false);
    ASSERT_TRUE(cam.overlayActive());
    int drawn = 0;
    bool sawText = false;
    // The limit of 1000 keeps a text that fails to end from hanging the test; the check after the
    // loop then reports it.
    while (cam.overlayActive() && drawn < 1000) {
        bytes picture(size_t(w * h * 3), 0);
        cam.drawOverlay(picture.data(), w, h);
        if (changedPixels(picture, bytes(picture.size(), 0)) > 0) sawText = true;
        ++drawn;
    }
    EXPECT_TRUE(sawText);
    EXPECT_LT(drawn, 1000);
    // Blanks that fill the picture, the text, the same blanks: one picture per character.
    EXPECT_GT(drawn, 2 * 5);

    // With loop on it starts again instead.
    cam.setOverlayText("AB", 0, 4, nullptr, 0xFFFFFF, -1, 1, true);
    // Three times the number of pictures that ended the text without loop, and it must still be
    // active.
    for (int i = 0; i < 3 * drawn; ++i) {
        bytes picture(size_t(w * h * 3), 0);
        cam.drawOverlay(picture.data(), w, h);
    }
    EXPECT_TRUE(cam.overlayActive());
    // The time source outlives the probe, so it is taken away again before other tests run.
    setFrameworkTimeSource(nullptr);
}

TEST(CameraOverlay, DurationEndsTheTextAndMinusOneLastsAnHour) {
    setFrameworkTimeSource([]() -> int64_t { return testSeconds().load(); });
    const int w = 64, h = 32;
    probeCamera cam(w, h, 15);
    bytes picture(size_t(w * h * 3), 0);
    struct row {
        int duration;
        int later;
        bool active;
    };
    // The limit itself still counts: a duration of 5 is active after 5 seconds and over after 6.
    // For -1 the rows look one second to either side of 3,600.
    for (const row& r : {row{-1, 3599, true}, row{-1, 3601, false}, row{5, 5, true}, row{5, 6, false}}) {
        SCOPED_TRACE(std::to_string(r.duration) + " after " + std::to_string(r.later));
        testSeconds() = 9000;
        // Setting the text starts its duration anew, so one probe serves for the four rows, with
        // the clock put back to 9000 first.
        cam.setOverlayText("Hi\nthere", 2, 2, nullptr, 0xFFFFFF, r.duration, 0, false);
        testSeconds() = 9000 + r.later;
        // The picture is cleared because text left from the row before would count as drawn.
        std::fill(picture.begin(), picture.end(), 0);
        cam.drawOverlay(picture.data(), w, h);
        // The picture that notices the end still shows the text.
        EXPECT_GT(changedPixels(picture, bytes(picture.size(), 0)), 0u);
        EXPECT_EQ(cam.overlayActive(), r.active);
    }
    setFrameworkTimeSource(nullptr);
}

} // namespace
} // namespace vq

namespace vq {
namespace {

// A bottom-up picture whose every byte tells its row and position.
std::vector<uint8_t> numberedPicture(int w, int h, uint8_t base) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 3);
    // Values wrap at 256. The two 3 x 2 pictures used below hold 18 bytes each, 0 to 17 and 100 to
    // 117, so they share no value.
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(base + i);
    return p;
}

// The same picture with its rows top-down, as a canvas holds them.
std::vector<uint8_t> upright(const std::vector<uint8_t>& p, int w, int h) {
    std::vector<uint8_t> out;
    // Rows are taken from the last to the first with their bytes in order. A 3 x 2 picture
    // numbered from 0 becomes 9 to 17 followed by 0 to 8.
    for (int y = h - 1; y >= 0; --y)
        out.insert(out.end(), p.begin() + long(y) * w * 3, p.begin() + long(y + 1) * w * 3);
    return out;
}

TEST(CameraRender, SelectCachedDibPutsThePictureUprightIntoTheContextAndKeepsOneBitmapPerSize) {
    deviceContext context;
    const auto first = numberedPicture(3, 2, 0), second = numberedPicture(3, 2, 100);
    auto a = selectCachedDib(context, first.data(), 3, 2);
    ASSERT_TRUE(a);
    EXPECT_EQ(context.width, 3);
    EXPECT_EQ(context.height, 2);
    EXPECT_EQ(context.pixels, upright(first, 3, 2));
    EXPECT_EQ(a->pixels, context.pixels);

    // The same size again: the context shows the new picture; the answer still held keeps its own.
    auto b = selectCachedDib(context, second.data(), 3, 2);
    ASSERT_TRUE(b);
    EXPECT_EQ(context.pixels, upright(second, 3, 2));
    EXPECT_EQ(a->pixels, upright(first, 3, 2));
    a.reset();

    // Held by the cache alone, a size stays while 19 others come; used again, it is the newest,
    // and 20 new sizes later it is gone.
    std::weak_ptr<const deviceContext> cached = b;
    b.reset();
    // One picture of 19 rows serves for the shorter sizes too, since a call with height side needs
    // just the first 3 * side bytes.
    const auto small = numberedPicture(1, 19, 7);
    // These 19 sizes and the 3 x 2 one make 20 entries, and the oldest must survive at that
    // number.
    for (int side = 1; side <= 19; ++side) ASSERT_TRUE(selectCachedDib(context, small.data(), 1, side));
    EXPECT_FALSE(cached.expired());
    // Only the bare address is kept, as a held shared pointer would keep the bitmap alive and the
    // expiry check at the end could not succeed. The equal address shows that the cached bitmap
    // was used again.
    const deviceContext* again = selectCachedDib(context, second.data(), 3, 2).get();
    EXPECT_EQ(again, cached.lock().get());
    // Twenty sizes not seen before fill the cache with newer entries and push out the 3 x 2 one,
    // although it was used just before them.
    for (int side = 20; side <= 39; ++side) {
        const auto tall = numberedPicture(1, side, 1);
        ASSERT_TRUE(selectCachedDib(context, tall.data(), 1, side));
    }
    EXPECT_TRUE(cached.expired());

    // A zero or negative side and one above JPEG_MAX_SIDE are refused. This has to happen before
    // any pixel is read, because the buffer holds just 18 bytes.
    for (auto [w, h] : {std::pair{0, 2}, {3, 0}, {-1, 2}, {JPEG_MAX_SIDE + 1, 1}})
        EXPECT_FALSE(selectCachedDib(context, first.data(), w, h)) << w << "x" << h;
    EXPECT_FALSE(selectCachedDib(context, nullptr, 3, 2));
    EXPECT_EQ(context.pixels, upright(numberedPicture(1, 39, 1), 1, 39)) << "a refusal leaves the context alone";
}

class renderProbe : public VideoControl {
public:
    renderProbe() : VideoControl(4, 2, 15, nullptr, 0, true) {}
    uint8_t OnFrameReady(deviceContext* context, int w, int h, int value) override {
        ++calls;
        // The pixels are copied during the call, since the canvas can be drawn over by a later
        // frame.
        seen = context->pixels;
        seenWidth = w, seenHeight = h, seenValue = value;
        // Addresses are compared, not contents: the context handed in must be the object's own
        // canvas.
        seenCanvas = context == &frameCanvas();
        return 7;
    }
    int calls = 0, seenWidth = 0, seenHeight = 0, seenValue = 0;
    bool seenCanvas = false;
    std::vector<uint8_t> seen;
};

TEST(CameraRender, RenderFrameHandsTheUprightPictureOnTheFrameCanvasToOnFrameReady) {
    renderProbe probe;
    const auto picture = numberedPicture(4, 2, 3);
    // The 7 comes from the override and shows that renderFrame passes its result on; 42 travels
    // the other way, through to the last parameter.
    EXPECT_EQ(probe.renderFrame(picture.data(), 4, 2, 42), 7);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.seenCanvas);
    EXPECT_EQ(probe.seen, upright(picture, 4, 2));
    EXPECT_EQ(probe.seenWidth, 4);
    EXPECT_EQ(probe.seenHeight, 2);
    EXPECT_EQ(probe.seenValue, 42);
    // Without a picture the answer is 0 and OnFrameReady is not called, so the count stays at 1.
    EXPECT_EQ(probe.renderFrame(nullptr, 4, 2, 1), 0);
    EXPECT_EQ(probe.calls, 1);
}

} // namespace
} // namespace vq
