#pragma once
// The "camera" layer: feeds pictures from a camera, or the moving test pattern, into a stack.
// Every picture goes down as one packet tagged "player" with its picture size set, as a media
// player sends its video frames.
#include "core/protocol.h"
#include "mediatools/VideoControl.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class camera;
struct event;

// The capture object of a camera layer: hands its pictures to the layer unless the layer sends
// test pictures.
class localCamera : public VideoControl {
public:
    localCamera(camera* owner, int width, int height, unsigned frameRate);
    // Stops the capture thread while this object's OnCapture is still whole.
    ~localCamera() override;
    uint8_t OnCapture(uint8_t* picture, int width, int height) override;

private:
    camera* owner;
};

class camera : public protocol {
public:
    // Width and height of the pictures, and the frame rate: frames per second asked of the
    // camera and the test timer's period in milliseconds (a positive number).
    camera(int width, int height, int frameRate);
    ~camera() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;

    // The one way out for pictures (blue, green, red, rows bottom-up).
    void onCapture(const uint8_t* picture, int width, int height);
    bool testSignal() const { return testSignalOn.load(); }
    uint32_t frameCount() const { return framesSent.load(); }

private:
    void onTestTimer(vq::event& e);
    void removeTestTimer();

    const int width, height, frameRate;
    std::atomic<uint32_t> framesSent{0};
    std::atomic<bool> testSignalOn{false};
    // Lock order: cameraLock, then captureLock. timerLock is taken alone.
    std::mutex timerLock;           // the test timer's event id
    int32_t timerEvent = 0;         // on the phy below; 0 = none
    std::mutex cameraLock;          // the capture object and the test picture
    std::unique_ptr<localCamera> capture;
    std::vector<uint8_t> testPicture;
    std::mutex captureLock;         // serialises onCapture: camera and test pictures
    bool sendFailing = false;       // the last picture was refused below (under captureLock)
};

} // namespace vq
