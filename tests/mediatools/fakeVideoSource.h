#pragma once
// An in-process camera behind the capture interface: a list of present drivers, each of which
// accepts some pixel formats at some sizes. The test hands frames to the opened camera on its own
// thread, standing for the capture thread, so frame counts do not depend on the scheduler; the
// frame rate is played out against a test clock of whole seconds.
#include "framework/BasicObject.h"
#include "mediatools/videoCaptureDevice.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

struct fakeDriver {
    std::string name;
    // Formats the camera accepts; a width or height of 0 accepts any size.
    std::vector<videoFormat> accepts;
};

class fakeCaptureSystem : public videoCaptureSystem {
public:
    class device : public videoCaptureDevice {
    public:
        device(fakeCaptureSystem& system, const fakeDriver& driver) : system(system), driver(driver) {}
        ~device() override { stop(); }
        bool setFormat(uint32_t pixelFormat, int width, int height) override {
            for (const videoFormat& f : driver.accepts)
                if (f.pixelFormat == pixelFormat && (f.width == 0 || f.width == width) &&
                    (f.height == 0 || f.height == height)) {
                    current = {width, height, pixelFormat};
                    return true;
                }
            return false;
        }
        bool getFormat(videoFormat& f) override {
            f = current;
            return true;
        }
        bool setFrameRate(unsigned fps) override {
            rate = fps;
            return fps > 0;
        }
        bool start(frameHandler h) override {
            std::lock_guard g(system.lock);
            handler = std::move(h);
            system.streaming = this;
            return true;
        }
        void stop() override {
            std::lock_guard g(system.lock);
            if (system.streaming == this) system.streaming = nullptr;
            handler = nullptr;
        }
        fakeCaptureSystem& system;
        fakeDriver driver;
        videoFormat current;
        unsigned rate = 0;
        frameHandler handler;
    };

    explicit fakeCaptureSystem(std::vector<fakeDriver> drivers) : drivers(std::move(drivers)) {}

    std::vector<std::string> driverNames() override {
        std::vector<std::string> names;
        for (const fakeDriver& d : drivers) names.push_back(d.name);
        return names;
    }
    std::unique_ptr<videoCaptureDevice> open(int index) override {
        if (index < 0 || size_t(index) >= drivers.size()) return nullptr;
        opened.push_back(index);
        return std::make_unique<device>(*this, drivers[size_t(index)]);
    }

    // Hands one frame to the camera that streams now; false when none does.
    bool deliver(const std::vector<uint8_t>& frame) {
        std::lock_guard g(lock);
        if (!streaming || !streaming->handler) return false;
        streaming->handler(frame.data(), frame.size());
        return true;
    }
    unsigned requestedRate() {
        std::lock_guard g(lock);
        return streaming ? streaming->rate : 0;
    }

    std::vector<fakeDriver> drivers;
    std::vector<int> opened;
    std::mutex lock;
    device* streaming = nullptr;  // the last camera that started
};

// Whole seconds of the framework's clock, set by the test.
inline std::atomic<int64_t>& testSeconds() {
    static std::atomic<int64_t> s{1000};
    return s;
}

// Puts the test clock in place for its lifetime, and the fake camera system.
struct fakeCameraScope {
    explicit fakeCameraScope(std::shared_ptr<fakeCaptureSystem> system) {
        setVideoCaptureSystem(std::move(system));
        setFrameworkTimeSource([]() -> int64_t { return testSeconds().load(); });
    }
    ~fakeCameraScope() {
        setFrameworkTimeSource(nullptr);
        setVideoCaptureSystem(nullptr);
    }
};

} // namespace vq::test
