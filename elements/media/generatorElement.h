#pragma once
// The element of an agent "generator" layer (type key "generator"): plays DTMF digits and tones
// into the media stream it sits on. It keeps the words to play and offers Play, Pause, Resume and
// Stop_Playing, following the play state from the replies and the layer's events.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class generatorElement : public networkElement {
public:
    generatorElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "generator"; }

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    bool stop(replyCallback callback) override;
    bool onEvent(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // "Play" and each word of the sequence as a quoted argument of its own.
    bool play(replyCallback callback);
    bool pause(replyCallback callback);
    bool resume(replyCallback callback);
    bool stopPlaying(replyCallback callback);
    // The dialpad's tones: "dtmf", the digits and the duration in ms, each a word of its own, for
    // the session when one is given. True when the layer answered.
    bool playDtmf(const std::string& digits, int32_t durationMs, const std::string& session, bool abortable);

    virtual bool onPlayStarted(const std::string& what, const std::string& detail);
    virtual bool onPlayStopped();

    bool isPlaying() const { return playing; }
    bool isPaused() const { return paused; }

private:
    bool playWords(const std::string& sequence, replyCallback callback);

    std::string playingSequence;
    bool playing = false;
    bool paused = false;
};

} // namespace vq
