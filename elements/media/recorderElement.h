#pragma once
// The element of an agent "recorder" layer (type key "recorder"): records the media of the stack
// it sits on and scores voice quality against a reference, which is either a player or
// text-to-speech element of the configuration (QoS_Player) or a file (QoS_Reference). The
// recording is fetched into the element's own file when Stop_Recording succeeds.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class recorderElement : public networkElement {
public:
    recorderElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "recorder"; }

    std::string getDisplayName() override;
    bool getLinkedElements(std::vector<std::string>& names) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // Only the four own actions, by the recording and scoring state; never the common ones.
    bool isActionAvailable(const queryParam& action) override;
    // "new/" quoted name, quoted parent (or none), recorder and, when set, the file name.
    std::string buildNewCommand() override;
    bool validate(std::string& error) override;
    // Phase 5: the reference, Record_Video, Record_Audio, Width, Height and Direction.
    void pushSettings(int phase, replyCallback callback) override;
    bool stop(replyCallback callback) override;
    // A text containing "QoS" is the layer's score: scoring ends.
    bool onEvent(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool startRecording(replyCallback callback);
    // On success the agent's recording ("Destination") is fetched into Filename.
    bool stopRecording(replyCallback callback);
    bool startQoS(replyCallback callback);
    bool stopQoS(replyCallback callback);

    bool isRecording() const { return recording; }
    bool isScoring() const { return scoring; }

protected:
    // For the QoS element: the type key it answers to.
    recorderElement(clientIf* client, const std::string& name, const std::string& typeKey);

    std::vector<paramRef> recordingParameters;
    std::vector<actionRef> recordingActions;
    std::string filename;
    std::string qosPlayer;
    std::string qosReference;
    bool recordAudio = true;
    bool recordVideo = true;
    bool recording = false;
    bool scoring = false;
    int32_t direction = 0;
    int32_t width = 352;
    int32_t height = 288;

private:
    void declareAll();
    // The number of player and tts elements of the link.
    int countReferenceCandidates();
};

} // namespace vq
