#include "mediatools/camera.h"

#include "core/eventTimer.h"
#include "core/msg.h"

#include <cstdlib>

namespace vq {

localCamera::localCamera(camera* owner, int width, int height, unsigned frameRate)
    : VideoControl(width, height, frameRate, nullptr, 1, false), owner(owner) {}

localCamera::~localCamera() { Stop(); }

uint8_t localCamera::OnCapture(uint8_t* picture, int width, int height) {
    if (owner->testSignal()) return 1;
    owner->onCapture(picture, width, height);
    return 1;
}

camera::camera(int width, int height, int frameRate)
    : protocol("camera"), width(width), height(height), frameRate(frameRate) {
    threeWaySupported = true;
}

camera::~camera() { close(); }

bool camera::query(const std::vector<std::string>& words, std::string& result) {
    return protocol::query(words, result);
}

std::string camera::get() {
    std::string out = protocol::get();
    std::lock_guard g(cameraLock);
    if (capture) {
        if (!out.empty()) out += "\n";
        out += "set " + getId() + " Test_Signal " + (testSignalOn.load() ? "1" : "0");
    }
    return out;
}

bool camera::set(const std::string& key, const std::string& value) {
    if (key == "Test_Signal") {
        std::lock_guard g(cameraLock);
        if (capture) {
            testSignalOn.store(std::atoi(value.c_str()) != 0);
            return true;
        }
    }
    return protocol::set(key, value);
}

bool camera::getStats(std::string& result, const std::string& statName) {
    if (statName.empty()) {
        bool ok = protocol::getStats(result, statName);
        result += "\nFrame_Count";
        return ok;
    }
    if (statName == "Frame_Count") {
        result = std::to_string(framesSent.load());
        return true;
    }
    return protocol::getStats(result, statName);
}

bool camera::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool camera::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

int camera::sendUp(msg&) { return threeWay ? 1 : 2; }

int camera::getIndex(std::string& key, msg& packet) {
    key = "pass";
    return protocol::getIndex(key, packet);
}

int camera::sendDown(std::unique_ptr<msg> packet) {
    if (!packet || !lower) return 0;
    return lower->down(this, std::move(packet));
}

// The three numbers follow the type word, so that a saved session builds the layer again.
std::string camera::getDefinition() {
    return newCommandPrefix() + " " + idOf() + " camera " + std::to_string(width) + " " +
           std::to_string(height) + " " + std::to_string(frameRate);
}

void camera::onCapture(const uint8_t* picture, int w, int h) {
    std::lock_guard g(captureLock);
    framesSent.fetch_add(1);
    const int bytes = w * h * 3;
    auto packet = std::make_unique<msg>();
    packet->setData(picture, bytes);
    packet->setPicture(w, h);
    log(3, "%s: generating camera packet %s (len:%d)", "camera::onCapture", getPeerId().c_str(), bytes);
    packet->setProtocol("player");
    if (!lower) return;
    takeSendFailure();
    const bool sent = lower->down(this, std::move(packet)) > 0;
    const std::string why = takeSendFailure();
    // A picture the stack below cannot carry (a raw picture over UDP) is reported when the
    // pictures start to fail, not lost silently; the next picture that goes ends the report.
    if (!sent && !why.empty()) {
        if (!sendFailing) log(3, "%s: pictures of %d bytes are not sent: %s", "camera::onCapture", bytes, why.c_str());
        sendFailing = true;
    } else if (sent) {
        sendFailing = false;
    }
}

void camera::onTestTimer(vq::event& e) {
    e.interval = uint32_t(frameRate);
    if (!testSignalOn.load()) return;
    std::lock_guard g(cameraLock);
    if (!capture || testPicture.empty()) return;
    bool was = capture->getTestDrawing();
    capture->setTestDrawing(true);
    capture->drawOverlay(testPicture.data(), width, height);
    capture->setTestDrawing(was);
    onCapture(testPicture.data(), width, height);
}

void camera::removeTestTimer() {
    if (timerEvent == 0) return;
    if (auto* t = dynamic_cast<eventTimer*>(findLower("phy"))) t->removeEvent(timerEvent);
    timerEvent = 0;
}

bool camera::init() {
    {
        // The timer fires its callbacks under its queue lock and the callback takes cameraLock:
        // events are added and removed outside cameraLock. One test-timer event per layer: a
        // second init replaces the first one's event.
        std::lock_guard t(timerLock);
        removeTestTimer();
        if (auto* timer = dynamic_cast<eventTimer*>(findLower("phy"))) {
            timerEvent = timer->addEvent(1, uint32_t(frameRate), [](vq::event& e) {
                static_cast<camera*>(e.data)->onTestTimer(e);
                return true;
            }, this);
        }
    }
    std::lock_guard g(cameraLock);
    if (testPicture.empty()) testPicture.assign(size_t(width) * size_t(height) * 6, 0);
    if (capture) return false;
    capture = std::make_unique<localCamera>(this, width, height, unsigned(frameRate));
    return capture->Start();
}

bool camera::close() {
    {
        // Once removed, the event fires no more and no firing is under way.
        std::lock_guard t(timerLock);
        removeTestTimer();
    }
    std::unique_ptr<localCamera> gone;
    {
        std::lock_guard g(cameraLock);
        gone = std::move(capture);
    }
    if (!gone) return false;
    // Stopping waits for the capture thread, which may be in onCapture: outside cameraLock.
    gone->Stop();
    return true;
}

} // namespace vq
