#include "mediatools/tts.h"

#include <unistd.h>
#include <utility>

#include "core/util/textConversion.h"
#include "emulation/parameterText.h"
#include "mediatools/speechEngine.h"

namespace vq {

tts::tts() : player("tts") {
    set("Counter", "1");
}

int32_t tts::getVoice() {
    std::lock_guard g(fields);
    return voice;
}

std::string tts::getText() {
    std::lock_guard g(fields);
    return text;
}

bool tts::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* instance = checkAccessId(failed, false, "");
    if (failed) return false;
    if (instance && instance != this) return instance->set(key, value);
    if (key == "Voice") {
        std::lock_guard g(fields);
        voice = toInt(value.c_str());
        return true;
    }
    if (key == "Text") {
        std::lock_guard g(fields);
        text = value;
        return true;
    }
    return player::set(key, value);
}

std::string tts::get() {
    std::string listing = protocol::get();
    if (listing.empty()) return listing;
    const std::string id = getId();
    const std::string voices = listVoices();
    std::lock_guard g(fields);
    listing += "\n";
    listing += "set " + id + " Voice " + std::to_string(voice) + "\n";
    listing += "set " + id + " Text " + quotedValue(text) + "\n";
    listing += "read " + id + " Capabilities " + quotedValue(voices);
    return listing;
}

std::string tts::describe() {
    std::lock_guard g(lock);
    return protocol::describe() + "(" + std::to_string(remaining) + "/" + std::to_string(counter) + ")";
}

bool tts::query(const std::vector<std::string>& words, std::string& result) {
    if (player::query(words, result)) return true;
    if (words.empty()) return false;
    std::string whole;
    for (const std::string& w : words) whole += (whole.empty() ? "" : " ") + w;
    if (whole.find("Say") == std::string::npos) return false;
    if (whole.size() > 3) {
        const std::string spoken = whole.size() > 4 ? whole.substr(4) : std::string();
        if (spoken != "*none*") {
            std::lock_guard g(fields);
            text = spoken;
        }
    }
    if (!say()) return false;
    result = "started";
    return true;
}

bool tts::say() {
    {
        std::lock_guard g(lock);
        gain = 40;
    }
    std::string spoken;
    int32_t chosen;
    {
        std::lock_guard g(fields);
        spoken = text;
        chosen = voice;
    }
    if (spoken.empty()) return false;
    std::string path;
    {
        std::lock_guard g(speechLock());
        sapiVoiceAt(chosen + 1, nullptr, true);
        if (!sapiSpeakToFile(spoken, path)) {
            log(3, "%s: cannot speak into a file", "tts::say");
            return false;
        }
    }
    setFilename(path);
    const bool started = start();
    std::string previous;
    {
        std::lock_guard g(fields);
        previous = std::exchange(spokenFile, path);
    }
    // The player has the new file now; the one it played before would stay behind for good.
    if (!previous.empty() && previous != path) ::unlink(previous.c_str());
    return started;
}

void tts::onMediaState(protocol*, bool started) {
    {
        std::lock_guard g(lock);
        if (!playOnMedia) return;
    }
    std::string reply;
    query({started ? "Say" : "Stop_Playing"}, reply);
}

bool tts::init() {
    if (!sapiInit()) log(3, "%s: no speech engine", "tts::init");
    return player::init();
}

bool tts::close() {
    sapiRelease();
    const bool closed = player::close();
    std::string spoken;
    {
        std::lock_guard g(fields);
        spoken = std::exchange(spokenFile, std::string());
    }
    if (!spoken.empty()) ::unlink(spoken.c_str());
    return closed;
}

protocol* tts::clone() {
    auto* twin = new tts();
    copySettingsTo(*twin);
    std::scoped_lock g(fields, twin->fields);
    twin->text = text;
    twin->voice = voice;
    return twin;
}

} // namespace vq
