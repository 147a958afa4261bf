#pragma once
// The speech recognition layer (type "asr"): a recorder that also recognises the speech of the
// WAV file its "Filename" names. "Recognize" runs the recognition on the calling thread, one
// layer at a time in the process, and raises "recognized:<text>" (when there was a text) and
// "finished".
#include "mediatools/recorder.h"

namespace vq {

class asr : public recorder {
public:
    asr();

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    protocol* clone() override;

    void recognize();
    std::string getText();

private:
    std::mutex textLock;
    std::string text;
};

} // namespace vq
