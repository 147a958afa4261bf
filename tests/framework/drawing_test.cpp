#include "framework/util/drawing.h"
#include "framework/util/processSettings.h"

#include "frameworkTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using vq::deviceContext;
using vq::textSize;

vq::fontHandle dejaVu(int height, int weight = 400, bool italic = false)
{
    return vq::createFont(height, 0, 0, 0, weight, italic, false, false, 0, 0, 0, 0, 0, "DejaVu Sans");
}

// Clears the process-wide measuring settings a test changed.
struct measuringSettings {
    ~measuringSettings()
    {
        vq::setTextExtentCallback(nullptr, 0);
        vq::setTextExtentPaddingX(0);
        vq::setTextExtentPaddingY(0);
    }
};

TEST(drawing, fontsComeFromFontconfig)
{
    auto regular = dejaVu(-20);
    ASSERT_TRUE(regular) << "DejaVu Sans (fonts-dejavu-core) is missing";
    EXPECT_NE(regular->faceFile.find("DejaVuSans.ttf"), std::string::npos) << regular->faceFile;
    EXPECT_EQ(regular->pixelSize, 20);
    EXPECT_STREQ(regular->faceName, "DejaVu Sans");
    EXPECT_NE(dejaVu(20, 700)->faceFile.find("Bold"), std::string::npos);
    EXPECT_NE(dejaVu(20, 400, true)->faceFile.find("Oblique"), std::string::npos);
    // The face name is kept to 31 bytes; an empty one is the default face.
    auto longName = vq::createFont(0, 0, 0, 0, 400, false, false, false, 0, 0, 0, 0, 0, std::string(40, 'x').c_str());
    ASSERT_TRUE(longName);
    EXPECT_EQ(std::string(longName->faceName).size(), 31u);
    EXPECT_EQ(longName->pixelSize, 16);
    auto plain = vq::createFont(0, 0, 0, 0, 400, false, false, false, 0, 0, 0, 0, 0, "");
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->faceFile.find("DejaVuSans"), std::string::npos);
}

TEST(drawing, textExtentMeasuresWithFreeTypeOrTheCallback)
{
    measuringSettings restore;
    deviceContext dc(10, 10);
    vq::selectFont(dc, dejaVu(20));
    textSize one, two, wide;
    ASSERT_EQ(vq::getTextExtent(&dc, "W", 0, &one), 1);
    ASSERT_EQ(vq::getTextExtent(&dc, "WW", 0, &two), 1);
    EXPECT_GT(one.cx, 10);
    EXPECT_EQ(two.cx, 2 * one.cx);
    EXPECT_GE(one.cy, 20);
    EXPECT_LE(one.cy, 30);
    // Character references and UTF-8 are measured as the characters they stand for.
    textSize euro, euroRef;
    vq::getTextExtent(&dc, "\xE2\x82\xAC", 0, &euro);
    vq::getTextExtent(&dc, "&#8364;", 0, &euroRef);
    EXPECT_EQ(euro.cx, euroRef.cx);
    EXPECT_GT(euro.cx, 0);
    // A larger font is wider.
    vq::selectFont(dc, dejaVu(40));
    vq::getTextExtent(&dc, "W", 0, &wide);
    EXPECT_GT(wide.cx, one.cx * 3 / 2);

    // 40,000 characters are measured on their first 32,767.
    vq::selectFont(dc, dejaVu(8));
    textSize full, cut;
    ASSERT_EQ(vq::getTextExtent(&dc, std::string(40000, 'a').c_str(), 40000, &full), 1);
    ASSERT_EQ(vq::getTextExtent(&dc, std::string(32767, 'a').c_str(), 32767, &cut), 1);
    EXPECT_EQ(full.cx, cut.cx);

    // Padding is added to every FreeType measurement.
    vq::selectFont(dc, dejaVu(20));
    vq::setTextExtentPaddingX(3);
    vq::setTextExtentPaddingY(5);
    textSize padded;
    vq::getTextExtent(&dc, "W", 0, &padded);
    EXPECT_EQ(padded.cx, one.cx + 3);
    EXPECT_EQ(padded.cy, one.cy + 5);

    // A callback measures instead, without padding; its false answer fails the measurement.
    vq::setTextExtentCallback(
        [](int reserved, const char* text, int* w, int* h, uintptr_t value) {
            if (reserved != 0 || std::string(text) == "no")
                return false;
            *w = int(std::strlen(text)) * int(value);
            *h = 7;
            return true;
        },
        10);
    textSize viaCallback;
    EXPECT_EQ(vq::getTextExtent(&dc, "abc", 0, &viaCallback), 1);
    EXPECT_EQ(viaCallback.cx, 30);
    EXPECT_EQ(viaCallback.cy, 7);
    textSize untouched{-1, -2};
    EXPECT_EQ(vq::getTextExtent(&dc, "no", 0, &untouched), 0);
    EXPECT_EQ(untouched.cx, -1);
    EXPECT_EQ(untouched.cy, -2);
}

