#include "mediatools/recorder.h"

#include "core/msg.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "core/util/safePath.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/pictures.h"
#include "mediatools/pesqMeasure.h"
#include "mediatools/pesqScore.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vq {

namespace {

constexpr uint32_t WAV_FRAME_BYTES = 1764;   // 882 samples
constexpr uint32_t PACKET_BYTES = 320;       // 20 ms at 8000 Hz

int readNumber(const std::string& text) { return std::atoi(text.c_str()); }

// A peer id as part of a file name: no separators.
std::string fileSafe(std::string text) {
    for (char& c : text)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    return text;
}

// Creates a new file for writing (O_EXCL, mode 0600).
std::FILE* createNew(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

} // namespace

recorder::recorder() : recorder("recorder") {}

recorder::recorder(const std::string& typeKey) : protocol(typeKey) {
    threeWaySupported = true;
    multiInstance = true;
    engine = std::make_shared<recorderEngine>(this, width, height, frameRate);
    audioQueue.init();
}

recorder::~recorder() {
    stopRecording(false);
    {
        std::lock_guard g(lock);
        if (engine) engine->forgetOwner();
    }
    {
        std::lock_guard g(limitLock);
        if (limitThread.joinable()) limitThread.join();
    }
    std::lock_guard g(scoring);
    if (capture) std::fclose(capture);
    capture = nullptr;
}

void recorder::setEngine(std::shared_ptr<recorderEngine> replacement) {
    std::lock_guard g(lock);
    engine = std::move(replacement);
}

protocol* recorder::clone() {
    auto* twin = new recorder();
    copySettingsTo(*twin);
    return twin;
}

void recorder::copySettingsTo(recorder& twin) {
    std::scoped_lock g(lock, twin.lock);
    twin.filename = filename;
    twin.rate = rate;
    twin.qosPlayer = qosPlayer;
}

void recorder::setFilename(const std::string& name) {
    std::lock_guard g(lock);
    filename = name;
}

std::string recorder::getFilename() {
    std::lock_guard g(lock);
    return filename;
}

bool recorder::init() {
    engine->Activate();
    return true;
}

bool recorder::close() {
    stopRecording(false);
    {
        std::lock_guard g(limitLock);
        if (limitThread.joinable()) limitThread.join();
    }
    return true;
}

bool recorder::addressToString(std::span<const uint8_t>, std::string&) { return false; }
bool recorder::stringToAddress(const std::string&, std::span<uint8_t>) { return false; }

std::string recorder::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " " + baseObject::getName();
}

int recorder::getIndex(std::string& key, msg& packet) {
    key = "pass";
    return protocol::getIndex(key, packet);
}

int recorder::sendUp(msg& packet) {
    if (!instances.empty()) {
        bool failed = false;
        protocol* instance = checkAccessId(failed, false, packet.getAccessId());
        if (instance && instance != this) {
            packet.setAccessId(std::string());
            return instance->up(packet);
        }
    }
    if (direction.load() == 0) processPacket(packet);
    return threeWay ? 1 : 2;
}

int recorder::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    if (direction.load() == 1) processPacket(*packet);
    packet->setProtocol("recorder");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

// ---- parameters, queries, statistics ---------------------------------------------------------

bool recorder::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* instance = checkAccessId(failed, false, std::string());
    if (failed) return false;
    if (instance && instance != this) return instance->set(key, value);
    std::lock_guard g(lock);
    if (key == "Direction") direction = readNumber(value);
    else if (key == "QoS_Rate") qosRate = readNumber(value);
    else if (key == "Filename") filename = value;
    else if (key == "QoS_Time_Limit") qosTimeLimit = readNumber(value);
    else if (key == "QoS_Algorithm") qosAlgorithm = readNumber(value);
    else if (key == "Width") width = readNumber(value);
    else if (key == "Height") height = readNumber(value);
    else if (key == "Record_Audio") recordAudio = readNumber(value) != 0;
    else if (key == "Record_Video") recordVideo = readNumber(value) != 0;
    else if (key == "Overwrite_Rate") overwriteRate = readNumber(value) != 0;
    else if (key == "QoS_Reference") qosReference = value;
    else if (key == "QoS_Player") qosPlayer = value;
    else return protocol::set(key, value);
    return true;
}

