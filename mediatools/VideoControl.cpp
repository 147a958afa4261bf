#include "mediatools/VideoControl.h"

#include "framework/util/pictures.h"
#include "framework/util/textFields.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <array>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <exception>

namespace vq {

namespace {

struct formatRow {
    const char* name;
    int id;
    int bits;
    uint32_t pixelFormat;
    int width, height;  // -1: the object's current size
};

// Tried in this order.
constexpr formatRow kFormats[] = {
    {"RGB24", VIDEO_FORMAT_RGB24, 24, PIXEL_RGB24, -1, -1},
    {"IYUV", VIDEO_FORMAT_YUV420, 12, PIXEL_YUV420, -1, -1},
    {"I420", VIDEO_FORMAT_YUV420, 12, PIXEL_YUV420, -1, -1},
    {"YUY2", VIDEO_FORMAT_YUY2, 16, PIXEL_YUYV, -1, -1},
    {"MJPEG", VIDEO_FORMAT_MJPEG, 24, PIXEL_MJPEG, 640, 480},
};

int bitsOf(uint32_t pixelFormat) {
    for (const formatRow& r : kFormats)
        if (r.pixelFormat == pixelFormat) return r.bits;
    return 0;
}

// Two process-wide slots: a camera that opens takes one, and gives it back when it closes.
std::mutex registryLock;
std::array<VideoControl*, 2> registry{};

bool registerCamera(VideoControl* object) {
    std::lock_guard g(registryLock);
    for (auto& slot : registry)
        if (!slot) {
            slot = object;
            return true;
        }
    return false;
}

bool isRegistered(VideoControl* object) {
    std::lock_guard g(registryLock);
    for (auto* slot : registry)
        if (slot == object) return true;
    return false;
}

void unregisterCamera(VideoControl* object) {
    std::lock_guard g(registryLock);
    for (auto& slot : registry)
        if (slot == object) slot = nullptr;
}

// The test pattern's motion, shared by every capture object of the process.
struct patternMotion {
    std::mutex lock;
    double phase = 0.0, spin = 0.0, spinStep = 0.0031415927223861217;
};
patternMotion& motion() {
    static patternMotion m;
    return m;
}

void flipRows(uint8_t* picture, int w, int h) {
    const size_t row = size_t(w) * 3;
    std::vector<uint8_t> tmp(row);
    for (int i = 0; i < h / 2; ++i) {
        uint8_t* a = picture + size_t(i) * row;
        uint8_t* b = picture + size_t(h - 1 - i) * row;
        std::memcpy(tmp.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp.data(), row);
    }
}

// Red, green, blue rows top-down -> blue, green, red rows bottom-up.
void rgbTopDownToPicture(const uint8_t* in, uint8_t* out, int w, int h) {
    const size_t row = size_t(w) * 3;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = in + size_t(y) * row;
        uint8_t* d = out + size_t(h - 1 - y) * row;
        for (int x = 0; x < w; ++x, s += 3, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
}

} // namespace

VideoControl::VideoControl(int width, int height, unsigned frameRate, void* /*parentWindow*/,
                           int debugLevel, bool noCamera)
    : BasicObject(nullptr, 0, nullptr, debugLevel, "VideoControl"),
      width(width),
      height(height),
      noCamera(noCamera),
      frameRate(frameRate),
      lastSecond(frameworkTime()) {
    decoder.jpegReset();
}

VideoControl::~VideoControl() {
    closeCamera();
    decoder.jpegRelease();
    if (scaler) sws_freeContext(scaler);
}

bool VideoControl::Activate() {
    if (device) Deactivate();
    if (disabled) return false;
    if (!openCamera()) return false;
    Log(this, "VideoControl activated");
    return true;
}

void VideoControl::Deactivate() {
    if (!disabled) closeCamera();
    Log(this, "VideoControl deactivated");
}

void VideoControl::OnTimer() { BasicObject::OnTimer(); }

uint8_t VideoControl::OnCapture(uint8_t*, int, int) {
    Log(this, "OnCapture");
    return 1;
}

uint8_t VideoControl::OnFrameReady(deviceContext*, int, int, int) {
    Log(this, "OnFrameReady");
    return 1;
}

uint8_t VideoControl::renderFrame(const uint8_t* picture, int w, int h, int value) {
    if (!selectCachedDib(parentContext, picture, w, h)) return 0;
    return OnFrameReady(&parentContext, w, h, value);
}

std::shared_ptr<const deviceContext> selectCachedDib(deviceContext& context, const uint8_t* picture, int w,
                                                     int h) {
    if (!picture || w <= 0 || h <= 0 || w > JPEG_MAX_SIDE || h > JPEG_MAX_SIDE) return nullptr;
    // Two cameras may render at once: the cache is guarded.
    static std::mutex cacheLock;
    static std::vector<std::shared_ptr<deviceContext>> cache;  // the size used last at the end
    std::lock_guard g(cacheLock);
    auto found = std::find_if(cache.begin(), cache.end(), [&](const std::shared_ptr<deviceContext>& b) {
        return b->width == w && b->height == h;
    });
    std::shared_ptr<deviceContext> bitmap;
    if (found != cache.end()) {
        bitmap = *found;
        cache.erase(found);
        // A holder of the answer may still read this one: a new copy when it is shared.
        if (bitmap.use_count() > 1) bitmap = std::make_shared<deviceContext>(w, h);
    } else {
        if (cache.size() >= DIB_CACHE_SIZES) cache.erase(cache.begin());
        bitmap = std::make_shared<deviceContext>(w, h);
    }
    cache.push_back(bitmap);
    const size_t row = size_t(w) * 3;
    for (int y = 0; y < h; ++y)
        std::memcpy(bitmap->pixel(0, y), picture + size_t(h - 1 - y) * row, row);
    context.width = w;
    context.height = h;
    context.pixels = bitmap->pixels;
    return bitmap;
}

bool VideoControl::openCamera() {
    if (noCamera) {
        capturing.store(false);
        return true;
    }
    // The frame rate divides the capture set-up: a camera asked for 0 frames a second is refused.
    if (frameRate == 0) return false;
    auto system = currentVideoCaptureSystem();
    if (deviceIndex != -1) {
        std::vector<std::string> names = system->driverNames();
        for (size_t i = 0; i < names.size() && i < 10; ++i) {
            Log(this, "Found camera driver %d", int(i));
            if (int(i) == deviceIndex) {
                device = system->open(int(i));
                if (device) Log(this, "Connected to camara driver");
                break;
            }
        }
    }
    if (!device) {
        closeCamera();
        return true;
    }
    videoFormat f;
    if (device->getFormat(f))
        Log(this, "Current Format: w:%d h:%d b:%d c:%d", f.width, f.height, bitsOf(f.pixelFormat),
            int(f.pixelFormat));
    else
        Log(this, "Cannot obtain camera format");
    bool accepted = false;
    for (const formatRow& r : kFormats) {
        int w = r.width < 0 ? width : r.width, h = r.height < 0 ? height : r.height;
        if (device->setFormat(r.pixelFormat, w, h)) {
            Log(this, "Setting camera resolution to %s (%d,%d:%d)", r.name, w, h, r.bits);
            width = w;
            height = h;
            accepted = true;
            break;
        }
        Log(this,
            "Cannot set camera resolution to %s (%d,%d:%d). Camera doesn't have the desired "
            "capabilities",
            r.name, w, h, r.bits);
    }
    if (!accepted) {
        device.reset();
        return false;
    }
    device->setFrameRate(frameRate);
    if (device->getFormat(currentFormat)) {
        Log(this, "Current Format: w:%d h:%d b:%d c:%d", currentFormat.width, currentFormat.height,
            bitsOf(currentFormat.pixelFormat), int(currentFormat.pixelFormat));
    } else {
        Log(this, "Cannot obtain camera format");
        currentFormat = {width, height, 0};
    }
    pixelFormat = -1;
    for (const formatRow& r : kFormats)
        if (r.pixelFormat == currentFormat.pixelFormat) {
            pixelFormat = r.id;
            break;
        }
    // The frame buffer holds a picture of the larger of the two sizes.
    frameBuffer.assign(size_t(std::max(width * height, currentFormat.width * currentFormat.height)) * 3, 0);
    skipRatio = skipCounter = 0.0;
    framesThisSecond = 0;
    lastSecond = frameworkTime();
    registerCamera(this);
    capturing.store(true);
    if (!device->start([this](const uint8_t* data, size_t used) {
            if (!isRegistered(this)) return;
            try {
                onVideoStream(data, used);
            } catch (const std::exception&) {
                Log(this, "PreCapture crash");
            }
        })) {
        closeCamera();
        return false;
    }
    return true;
}

void VideoControl::closeCamera() {
    capturing.store(false);
    if (device) {
        device->stop();
        device.reset();
    }
    unregisterCamera(this);
}

bool VideoControl::reopenCamera() {
    closeCamera();
    return openCamera();
}

void VideoControl::setTestDrawing(bool on, bool resetCounter) {
    testDrawing.store(on);
    if (resetCounter) pictureCounter.store(0);
}

bool VideoControl::shouldDeliver() {
    ++framesThisSecond;
    bool go = true;
    if (skipRatio != 0.0) {
        go = skipCounter == 0.0;
        skipCounter += 1.0;
        if (skipCounter >= skipRatio) skipCounter = 0.0;
    }
    int64_t now = frameworkTime();
    if (now != lastSecond) {
        // This frame opens the new second: the finished one is measured without it.
        int measured = framesThisSecond - 1;
        if (frameRate != 0 && unsigned(measured) > frameRate) {
            skipRatio = double(measured) / double(frameRate);
            skipCounter = 0.0;
        } else {
            skipRatio = 0.0;
        }
        lastSecond = now;
        framesThisSecond = 1;
    }
    return go;
}

void VideoControl::deliverPicture(uint8_t* picture, int w, int h) {
    drawOverlay(picture, w, h);
    try {
        OnCapture(picture, w, h);
    } catch (const std::exception&) {
        Log(this, "OnCapture crash");
    }
}

void VideoControl::onVideoStream(const uint8_t* data, size_t used) {
    if (!deliver.load() || testDrawing.load() || !shouldDeliver()) return;
    const int w = width, h = height;
    const size_t pixels = size_t(w) * size_t(h);
    switch (pixelFormat) {
    case VIDEO_FORMAT_YUV420:
        if (used < pixels * 3 / 2 || frameBuffer.size() < pixels * 3) return;
        if (!yuv420ToRgb24(data, frameBuffer.data(), w, h, true, false)) return;
        deliverPicture(frameBuffer.data(), w, h);
        break;
    case VIDEO_FORMAT_YUY2: {
        int fw = w, fh = h;
        if (currentFormat.width != w || currentFormat.height != h)
            fw = currentFormat.width, fh = currentFormat.height;
        if (fw <= 0 || fh <= 0) return;
        const size_t n = size_t(fw) * size_t(fh);
        if (used < n * 2 || frameBuffer.size() < n * 3) return;
        scaler = sws_getCachedContext(scaler, fw, fh, AV_PIX_FMT_YUYV422, fw, fh, AV_PIX_FMT_BGR24,
                                      SWS_POINT, nullptr, nullptr, nullptr);
        if (!scaler) return;
        const uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
        int srcStride[4] = {fw * 2, 0, 0, 0};
        uint8_t* dst[4] = {frameBuffer.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {fw * 3, 0, 0, 0};
        sws_scale(scaler, src, srcStride, 0, fh, dst, dstStride);
        flipRows(frameBuffer.data(), fw, fh);
        deliverPicture(frameBuffer.data(), fw, fh);
        break;
    }
    case VIDEO_FORMAT_MJPEG:
        if (decoder.jpegDecode(data, used) != JPEG_DONE) return;
        // A picture of another size, or a grey one, is dropped.
        if (!decoder.jpegIsColor() || decoder.jpegGetWidth() != w || decoder.jpegGetHeight() != h ||
            frameBuffer.size() < pixels * 3)
            return;
        rgbTopDownToPicture(decoder.jpegGetImage(), frameBuffer.data(), w, h);
        deliverPicture(frameBuffer.data(), w, h);
        break;
    case VIDEO_FORMAT_RGB24:
        if (used < pixels * 3 || frameBuffer.size() < pixels * 3) return;
        rgbTopDownToPicture(data, frameBuffer.data(), w, h);
        deliverPicture(frameBuffer.data(), w, h);
        break;
    default:
        break;
    }
}

void VideoControl::grabTestPicture() {
    if (width <= 0 || height <= 0) return;
    std::vector<uint8_t> picture(size_t(width) * size_t(height) * 3);
    drawOverlay(picture.data(), width, height);
    try {
        OnCapture(picture.data(), width, height);
    } catch (const std::exception&) {
        Log(this, "OnCapture crash");
    }
}

void VideoControl::drawOverlay(uint8_t* picture, int w, int h) {
    if (!picture || w <= 0 || h <= 0) return;
    std::lock_guard g(overlayLock);
    if (testDrawing.load()) drawTestPattern(picture, w, h);
    if (overlayOn) drawTextOverlay(picture, w, h);
}

void VideoControl::drawTestPattern(uint8_t* picture, int w, int h) {
    const size_t n = size_t(w) * size_t(h);
    for (size_t i = 0; i < n; ++i) {
        picture[i * 3] = 0;
        picture[i * 3 + 1] = 128;
        picture[i * 3 + 2] = 0;
    }
    double phase;
    {
        std::lock_guard g(motion().lock);
        phase = motion().phase;
    }
    int colourBase = 0, countdown = h >> 4;
    for (int r = 1; r < h / 2 - 1; ++r) {
        for (double a = 0; a < 6.2831853; a += 0.015707963250000002) {
            int x = int(std::cos(a + phase) * r * w / h) + w / 2;
            int y = int(std::sin(a + phase) * r) + h / 2;
            int c = int(a / 6.2831853 * 8) + colourBase;
            uint8_t blue = (c & 1) ? 255 : 0, green = (c & 2) ? 255 : 0, red = (c & 4) ? 255 : 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int px = x + dx, py = y + dy;
                    if (px < 0 || py < 0 || px >= w || py >= h) continue;
                    uint8_t* p = picture + (size_t(py) * size_t(w) + size_t(px)) * 3;
                    p[0] = blue;
                    p[1] = green;
                    p[2] = red;
                }
        }
        if (--countdown <= 0) {
            countdown = h >> 4;
            ++colourBase;
        }
    }
    {
        std::lock_guard g(motion().lock);
        patternMotion& m = motion();
        m.phase += m.spin;
        m.spin += m.spinStep;
        if (m.spin >= 0.3141592741012573) m.spinStep = -0.0031415927223861217;
        else if (m.spin <= -0.3141592741012573) m.spinStep = 0.0031415927223861217;
    }
    std::string counter = std::to_string(pictureCounter.fetch_add(1));
    drawTextOnPicture(10, h - 20, counter.c_str(), picture, w, h, 0x000080, nullptr, 0);
}

void VideoControl::drawTextOverlay(uint8_t* picture, int w, int h) {
    bool endAfter = overlayEnd < frameworkTime();
    if (scrolling) {
        if (scrollPosition < overlayText.size())
            drawTextOnPicture(overlayX, overlayY, overlayText.c_str() + scrollPosition, picture, w, h,
                              overlayColour, overlayFont, 0);
        ++scrollPosition;
        if (scrollPosition >= overlayText.size()) {
            if (loop) scrollPosition = 0;
            else endAfter = true;
        }
    } else {
        const char* pos = overlayText.c_str();
        int y = overlayY;
        std::string line;
        while (pos && *pos) {
            pos = getNextLine(pos, line, false, false, false);
            y += drawTextOnPicture(overlayX, y, line.c_str(), picture, w, h, overlayColour,
                                   overlayFont, 0);
        }
    }
    if (endAfter) overlayOn = false;
}

void VideoControl::setOverlayText(const char* text, int x, int y, fontHandle font, uint32_t colour,
                                  int duration, int mode, bool loopOn) {
    std::lock_guard g(overlayLock);
    if (mode == 0) {
        overlayText = text ? text : "";
    } else if (mode == 1) {
        int blank = drawTextOnPicture(0, 0, " ", nullptr, width, height, colour, font, 1);
        int n = blank > 0 ? width / blank : 0;
        std::string padding;
        strRepeatChar(padding, ' ', n + 1);
        overlayText = padding + (text ? text : "") + padding;
    }
    overlayOn = true;
    overlayEnd = frameworkTime() + (duration == -1 ? 3600 : duration);
    scrolling = mode == 1;
    loop = loopOn;
    overlayX = x;
    overlayY = y;
    overlayFont = std::move(font);
    overlayColour = colour;
    scrollPosition = 0;
}

bool VideoControl::overlayActive() const {
    std::lock_guard g(overlayLock);
    return overlayOn;
}

int drawTextOnPicture(int x, int y, const char* text, uint8_t* picture, int width, int height,
                      uint32_t colour, fontHandle font, int mode) {
    if (!text) return 0;
    if (mode == 0 && (!picture || width <= 0 || height <= 0)) return 0;
    deviceContext dc(mode == 0 ? width : 1, mode == 0 ? height : 1);
    const size_t row = size_t(dc.width) * 3;
    if (mode == 0)
        for (int r = 0; r < height; ++r)
            std::memcpy(dc.pixels.data() + size_t(r) * row, picture + size_t(height - 1 - r) * row, row);
    dc.textColour = colour;
    dc.backgroundMode = BACKGROUND_TRANSPARENT;
    if (font) selectFont(dc, font);
    textSize size;
    getTextExtent(&dc, text, int(std::strlen(text)), &size);
    if (mode != 0) return size.cx;
    drawText(&dc, x, y, text, int(std::strlen(text)));
    for (int r = 0; r < height; ++r)
        std::memcpy(picture + size_t(height - 1 - r) * row, dc.pixels.data() + size_t(r) * row, row);
    return size.cy;
}

int getCaptureDriverName(int index, std::string& name) {
    std::vector<std::string> names = currentVideoCaptureSystem()->driverNames();
    if (names.size() > 10) names.resize(10);
    if (index >= 0 && size_t(index) < names.size()) {
        name = names[size_t(index)];
        return 0;
    }
    return int(names.size());
}

} // namespace vq
