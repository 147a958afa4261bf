#include "mediatools/player.h"

#include "core/util/audioResample.h"
#include "core/util/files.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "emulation/parameterText.h"
#include "framework/util/drawing.h"
#include "framework/util/libraryLoader.h"
#include "framework/util/processSettings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace vq {

namespace {

bool readable(const std::string& path) {
    if (path.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

std::string baseName(const std::string& text) {
    const size_t slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

// ---- the layer's content engine --------------------------------------------------------------

localContentEngine::localContentEngine(player* owner) : ContentEngine(nullptr, 0, 0, 18), owner(owner) {
    setGlobalContentEngine(static_cast<BasicObject*>(this));
    SetDebugLevel(2);
}

localContentEngine::~localContentEngine() {
    releaseGlobalContentEngine(static_cast<BasicObject*>(this));
}

void localContentEngine::WriteLogLine(const std::string& line) {
    if (owner) owner->log(7, "%s", line.c_str());
}

// ---- construction ----------------------------------------------------------------------------

player::player() : player("player") {}

player::player(const std::string& typeKey) : protocol(typeKey), timer(std::make_unique<eventTimer>()) {
    multiInstance = true;
    // Loaded once for the process and kept: its dependencies set up process-wide state at every
    // load that an unload does not give back.
    static const moduleHandle kept = loadLibrary(RESAMPLE_LIBRARY, 0, true);
    resampleLibrary = kept;
    engine = std::make_unique<localContentEngine>(this);
}

player::~player() {
    timer->clearEvents();
    timer.reset();
    {
        std::lock_guard g(lock);
        if (engine) engine->CloseInput();
        closeResampler();
        if (engine) engine->forgetOwner();
        engine.reset();
    }
    closeDump();
    // The last dump goes with the player.
    std::lock_guard d(dumpLock);
    if (dumpMade) ::unlink(dumpFilePath.c_str());
}

bool player::init() {
    if (engine) engine->Activate();
    timer->addEvent(1, periodMs, [this](vq::event&) {
        play();
        return true;
    });
    return true;
}

bool player::close() {
    // Waits for a tick in progress: nothing is read or sent once this returns.
    timer->clearEvents();
    {
        std::lock_guard g(lock);
        stop();
        if (engine) engine->Deactivate();
    }
    closeDump();
    return protocol::close();
}

protocol* player::clone() {
    auto* twin = new player();
    copySettingsTo(*twin);
    return twin;
}

void player::copySettingsTo(player& other) {
    player* twin = &other;
    std::lock_guard g(lock);
    twin->filename = filename;
    twin->periodMs = periodMs;
    twin->samplingRate = samplingRate;
    twin->counter = counter;
    twin->remaining = remaining;
    twin->paused = paused;
    twin->muted = muted;
    twin->gain = gain;
}

// ---- parameters ------------------------------------------------------------------------------

void player::setFilename(const std::string& name) {
    std::lock_guard g(lock);
    filename = name;
}

std::string player::getFilename() {
    std::lock_guard g(lock);
    return filename;
}

bool player::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* instance = checkAccessId(failed, false, "");
    if (failed) return false;
    if (instance && instance != this) return instance->set(key, value);
    std::lock_guard g(lock);
    if (key == "Filename") {
        // A saved session writes the name back as one line.
        if (value.find_first_of("\r\n") != std::string::npos) return false;
        filename = value;
    } else if (key == "Play") {
        playFlag = toInt(value.c_str()) != 0;
    } else if (key == "Sampling_Rate") {
        const int rate = toInt(value.c_str());
        if (rate <= 0) return false;
        samplingRate = rate;
    } else if (key == "Play_On_Media") {
        playOnMedia = toInt(value.c_str()) != 0;
    } else if (key == "Counter") {
        counter = toInt(value.c_str());
    } else {
        return protocol::set(key, value);
    }
    return true;
}

std::string player::get() {
    std::string text = protocol::get();
    if (text.empty()) return text;
    const std::string prefix = "set " + getId() + " ";
    std::lock_guard g(lock);
    text += "\n";
    text += prefix + "Filename " + quotedValue(filename) + "\n";
    text += prefix + "Play \"" + std::to_string(playFlag ? 1 : 0) + "\"\n";
    text += prefix + "Sampling_Rate \"" + std::to_string(samplingRate) + "\"\n";
    text += prefix + "Play_On_Media \"" + std::to_string(playOnMedia ? 1 : 0) + "\"\n";
    text += prefix + "Counter " + std::to_string(counter);
    return text;
}

std::string player::describe() {
    std::lock_guard g(lock);
    return protocol::describe() + "(" + filename + "," + std::to_string(remaining) + "/" + std::to_string(counter) +
           ")";
}

std::string player::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " " + baseObject::getName();
}

bool player::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool player::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

// ---- queries ---------------------------------------------------------------------------------

// The query is `word` alone, or `word` followed by one separator and a file name (in the same
// word or as the words after it).
bool player::nameQuery(const std::vector<std::string>& words, const char* word, std::string& name) {
    name.clear();
    const std::string& first = words[0];
    const size_t n = std::strlen(word);
    if (first.compare(0, n, word) != 0) return false;
    if (first.size() > n + 1) name = first.substr(n + 1);
    for (size_t i = 1; i < words.size(); ++i) name += (name.empty() ? "" : " ") + words[i];
    return true;
}

bool player::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    if (words.empty()) return false;
    const std::string& first = words[0];
    std::string name;
    if (nameQuery(words, "Playable", name)) {
        std::lock_guard g(lock);
        std::string path;
        bool ok = resolvePath(filename, path) && readable(path);
        if (!ok && !name.empty()) {
            filename = name;
            counter = 1;
            ok = resolvePath(filename, path) && readable(path);
        }
        result = ok ? "true" : "false";
        return true;
    }
    if (nameQuery(words, "Remove", name)) {
        std::lock_guard g(lock);
        std::string path;
        bool ok = resolvePath(filename, path) && ::unlink(path.c_str()) == 0;
        if (!ok && !name.empty()) {
            filename = name;
            counter = 1;
            ok = resolvePath(filename, path) && ::unlink(path.c_str()) == 0;
        }
        if (!ok) return false;
        result = "removed";
        return true;
    }
    if (nameQuery(words, "Play", name)) {
        {
            std::lock_guard g(lock);
            if (!name.empty()) {
                filename = name;
                counter = 1;
            }
        }
        if (!start()) return false;
        result = "started";
        return true;
    }
    if (first == "Stop_Playing") {
        stop();
        result = "stopped";
        return true;
    }
    std::lock_guard g(lock);
    if (first == "Pause") {
        paused = true;
        result = "paused";
    } else if (first == "Resume") {
        paused = false;
        result = "resumed";
    } else if (first == "Mute") {
        muted = true;
        result = "muted";
    } else if (first == "Unmute") {
        muted = false;
        result = "unmuted";
    } else {
        return false;
    }
    return true;
}

void player::pause() {
    std::lock_guard g(lock);
    paused = true;
}

void player::resume() {
    std::lock_guard g(lock);
    paused = false;
}

void player::onMediaState(protocol*, bool started) {
    bool wanted;
    {
        std::lock_guard g(lock);
        wanted = playOnMedia && playFlag;
    }
    if (!wanted) return;
    std::string reply;
    query({started ? "Play" : "Stop_Playing"}, reply);
}

bool player::isPlaying() {
    std::lock_guard g(lock);
    return playing;
}

// ---- playing ---------------------------------------------------------------------------------

bool player::resolvePath(const std::string& name, std::string& resolved) {
    resolved.clear();
    if (name.empty()) return false;
    const std::string file = baseName(name);
    const std::string temp = getTempFolder();
    std::vector<std::string> candidates;
    if (!temp.empty() && !file.empty() && isSafeRelativeName(file)) {
        if (!peerId.empty() && isSafeRelativeName(peerId + "-" + file)) candidates.push_back(temp + peerId + "-" + file);
        candidates.push_back(temp + file);
    }
    std::string own, error;
    const bool ownSafe = resolveSafePath(name, own, error);
    if (ownSafe) candidates.push_back(own);
    for (const std::string& c : candidates)
        if (readable(c)) {
            resolved = c;
            return true;
        }
    if (!ownSafe) {
        log(3, "%s: %s", "player::resolvePath", error.c_str());
        return false;
    }
    resolved = own;
    return true;
}

namespace {

std::atomic<player::peerStreamFinder> peerFinder{nullptr};

} // namespace

void player::setPeerStreamFinder(peerStreamFinder finder) {
    peerFinder.store(finder);
}

bool player::sendPicture() {
    protocol* rtpLayer = findLower("rtp");
    const peerStreamFinder finder = peerFinder.load();
    protocol* video = rtpLayer && finder ? finder(rtpLayer, "video") : nullptr;
    const int width = engine->GetPictureWidth(), height = engine->GetPictureHeight();
    if (muted || !video || width <= 0 || height <= 0 || block.size() != size_t(width) * size_t(height) * 3)
        return false;
    auto packet = std::make_unique<msg>();
    packet->setData(block.data(), int(block.size()));
    packet->setPicture(width, height);
    log(3, "%s: generating playing video packet %s (len:%d)", "player::play", peerId.c_str(), int(block.size()));
    stampAccessId(*packet);
    packet->setProtocol("player");
    video->down(this, std::move(packet));
    return true;
}

void player::openResampler(int inputRate) {
    closeResampler();
    if (inputRate == samplingRate || inputRate <= 0) return;
    resampler = dll_audio_resample_init(1, 1, samplingRate, inputRate, resampleLibrary);
}

void player::closeResampler() {
    if (resampler) dll_audio_resample_close(resampler, resampleLibrary);
    resampler = nullptr;
}

bool player::start() {
    std::lock_guard g(lock);
    log(3, "%s: attempting to start '%s'", "player::start", filename.c_str());
    stop();
    if (filename.empty() || !engine) return false;
    log(7, "%s: activating '%s'", "player::start", filename.c_str());
    std::string path;
    if (!resolvePath(filename, path) || !engine->Activate() || !engine->OpenInput(path)) {
        log(3, "%s: failed to open '%s'", "player::start", path.empty() ? filename.c_str() : path.c_str());
        return false;
    }
    openResampler(engine->GetRate());
    playing = true;
    paused = false;
    muted = false;
    event("%s %s ()\n", "started", filename.c_str());
    remaining = counter == -1 ? -1 : counter - 1;
    return true;
}

bool player::stop() {
    std::lock_guard g(lock);
    if (engine && engine->IsOpen()) {
        engine->CloseInput();
        closeResampler();
        playing = false;
    }
    return true;
}

void player::play() {
    std::unique_lock g(lock);
    if (!engine || paused) return;
    for (;;) {
        const uint32_t rate = uint32_t(std::max(engine->GetRate(), 0));
        const int count = int(periodMs * rate / 1000);
        const int result = engine->ReadAudio(block, count);
        if (result == CONTENT_AUDIO) {
            const auto* samples = reinterpret_cast<const int16_t*>(block.data());
            int n = count;
            if (resampler) {
                n = dll_audio_resample_stream(resampler, resampled, samples, count, resampleLibrary);
            } else {
                resampled.assign(samples, samples + count);
            }
            resampled.resize(size_t(n));
            for (int16_t& s : resampled) {
                const int32_t v = int32_t(s) * gain / 10;
                s = int16_t(std::clamp(v, -32767, 32767));
            }
            if (muted) return;
            auto packet = std::make_unique<msg>();
            packet->setData(resampled.data(), n * 2);
            log(3, "%s: generating playing packet %s (len:%d)", "player::play", peerId.c_str(), n);
            stampAccessId(*packet);
            packet->setProtocol("player");
            {
                std::lock_guard d(dumpLock);
                if (dumpFile) std::fwrite(resampled.data(), 2, size_t(n), dumpFile);
            }
            protocol* below = lower;
            g.unlock();
            if (below) below->down(this, std::move(packet));
            return;
        }
        if (result == CONTENT_PICTURE) {
            // Pictures go to the call's video stream (without one they are dropped); the
            // audio block is read on.
            sendPicture();
            continue;
        }
        if (result == CONTENT_END || result == CONTENT_OTHER) {
            engine->CloseInput();
            playing = false;
            if (remaining == -1 || remaining > 0) {
                std::string path;
                if (resolvePath(filename, path) && engine->OpenInput(path)) {
                    playing = true;
                    if (remaining > 0) --remaining;
                }
            } else {
                closeResampler();
                event("%s %s ()\n", "finished", filename.c_str());
            }
        }
        return;
    }
}

// ---- packets ---------------------------------------------------------------------------------

int player::sendUp(msg&) {
    log(3, "%s: player cannot process in data, forward up", "player::sendUp");
    return 1;
}

int player::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int player::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    {
        std::lock_guard g(lock);
        if (engine && !paused && !muted) return 0;
    }
    packet->setProtocol("player");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

// ---- the recorder's reference copy -------------------------------------------------------------

bool player::openDump() {
    std::lock_guard d(dumpLock);
    if (dumpFile) return false;
    // One dump file per player: the one of the scoring before goes (the recorder has read it).
    if (dumpMade) ::unlink(dumpFilePath.c_str());
    dumpMade = false;
    const std::string temp = getTempFolder();
    if (temp.empty()) return false;
    const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    // Another dump or a recorder's copy may have taken the name in the same millisecond.
    for (int attempt = 0; attempt < 100 && !dumpFile; ++attempt) {
        char name[256];
        std::snprintf(name, sizeof name, "fileout%ld-%u-%s%s.raw", long(std::time(nullptr)), unsigned(tick.count()),
                      peerId.c_str(), attempt ? ("." + std::to_string(attempt)).c_str() : "");
        if (!isSafeRelativeName(name)) return false;
        dumpFilePath = temp + name;
        dumpFile = std::fopen(dumpFilePath.c_str(), "wbx");
    }
    dumpMade = dumpFile != nullptr;
    return dumpFile != nullptr;
}

bool player::closeDump() {
    std::lock_guard d(dumpLock);
    if (!dumpFile) return false;
    std::fclose(dumpFile);
    dumpFile = nullptr;
    return true;
}

std::string player::dumpPath() {
    std::lock_guard d(dumpLock);
    return dumpFilePath;
}

int32_t player::getSamplingRate() {
    std::lock_guard g(lock);
    return samplingRate;
}

} // namespace vq