std::string recorder::get() {
    bool failed = false;
    protocol* instance = checkAccessId(failed, true, std::string());
    if (failed) return std::string();
    if (instance && instance != this) return instance->get();
    std::string listing = protocol::get();
    if (listing.empty()) return listing;
    const std::string id = getId();
    std::lock_guard g(lock);
    auto line = [&](const char* access, const char* name, const std::string& value) {
        listing += std::string(access) + " " + id + " " + name + " \"" + value + "\"\n";
    };
    auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    listing += "\n";
    line("set", "Filename", filename);
    line("set", "Overwrite_Rate", flag(overwriteRate));
    line("read", "Destination", destination);
    line("set", "Direction", std::to_string(direction.load()));
    line("read", "QoS_Algorithm", std::to_string(qosAlgorithm));
    line("set", "QoS_Rate", std::to_string(qosRate));
    line("set", "QoS_Player", qosPlayer);
    line("read", "Rate", std::to_string(rate));
    line("set", "QoS_Time_Limit", std::to_string(qosTimeLimit));
    line("read", "Frame_Rate", std::to_string(frameRate));
    line("set", "Record_Audio", flag(recordAudio));
    line("set", "Record_Video", flag(recordVideo));
    line("set", "Width", std::to_string(width));
    line("set", "Height", std::to_string(height));
    line("set", "QoS_Player", qosPlayer);
    line("set", "QoS_Reference", qosReference);
    return listing;
}

bool recorder::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    if (words.empty()) return false;
    const std::string& word = words[0];
    static const std::string startWord = "Start_Recording";
    if (word.compare(0, startWord.size(), startWord) == 0) {
        if (word.size() > startWord.size() + 1) set("Filename", word.substr(startWord.size() + 1));
        if (!start()) return false;
        result = "started";
        return true;
    }
    if (word == "Stop_Recording") {
        stopRecording(true);
        result = "stopped";
        return true;
    }
    if (word == "Start_QoS") {
        startPESQ();
        result = "started";
        return true;
    }
    if (word == "Stop_QoS") {
        if (!stopPESQ(false)) return false;
        char text[64];
        std::snprintf(text, sizeof text, "%f", score.load());
        result = text;
        return true;
    }
    return false;
}

bool recorder::getStats(std::string& result, const std::string& statName) {
    if (protocol::getStats(result, statName)) {
        if (statName.empty()) result += "\nQoS_Score";
        return true;
    }
    if (statName == "QoS_Score") {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", score.load());
        result = text;
        return true;
    }
    return false;
}

bool recorder::isPacketStat(const std::string& statName) {
    return statName == "QoS_Score" || protocol::isPacketStat(statName);
}

std::string recorder::getDestination() {
    std::lock_guard g(lock);
    return destination;
}

// ---- recording -------------------------------------------------------------------------------

bool recorder::start() {
    log(3, "%s: stopping recording %s", "recorder::start", filename.c_str());
    stopRecording(false);
    std::lock_guard g(lock);
    log(3, "%s: attempting to start recording %s", "recorder::start", filename.c_str());
    if (filename.empty()) {
        log(3, "%s: failed to start recording", "recorder::start");
        return false;
    }
    videoClock = 0;
    std::string name;
    if (filename[0] == '@') {
        name = filename.substr(1);
        if (name.empty() || !isSafeRelativeName(name, 4096) || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos) {
            log(3, "%s: failed to start recording", "recorder::start");
            return false;
        }
    } else {
        std::string peer = getPeerId();
        name = (peer.empty() ? std::string() : fileSafe(peer) + "-") + getFileName(filename);
        if (getFileName(filename).empty() || getFileName(filename) == "..") {
            log(3, "%s: failed to start recording", "recorder::start");
            return false;
        }
    }
    const std::string folder = privateTempFolder();
    if (folder.empty()) {
        log(3, "%s: failed to start recording", "recorder::start");
        return false;
    }
    std::string path = folder + "/" + name;
    log(7, "%s: attempting to create %s", "recorder::start", path.c_str());
    destination = path;
    if (filename.find(".wav") != std::string::npos) outputKind = recorderEngine::KIND_WAV;
    else if (filename.find(".mpeg") != std::string::npos) outputKind = recorderEngine::KIND_MPEG, rate = 44100;
    else if (filename.find(".avi") != std::string::npos) {
        outputKind = recorderEngine::KIND_AVI, rate = 44100;
        setFileExtension(destination, "mpeg");
    } else if (filename.find(".mov") != std::string::npos) {
        outputKind = recorderEngine::KIND_MOV, rate = 44100;
        setFileExtension(destination, "mpeg");
    } else if (filename.find(".3gp") != std::string::npos) outputKind = recorderEngine::KIND_3GP, rate = 44100;
    else outputKind = recorderEngine::KIND_BY_NAME;
    pendingSamples.clear();
    if (!engine->OpenOutput(destination, outputKind, recordVideo, rate)) {
        log(3, "%s: failed to create filename %s", "recorder::start", destination.c_str());
        return false;
    }
    log(7, "%s: filename %s created", "recorder::start", destination.c_str());
    recording = true;
    return true;
}

