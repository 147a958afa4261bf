#pragma once
// The element of an agent "player" layer (type key "player"): plays a media file into the stack
// it sits on. The file is copied to the agent before the layer is made; the play settings go out
// in an apply, and Play, Mute, Unmute, Pause, Resume and Stop_Playing become queries whose replies
// and the layer's events keep the element's play state.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class playerElement : public networkElement {
public:
    playerElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "player"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isParameterEnabled(const initParam& parameter) override;
    bool isActionAvailable(const queryParam& action) override;
    // "new/" quoted name, quoted parent (or none), player and, when set, the file name.
    std::string buildNewCommand() override;
    // Copies the file to the agent unless Dependencies already names it.
    bool preMake(replyCallback callback) override;
    // Phase 5: Counter, Sampling_Rate, Play, Play_On_Media, then the Play query when asked for.
    void pushSettings(int phase, replyCallback callback) override;
    bool stop(replyCallback callback) override;
    bool onEvent(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    bool play(replyCallback callback);
    bool mute(replyCallback callback);
    bool unmute(replyCallback callback);
    bool pause(replyCallback callback);
    bool resume(replyCallback callback);
    bool stopPlaying(replyCallback callback);

    bool isPlaying() const { return playing; }
    bool isPaused() const { return paused; }
    bool isMuted() const { return muted; }

private:
    std::string filename;
    int32_t samplingRate = 8000;
    bool playAtApply = false;
    bool playOnMedia = false;
    int32_t counter = 0;
    bool playing = false;
    bool paused = false;
    bool muted = false;
};

} // namespace vq
