#pragma once
// The text-to-speech layer (type "tts"): a player that speaks its "Text". "Say" renders the text
// with the chosen voice into a WAV file in the private temporary folder and plays it once, at
// four times the player's gain.
#include "mediatools/player.h"

namespace vq {

class tts : public player {
public:
    tts();

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    std::string describe() override;
    bool init() override;
    bool close() override;
    protocol* clone() override;
    void onMediaState(protocol* source, bool started) override;

    bool say();
    int32_t getVoice();
    std::string getText();

private:
    std::mutex fields;   // Voice, Text and the spoken file
    int32_t voice = 0;
    std::string text;
    // The file the last Say spoke into: it goes when the next one replaces it and at close.
    std::string spokenFile;
};

} // namespace vq