bool recorder::stopRecording(bool finish) {
    std::lock_guard g(lock);
    if (recording) {
        engine->CloseOutput();
        std::string remuxed;
        if (finish && engine->RemuxToContainer(destination, outputKind, remuxed))
            destination = getFileName(remuxed);
    }
    recording = false;
    return true;
}

void recorder::processPacket(msg& packet) {
    const uint8_t* data = packet.getData(-1);
    const int length = std::max(packet.getLength(-1), 0);
    bool timeUp = false;
    {
        std::lock_guard g(scoring);
        if (capture) {
            log(7, "%s: storing pcap %d", "recorder::processPacket", length);
            if (length > 0) std::fwrite(data, 1, size_t(length), capture);
            if (captureStart != 0 && currentTimeSeconds() > captureStart + qosTimeLimit) {
                captureStart = 0;
                timeUp = true;
            }
        }
    }
    if (timeUp) stopPESQ(true);
    if (!recording) return;
    std::lock_guard g(lock);
    if (!recording) return;
    const int w = packet.getPictureWidth(), h = packet.getPictureHeight();
    if (recordVideo && w > 0 && h > 0) {
        const size_t bytes = size_t(w) * size_t(h) * 3;
        if (size_t(length) >= bytes) {
            // The scaling buffer takes the size of what is scaled into it, which the packet's
            // own picture bounds; "Width" and "Height" alone never size it.
            const int64_t outW = width, outH = height;
            if (outW == 2 * int64_t(w) && outH == 2 * int64_t(h)) {
                scaled.resize(size_t(outW) * size_t(outH) * 3);
                rgb24Upscale2x(data, scaled.data(), w, h);
                engine->EncodeVideoFrame(scaled.data(), width, height, videoClock);
            } else if (2 * outW == w && 2 * outH == h) {
                scaled.resize(size_t(outW) * size_t(outH) * 3);
                rgb24Downscale2x(data, scaled.data(), w, h);
                engine->EncodeVideoFrame(scaled.data(), width, height, videoClock);
            } else if (!engine->EncodeVideoFrame(data, w, h, videoClock)) {
                log(3, "%s: picture %dx%d not written", "recorder::processPacket", w, h);
            }
            videoClock += 1000.0 / frameRate;
        }
    } else if (recordAudio && length > 0) {
        audioQueue.writeBytes(data, uint32_t(length));
    }
    writeAudio();
}

// Caller holds lock.
void recorder::writeAudio() {
    if (rate == 8000) {
        int16_t frame[WAV_FRAME_BYTES / 2];
        if (audioQueue.readBytes(frame, WAV_FRAME_BYTES)) engine->WriteAudioFrame(frame, WAV_FRAME_BYTES / 2);
        return;
    }
    int16_t block[PACKET_BYTES / 2];
    if (!audioQueue.readBytes(block, PACKET_BYTES)) return;
    // 8000 Hz to 44100 Hz by repetition: the first and every odd sample 6 times, the others 5.
    for (int i = 0; i < int(PACKET_BYTES / 2); ++i)
        pendingSamples.insert(pendingSamples.end(), (i == 0 || i % 2 == 1) ? 6 : 5, block[i]);
    const size_t frame = engine->samplesPerFrame() > 0 ? size_t(engine->samplesPerFrame()) : pendingSamples.size();
    size_t used = 0;
    while (pendingSamples.size() - used >= frame && frame > 0) {
        engine->WriteAudioFrame(pendingSamples.data() + used, int(frame));
        used += frame;
    }
    pendingSamples.erase(pendingSamples.begin(), pendingSamples.begin() + long(used));
}

