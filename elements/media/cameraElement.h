#pragma once
// The element of an agent "camera" layer (type key "camera"): captures video frames, or a test
// signal, and hands them to the stack it sits on. The picture size and frame rate travel in the
// "new" command; the test-signal switch is pushed in an apply.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class cameraElement : public networkElement {
public:
    cameraElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "camera"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // "new/" quoted name, quoted parent (or none), camera, width, height and frame rate.
    std::string buildNewCommand() override;
    // Phase 5: Test_Signal.
    void pushSettings(int phase, replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    int32_t width = 176;
    int32_t height = 144;
    int32_t frameRate = 15;
    bool testSignal = false;
};

} // namespace vq