// Pixels of the canvas in the rectangle that are not the colour (0x00BBGGRR).
int pixelsNotOf(deviceContext& dc, int x0, int y0, int x1, int y1, uint32_t colour)
{
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint8_t* p = dc.pixel(x, y);
            n += !(p[0] == ((colour >> 16) & 0xFF) && p[1] == ((colour >> 8) & 0xFF) && p[2] == (colour & 0xFF));
        }
    return n;
}

TEST(drawing, drawTextPaintsInsideItsCell)
{
    deviceContext dc(120, 40);
    vq::selectFont(dc, dejaVu(20));
    textSize cell;
    ASSERT_EQ(vq::getTextExtent(&dc, "Hi!", 0, &cell), 1);
    dc.textColour = 0x0000FF; // red
    dc.backgroundMode = vq::BACKGROUND_TRANSPARENT;
    ASSERT_EQ(vq::drawText(&dc, 10, 5, "Hi!", 0), 1);
    // Glyph pixels appear in the cell only, and some are pure text colour.
    EXPECT_GT(pixelsNotOf(dc, 10, 5, 10 + cell.cx, 5 + cell.cy, 0xFFFFFF), 20);
    EXPECT_EQ(pixelsNotOf(dc, 0, 0, 120, 5, 0xFFFFFF), 0);
    EXPECT_EQ(pixelsNotOf(dc, 10 + cell.cx + 1, 0, 120, 40, 0xFFFFFF), 0);
    EXPECT_LT(pixelsNotOf(dc, 10, 5, 10 + cell.cx, 5 + cell.cy, 0x0000FF), cell.cx * cell.cy);

    // An opaque background fills the whole cell first.
    deviceContext opaque(120, 40);
    vq::selectFont(opaque, dejaVu(20));
    opaque.backgroundColour = 0x00FF00;
    ASSERT_EQ(vq::drawText(&opaque, 10, 5, "Hi!", 0), 1);
    EXPECT_EQ(opaque.pixel(10, 5)[1], 0xFF);
    EXPECT_EQ(opaque.pixel(10, 5)[0], 0x00);
    EXPECT_EQ(opaque.pixel(10 + cell.cx - 1, 5 + cell.cy - 1)[1], 0xFF);
    EXPECT_EQ(pixelsNotOf(opaque, 0, 0, 120, 5, 0xFFFFFF), 0);

    // Text running past the canvas edges is cut; a canvas without pixels draws nothing.
    ASSERT_EQ(vq::drawText(&dc, -15, -10, "Wide text past the edges", 0), 1);
    ASSERT_EQ(vq::drawText(&dc, 100, 30, "Wide text past the edges", 0), 1);
    deviceContext empty;
    EXPECT_EQ(vq::drawText(&empty, 0, 0, "x", 0), 0);
}

