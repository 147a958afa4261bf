#pragma once
// The camera side of the capture object: the present capture drivers and one opened camera.
// The process uses V4L2 (the /dev/video* nodes that can capture video); tests put an
// in-process source in its place (setVideoCaptureSystem).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// Four-character codes of the pixel formats the capture object asks for.
constexpr uint32_t fourCC(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t PIXEL_RGB24 = fourCC('R', 'G', 'B', '3');   // red, green, blue, rows top-down
constexpr uint32_t PIXEL_YUV420 = fourCC('Y', 'U', '1', '2');  // planar: Y, then U, then V
constexpr uint32_t PIXEL_YUYV = fourCC('Y', 'U', 'Y', 'V');    // packed 4:2:2
constexpr uint32_t PIXEL_MJPEG = fourCC('M', 'J', 'P', 'G');   // one JPEG picture per frame

struct videoFormat {
    int width = 0, height = 0;
    uint32_t pixelFormat = 0;
};

// One opened camera. Frames arrive on the device's own thread.
class videoCaptureDevice {
public:
    using frameHandler = std::function<void(const uint8_t* data, size_t bytesUsed)>;
    virtual ~videoCaptureDevice() = default;
    // Asks for the format; true only when the driver answers that pixel format and size.
    virtual bool setFormat(uint32_t pixelFormat, int width, int height) = 0;
    virtual bool getFormat(videoFormat& format) = 0;
    // Frames per second asked of the camera (a positive number).
    virtual bool setFrameRate(unsigned framesPerSecond) = 0;
    // Starts streaming; every frame goes to the handler on the capture thread.
    virtual bool start(frameHandler handler) = 0;
    // Stops streaming; returns once the handler runs no more.
    virtual void stop() = 0;
};

class videoCaptureSystem {
public:
    virtual ~videoCaptureSystem() = default;
    // Names of the present capture drivers, in order (at most ten).
    virtual std::vector<std::string> driverNames() = 0;
    // Opens the index-th present driver; null when that fails.
    virtual std::unique_ptr<videoCaptureDevice> open(int index) = 0;
};

// The system capture objects use: V4L2 unless a test set its own (null restores V4L2).
std::shared_ptr<videoCaptureSystem> currentVideoCaptureSystem();
void setVideoCaptureSystem(std::shared_ptr<videoCaptureSystem> system);

} // namespace vq