// ---- scoring ---------------------------------------------------------------------------------

std::string recorder::tempFile(const char* prefix, const std::string& peerText) {
    const std::string folder = privateTempFolder();
    if (folder.empty()) return std::string();
    char name[128];
    std::snprintf(name, sizeof name, "%s%d-%d-", prefix, int(uint32_t(currentTimeSeconds())),
                  int(currentTickMs()));
    return folder + "/" + name + fileSafe(peerText) + ".raw";
}

bool recorder::startPESQ() {
    std::lock_guard g(scoring);
    if (capture) std::fclose(capture);
    capture = nullptr;
    std::string peer = getPeerId();
    // Two starts in the same millisecond must not meet one file.
    for (int attempt = 0; attempt < 100 && !capture; ++attempt) {
        capturePath = tempFile("filein", (peer.empty() ? "none" : peer) + (attempt ? "." + std::to_string(attempt) : ""));
        if (capturePath.empty()) break;
        capture = createNew(capturePath);
    }
    captureStart = currentTimeSeconds();
    log(7, "%s: started recording PESQ %s (%d/%p)", "recorder::startPESQ", capturePath.c_str(),
        getInstanceId(), static_cast<void*>(this));
    return true;
}

bool recorder::stopPESQ(bool ownThread) {
    if (!ownThread) return stopPESQNow();
    std::lock_guard g(limitLock);
    if (limitThread.joinable()) limitThread.join();
    limitThread = std::thread([this] { stopPESQNow(); });
    return true;
}

bool recorder::stopPESQNow() {
    double result = 0;
    std::string copyPath, degradedPath;
    {
        std::lock_guard g(scoring);
        log(7, "%s: stopped recording PESQ %s (%d/%p)", "recorder::stopPESQ", capturePath.c_str(),
            getInstanceId(), static_cast<void*>(this));
        if (!capture) return true;
        std::fclose(capture);
        capture = nullptr;
        degradedPath = capturePath;

        std::string reference, error;
        int scoreRate;
        {
            std::lock_guard l(lock);
            if (!qosReference.empty())
                resolveSafePath(qosReference, reference, error, privateTempFolder());
            scoreRate = qosRate;
        }
        std::FILE* ref = reference.empty() ? nullptr : std::fopen(reference.c_str(), "rb");
        if (!ref) {
            log(3, "%s: no reference %s", "recorder::stopPESQ", error.c_str());
            return false;
        }
        std::FILE* degraded = std::fopen(degradedPath.c_str(), "rb");
        if (degraded) {
            std::string peer = getPeerId();
            for (int attempt = 0; attempt < 100; ++attempt) {
                copyPath = tempFile("fileout", peer + (attempt ? "." + std::to_string(attempt) : ""));
                std::FILE* copy = copyPath.empty() ? nullptr : createNew(copyPath);
                if (!copy) continue;
                // The copy is as long as the shorter of the reference and the capture.
                char a[4096], b[4096];
                for (;;) {
                    size_t n = std::fread(a, 1, sizeof a, ref);
                    size_t m = std::fread(b, 1, n, degraded);
                    if (m > 0) std::fwrite(a, 1, m, copy);
                    if (m < sizeof a) break;
                }
                std::fclose(copy);
                break;
            }
            std::fclose(degraded);
        }
        std::fclose(ref);
        log(7, "%s: calculating PESQ %s vs %s", "recorder::stopPESQ", copyPath.c_str(), degradedPath.c_str());
        double measured = pesqScore(copyPath, degradedPath, scoreRate);
        if (measured == pesqMeasure::FAILED)
            log(3, "%s: the measurement cannot run at %d Hz on %s", "recorder::stopPESQ", scoreRate,
                degradedPath.c_str());
        result = std::clamp(measured, -0.5, 4.5);
        score = result;
    }
    reportStats("QoS_Score", std::string());
    event("%s %1.2f\n", "QoS", result);
    log(7, "%s: done calculating PESQ %s vs %s => %f", "recorder::stopPESQ", copyPath.c_str(),
        degradedPath.c_str(), result);
    return true;
}

} // namespace vq
