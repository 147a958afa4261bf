#pragma once
// The older framework's camera object: opens a camera (videoCaptureDevice.h), negotiates a
// picture format from a fixed list, converts each frame to a 24-bit picture, thins the frames to
// the frame rate, can paint a moving test pattern and a text overlay into the pictures, and hands
// every picture to OnCapture.
//
// Pictures are blue, green, red, rows stored bottom-up, width x height x 3 bytes without padding.
#include "framework/BasicObject.h"
#include "framework/util/drawing.h"
#include "mediatools/jpegDecoder.h"
#include "mediatools/videoCaptureDevice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SwsContext;

namespace vq {

// Pixel format ids of the format table.
constexpr int VIDEO_FORMAT_RGB24 = 0;
constexpr int VIDEO_FORMAT_YUV420 = 1;
constexpr int VIDEO_FORMAT_YUY2 = 2;
constexpr int VIDEO_FORMAT_MJPEG = 3;

class VideoControl : public BasicObject {
public:
    // The parent window has no counterpart here and is not used.
    VideoControl(int width, int height, unsigned frameRate, void* parentWindow, int debugLevel,
                 bool noCamera);
    ~VideoControl() override;

    bool Activate() override;
    void Deactivate() override;
    void OnTimer() override;
    // Receives every picture (the base only logs its name). Runs on the capture thread or on
    // the caller of grabTestPicture.
    virtual uint8_t OnCapture(uint8_t* picture, int width, int height);
    virtual uint8_t OnFrameReady(deviceContext* context, int width, int height, int value);

    // Copies the picture into the cached bitmap of its size, selects that into the frame canvas
    // (which stands for the parent window's context) and calls OnFrameReady with the canvas.
    uint8_t renderFrame(const uint8_t* picture, int width, int height, int value);
    deviceContext& frameCanvas() { return parentContext; }

    // One test picture of the current size, in a new buffer, handed to OnCapture.
    void grabTestPicture();
    // Paints the test pattern when test drawing is on, then the text overlay when it is active.
    void drawOverlay(uint8_t* picture, int width, int height);
    // Mode 0 static text (lines drawn one below the other), 1 scrolling; duration in seconds,
    // -1 for an hour.
    void setOverlayText(const char* text, int x, int y, fontHandle font, uint32_t colour,
                        int duration, int mode, bool loop);
    bool overlayActive() const;

    // One frame as the camera delivered it (the capture thread's entry).
    void onVideoStream(const uint8_t* data, size_t bytesUsed);
    // Frame-rate thinning: counts the frame and answers whether it goes on.
    bool shouldDeliver();

    void setSize(int w, int h) { width = w, height = h; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }
    void setDeviceIndex(int index) { deviceIndex = index; }
    void setNoCamera(bool value) { noCamera = value; }
    void setDeliver(bool value) { deliver.store(value); }
    bool getDeliver() const { return deliver.load(); }
    bool isCapturing() const { return capturing.load(); }
    unsigned getFrameRate() const { return frameRate; }
    void setTestDrawing(bool on, bool resetCounter = false);
    bool getTestDrawing() const { return testDrawing.load(); }
    void setDisabled(bool value) { disabled = value; }
    int getPixelFormat() const { return pixelFormat; }
    bool reopenCamera();

protected:
    bool openCamera();
    void closeCamera();

private:
    void drawTestPattern(uint8_t* picture, int w, int h);
    void drawTextOverlay(uint8_t* picture, int w, int h);
    void deliverPicture(uint8_t* picture, int w, int h);

    int width, height;
    int pixelFormat = -1;
    bool noCamera;
    std::atomic<bool> testDrawing{false};
    std::atomic<int> pictureCounter{0};
    int deviceIndex = 0;
    unsigned frameRate;
    double skipRatio = 0.0, skipCounter = 0.0;
    int framesThisSecond = 0;
    int64_t lastSecond;
    std::atomic<bool> capturing{false};
    std::atomic<bool> deliver{true};
    bool disabled = false;
    videoFormat currentFormat;
    std::unique_ptr<videoCaptureDevice> device;
    std::vector<uint8_t> frameBuffer;
    jpegDecoder decoder;
    SwsContext* scaler = nullptr;
    deviceContext parentContext;

    // The text overlay; its lock also serialises drawOverlay.
    mutable std::mutex overlayLock;
    std::string overlayText;
    bool overlayOn = false;
    int64_t overlayEnd = 0;
    int overlayX = 0, overlayY = 0;
    bool scrolling = false, loop = false;
    uint32_t overlayColour = 0;
    fontHandle overlayFont;
    size_t scrollPosition = 0;
};

// Mode 0 paints the text into the picture (bottom-up rows) with its top-left at (x, y) counted
// from the top, and answers the text's height; mode 1 only measures and answers its width.
int drawTextOnPicture(int x, int y, const char* text, uint8_t* picture, int width, int height,
                      uint32_t colour, fontHandle font, int mode);
// Process-wide cache of 24-bit bitmaps, one per picture size, at most this many sizes; a new
// size beyond them replaces the size used longest ago.
constexpr size_t DIB_CACHE_SIZES = 20;
// Copies the picture (bottom-up rows) upright into the cached bitmap of its size, creating it
// for a new size, and selects that bitmap into the context: the context takes its size and
// pixels. Answers the bitmap (shared, so that a replaced size stays whole for its holder); null
// for a missing picture or a side that is not 1 to JPEG_MAX_SIDE.
std::shared_ptr<const deviceContext> selectCachedDib(deviceContext& context, const uint8_t* picture, int width,
                                                     int height);

// 0 with the index-th present driver's name, else the number of present drivers.
int getCaptureDriverName(int index, std::string& name);

} // namespace vq