TEST(drawing, blitScaledCopiesOrStretches)
{
    deviceContext source(2, 2), target(6, 6);
    const uint8_t colours[4] = {10, 20, 30, 40};
    for (int i = 0; i < 4; ++i)
        std::fill(source.pixel(i % 2, i / 2), source.pixel(i % 2, i / 2) + 3, colours[i]);

    // Equal sizes: a plain copy from the source's origin, whatever position and operation.
    ASSERT_EQ(vq::blitScaled(&target, 1, 1, 2, 2, &source, 0, 1, 1, 2, 2, vq::RASTER_BLACKNESS), 1);
    EXPECT_EQ(target.pixel(1, 1)[0], 10);
    EXPECT_EQ(target.pixel(2, 1)[0], 20);
    EXPECT_EQ(target.pixel(1, 2)[0], 30);
    EXPECT_EQ(target.pixel(2, 2)[0], 40);
    EXPECT_EQ(target.pixel(0, 0)[0], 0xFF);

    // Different sizes: nearest-neighbour stretch of the source rectangle with the operation.
    deviceContext big(6, 6);
    ASSERT_EQ(vq::blitScaled(&big, 0, 0, 4, 4, &source, 0, 0, 0, 2, 2, vq::RASTER_SRCCOPY), 1);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(big.pixel(x, y)[2], colours[(y / 2) * 2 + x / 2]) << x << "," << y;
    EXPECT_EQ(big.pixel(4, 4)[0], 0xFF);
    ASSERT_EQ(vq::blitScaled(&big, 0, 0, 4, 4, &source, 0, 0, 0, 2, 2, vq::RASTER_NOTSRCCOPY), 1);
    EXPECT_EQ(big.pixel(0, 0)[0], uint8_t(~10));
    // Off the canvas nothing is written; an unknown operation fails.
    EXPECT_EQ(vq::blitScaled(&big, 4, 4, 8, 8, &source, 0, 0, 0, 2, 2, vq::RASTER_SRCCOPY), 1);
    EXPECT_EQ(vq::blitScaled(&big, 0, 0, 4, 4, &source, 0, 0, 0, 2, 2, 0x12345678), 0);
    EXPECT_EQ(vq::blitScaled(&big, 0, 0, 4, 4, nullptr, 0, 0, 0, 2, 2, vq::RASTER_SRCCOPY), 0);
}

TEST(drawing, contentEngineLogReachesTheEngine)
{
    vq::contentEngineLog("nobody listens"); // no engine: nothing happens
    framework_test::collecting<> engine(nullptr, 0, nullptr, 2, "engine");
    vq::setGlobalContentEngine(static_cast<vq::BasicObject*>(&engine));
    vq::contentEngineLog("frame 1 decoded");
    vq::contentEngineLogf("frame %d of %s", 2, "clip");
    vq::setGlobalContentEngine(nullptr);
    vq::contentEngineLog("after");
    EXPECT_EQ(engine.count("frame 1 decoded"), 1);
    EXPECT_EQ(engine.count("frame 2 of clip"), 1);
    EXPECT_EQ(engine.count("after"), 0);
}

} // namespace

namespace {

// Takes its time over every line, so that a line is still being written when the engine is
// released from another thread.
class slowEngine : public vq::BasicObject {
public:
    slowEngine() : BasicObject(nullptr, 0, nullptr, 2, "slow") {}
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    void WriteLogLine(const std::string&) override
    {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    }
};

} // namespace

TEST(drawing, anEngineIsReleasedOnlyAfterTheLineItIsWritingIsDone)
{
    auto engine = std::make_unique<slowEngine>();
    vq::setGlobalContentEngine(static_cast<vq::BasicObject*>(engine.get()));
    std::thread writer([] { vq::contentEngineLog("decoding"); });
    while (!engine->entered)
        std::this_thread::yield();
    vq::releaseGlobalContentEngine(static_cast<vq::BasicObject*>(engine.get()));
    EXPECT_TRUE(engine->finished); // the writer no longer touches it: it may go
    EXPECT_EQ(vq::getGlobalContentEngine(), nullptr);
    engine.reset();
    writer.join();
    vq::contentEngineLog("after"); // nobody listens any more
}
