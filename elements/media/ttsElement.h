#pragma once
// The element of an agent "tts" layer (type key "tts"): speaks a text into the stack it sits on.
// It offers the agent's voices (asked once, when the element is made), pushes the text and the
// play settings in an apply, and controls the speaking with Say and Stop_Playing.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class ttsElement : public networkElement {
public:
    ttsElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "tts"; }

    // The voice names of the agent's reply to "get List_Voices": entries "<n> = <name>" separated
    // by commas; entries of another form are skipped.
    static std::vector<std::string> parseVoiceList(const std::string& reply);

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isParameterEnabled(const initParam& parameter) override;
    bool isActionAvailable(const queryParam& action) override;
    // "new/" quoted name, quoted parent (or none), tts and the voice index.
    std::string buildNewCommand() override;
    // Phase 5: Text, Counter, Sampling_Rate, Play, Play_On_Media, then Say when asked for.
    void pushSettings(int phase, replyCallback callback) override;
    bool stop(replyCallback callback) override;
    bool onEvent(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // Asks the agent for its voices and declares the Voice choice when there is one.
    void listVoices();
    bool say(replyCallback callback);
    bool stopPlaying(replyCallback callback);

    const std::vector<std::string>& getVoices() const { return voices; }
    bool isPlaying() const { return playing; }

private:
    std::vector<std::string> voices;
    int32_t voice = 0;
    std::string text;
    int32_t counter = 0;
    bool sayAtApply = false;
    bool playOnMedia = false;
    int32_t samplingRate = 8000;
    bool playing = false;
};

} // namespace vq
