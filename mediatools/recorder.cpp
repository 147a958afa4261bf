#include "mediatools/recorder.h"

#include "core/msg.h"
#include "core/util/audioResample.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "core/util/safePath.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/libraryLoader.h"
#include "framework/util/pictures.h"
#include "mediatools/pesqMeasure.h"
#include "mediatools/pesqScore.h"
#include "mediatools/player.h"
#include "media/mediaConversions.h"
#include "sip/layer/sip.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vq {

namespace {

constexpr uint32_t WAV_FRAME_BYTES = 1764;   // 882 samples
constexpr uint32_t PACKET_BYTES = 320;       // 20 ms at 8000 Hz

int readNumber(const std::string& text) { return std::atoi(text.c_str()); }

// Names of files that hold sound only (the containers' own extensions).
bool soundOnlyName(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const char* sound : {"mp2", "mp3", "flac", "wma", "m4a", "opus", "oga", "au", "caf", "aac", "amr", "ac3",
                              "wv", "aiff", "aif", "spx"})
        if (extension == sound) return true;
    return false;
}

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

// The channel count in a WAV file's format chunk; 0 when none is found.
int wavChannels(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    uint8_t head[12];
    int channels = 0;
    if (std::fread(head, 1, 12, f) == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WAVE", 4) == 0) {
        uint8_t chunk[8];
        // Chunks until "fmt ", within the first megabyte.
        for (long at = 12; at < (1L << 20) && std::fread(chunk, 1, 8, f) == 8;) {
            const uint32_t size = uint32_t(chunk[4] | chunk[5] << 8 | chunk[6] << 16 | uint32_t(chunk[7]) << 24);
            if (std::memcmp(chunk, "fmt ", 4) == 0) {
                uint8_t format[4];
                if (size >= 4 && std::fread(format, 1, 4, f) == 4) channels = format[2] | format[3] << 8;
                break;
            }
            at += 8 + long(size) + long(size & 1);
            if (std::fseek(f, at, SEEK_SET) != 0) break;
        }
    }
    std::fclose(f);
    return channels;
}

// Keeps the first of every `channels` samples of a raw file (in place, by a new file renamed
// over it).
bool keepFirstChannel(const std::string& path, int channels) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return false;
    const std::string temp = path + ".mono";
    std::FILE* out = createNew(temp);
    if (!out) {
        std::fclose(in);
        return false;
    }
    std::vector<int16_t> frame(static_cast<size_t>(channels));
    bool ok = true;
    while (ok && std::fread(frame.data(), 2, frame.size(), in) == frame.size())
        ok = std::fwrite(frame.data(), 2, 1, out) == 1;
    ok = !std::ferror(in) && ok;
    std::fclose(in);
    ok = std::fclose(out) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

} // namespace

recorder::recorder() : recorder("recorder") {}

recorder::recorder(const std::string& typeKey) : protocol(typeKey) {
    threeWaySupported = true;
    multiInstance = true;
    engine = std::make_shared<recorderEngine>(this, width, height, frameRate);
    audioQueue.init();
    // Loaded once for the process and kept, as the player does.
    static const moduleHandle kept = loadLibrary(RESAMPLE_LIBRARY, 0, true);
    resampleLibrary = kept;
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
    if (capture) {
        std::fclose(capture);
        ::unlink(capturePath.c_str());
    }
    capture = nullptr;
    // A capture that is never scored leaves no dump growing in the player.
    if (referenceInstance && !referenceLife.expired()) referenceInstance->closeDump();
}

void recorder::setEngine(std::shared_ptr<recorderEngine> replacement) {
    std::lock_guard g(lock);
    engine = std::move(replacement);
    engineHandedIn = true;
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
    twin.qosPlayerLife = qosPlayerLife;
}

player* recorder::liveQosPlayer() {
    std::lock_guard g(lock);
    return qosPlayer && !qosPlayerLife.expired() ? qosPlayer : nullptr;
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
    // A start may replace the writer (a new picture size).
    std::lock_guard g(lock);
    engine->Activate();
    return true;
}

bool recorder::close() {
    stopRecording(false);
    {
        std::lock_guard g(limitLock);
        if (limitThread.joinable()) limitThread.join();
    }
    std::lock_guard g(scoring);
    if (referenceInstance && !referenceLife.expired()) referenceInstance->closeDump();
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
    if (key == "QoS_Player") {
        // A player or text-to-speech layer by tag or instance number; its rate becomes the
        // scoring's. Read before the lock: the player's lock may be held while its packets
        // reach this layer.
        // Empty names no player: the listing's value while none is chosen.
        if (value.empty()) {
            std::lock_guard g(lock);
            qosPlayer = nullptr;
            qosPlayerLife.reset();
            return true;
        }
        // By tag or number; else by the instance name the listing gives (a saved session's value).
        auto byInstanceName = [&value]() -> protocol* {
            for (const char* type : {"player", "tts"})
                for (protocol* p : protocol::getAllOfType(type))
                    if (p->getName() == value) return p;
            return nullptr;
        };
        protocol* found = findByTag(value);
        if (!found) found = byInstanceName();
        auto* chosen = dynamic_cast<player*>(found);
        if (!chosen || (found->baseObject::getName() != "player" && found->baseObject::getName() != "tts"))
            return protocol::set(key, value);
        const int32_t playerRate = chosen->getSamplingRate();
        std::lock_guard g(lock);
        qosPlayer = chosen;
        qosPlayerLife = chosen->getLifeToken();
        qosRate = playerRate;
        return true;
    }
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
    player* qos = liveQosPlayer();
    const std::string qosName = qos ? qos->getName() : std::string();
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
    line("set", "QoS_Player", qosName);
    line("read", "Rate", std::to_string(rate));
    line("set", "QoS_Time_Limit", std::to_string(qosTimeLimit));
    line("read", "Frame_Rate", std::to_string(frameRate));
    line("set", "Record_Audio", flag(recordAudio));
    line("set", "Record_Video", flag(recordVideo));
    line("set", "Width", std::to_string(width));
    line("set", "Height", std::to_string(height));
    line("set", "QoS_Player", qosName);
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
        if (!start()) {
            // A file that cannot be written says why; a start without a usable name just fails.
            std::lock_guard g(lock);
            if (refusal.empty()) return false;
            // The name came from the wire: no control characters reach the reply.
            std::string reason = refusal;
            for (char& c : reason)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
            result = "error: " + reason;
            return false;
        }
        result = "started";
        return true;
    }
    if (word == "Stop_Recording") {
        if (!stopRecording(true)) {
            std::lock_guard g(lock);
            result = "error: " + stopFailure;
            for (char& c : result)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
            return false;
        }
        result = "stopped";
        return true;
    }
    if (word == "Start_QoS") {
        startPESQ();
        result = "started";
        return true;
    }
    if (word == "Stop_QoS") {
        if (!stopPESQ(false)) {
            std::lock_guard g(scoring);
            if (qosFailure.empty()) return false;
            result = "error: " + qosFailure;
            qosFailure.clear();
            return false;
        }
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
    refusal.clear();
    log(3, "%s: attempting to start recording %s", "recorder::start", filename.c_str());
    if (filename.empty()) {
        log(3, "%s: failed to start recording", "recorder::start");
        return false;
    }
    videoClock = 0;
    picturesStamped = false;
    picturesCounted = 0;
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
    finalPath.clear();
    // The kinds whose writer takes no 8000 Hz audio (MPEG audio, the MPEG family's containers,
    // Vorbis), or whose codec frames would add a tenth of a second at 8000 Hz (MP3, AAC without
    // a container), record at 44100 Hz. Rate moves only once the file is open: a refused start
    // changes no setting.
    bool remuxed = false;
    int32_t newRate = rate;
    int32_t kind = recorderEngine::KIND_BY_NAME;
    if (filename.find(".wav") != std::string::npos) kind = recorderEngine::KIND_WAV;
    else if (filename.find(".mpeg") != std::string::npos) kind = recorderEngine::KIND_MPEG, newRate = 44100;
    else if (filename.find(".avi") != std::string::npos) kind = recorderEngine::KIND_AVI, newRate = 44100, remuxed = true;
    else if (filename.find(".mov") != std::string::npos) kind = recorderEngine::KIND_MOV, newRate = 44100, remuxed = true;
    else if (filename.find(".3gp") != std::string::npos) kind = recorderEngine::KIND_3GP, newRate = 44100;
    else if (filename.find(".raw") != std::string::npos) kind = recorderEngine::KIND_RAW;
    else if (filename.find(".mp2") != std::string::npos) kind = recorderEngine::KIND_MP2, newRate = 44100;
    else if (filename.find(".mp3") != std::string::npos) kind = recorderEngine::KIND_MP3, newRate = 44100;
    else if (filename.find(".mp4") != std::string::npos) kind = recorderEngine::KIND_MP4;
    else if (filename.find(".ogg") != std::string::npos) kind = recorderEngine::KIND_OGG, newRate = 44100;
    else if (filename.find(".aac") != std::string::npos) kind = recorderEngine::KIND_BY_NAME, newRate = 44100;
    outputKind = kind;
    if (remuxed) {
        // Written as MPEG under a name of its own beside the file it becomes, so that no other
        // recording of the same stem is overwritten or deleted.
        finalPath = path;
        std::FILE* reserved = nullptr;
        for (int attempt = 0; attempt < 100 && !reserved; ++attempt) {
            destination = folder + "/." + name + "-" + std::to_string(::getpid()) + "-" +
                          std::to_string(getInstanceId()) + "-" + std::to_string(attempt) + ".mpeg";
            reserved = createNew(destination);
        }
        if (!reserved) {
            refusal = getFileName(filename) + " not recorded: no room for its intermediate file";
            log(3, "%s: failed to create filename %s", "recorder::start", path.c_str());
            destination = path;
            finalPath.clear();
            return false;
        }
        std::fclose(reserved);
    }
    // Kinds whose files hold sound only record the audio, whatever Record_Video says.
    const bool audioOnly = kind == recorderEngine::KIND_WAV || kind == recorderEngine::KIND_RAW ||
                           kind == recorderEngine::KIND_MP2 || kind == recorderEngine::KIND_MP3 ||
                           soundOnlyName(getFileName(filename));
    const bool withVideo = recordVideo && !audioOnly;
    if (withVideo && (width < 16 || height < 16 || width > 1920 || height > 1080 || width % 2 || height % 2)) {
        refusal = getFileName(filename) + " not recorded: picture size " + std::to_string(width) + "x" +
                  std::to_string(height) + " cannot be encoded (even sizes from 16x16 to 1920x1080)";
        log(3, "%s: failed to create filename %s", "recorder::start", path.c_str());
        if (remuxed) ::unlink(destination.c_str());
        destination = path;
        finalPath.clear();
        return false;
    }
    // The video encoder is opened for the engine's size: a new size takes a new engine (a
    // writer handed in from outside is kept).
    if (!engineHandedIn && withVideo && (engine->outputWidth() != width || engine->outputHeight() != height)) {
        auto fresh = std::make_shared<recorderEngine>(this, width, height, frameRate);
        engine->forgetOwner();
        engine = std::move(fresh);
    }
    videoWidth = withVideo ? width : 0;
    videoHeight = withVideo ? height : 0;
    pendingSamples.clear();
    audioQueue.clear();
    bool opened = engine->OpenOutput(destination, kind, withVideo, newRate);
    int32_t written = newRate;
    if (!opened && newRate != 8000 && kind == recorderEngine::KIND_BY_NAME) {
        // An encoder that takes no 44100 Hz (Opus) records the call at its own 8000 Hz.
        opened = engine->OpenOutput(destination, kind, withVideo, 8000);
        written = 8000;
    }
    if (!opened) {
        std::string why = engine->lastLogLine();
        refusal = getFileName(filename) + " not recorded: " + (why.empty() ? "the file cannot be written" : why);
        log(3, "%s: failed to create filename %s", "recorder::start", destination.c_str());
        if (remuxed) ::unlink(destination.c_str());
        destination = path;
        finalPath.clear();
        return false;
    }
    rate = newRate;
    recordingRate = written;
    // The pictures' clock runs from the moment the file is open.
    videoStartMs = int64_t(tickCount64());
    recordedName = name;
    log(7, "%s: filename %s created", "recorder::start", destination.c_str());
    recording = true;
    return true;
}

bool recorder::stopRecording(bool finish) {
    std::string failure;
    {
        std::lock_guard g(lock);
        if (recording) {
            if (finish) flushAudio();
            engine->CloseOutput();
            // A file the disk did not take whole is an error, and what was written stays playable
            // under a name that is said.
            std::string cause = engine->outputFailure();
            std::string remuxed;
            if (!finalPath.empty()) {
                errno = 0;
                if (finish && cause.empty() && engine->RemuxToContainer(destination, outputKind, remuxed) &&
                    ::rename(remuxed.c_str(), finalPath.c_str()) == 0) {
                    destination = getFileName(finalPath);
                } else {
                    const int why = errno;
                    if (!remuxed.empty()) ::unlink(remuxed.c_str());
                    if (finish && cause.empty())
                        cause = std::string("it cannot be rewritten as ") +
                                (outputKind == recorderEngine::KIND_AVI ? "AVI" : "QuickTime") +
                                (why ? std::string(": ") + std::strerror(why) : std::string());
                    // A recording not rewritten stays as the MPEG it was written as, beside the
                    // name it was meant for ("call.avi.mpeg"), replacing no other file.
                    const std::string kept = finalPath + ".mpeg";
                    if (::link(destination.c_str(), kept.c_str()) == 0) {
                        ::unlink(destination.c_str());
                        destination = finish ? getFileName(kept) : kept;
                    }
                    if (!cause.empty()) cause += "; what was written is in " + getFileName(destination);
                }
            }
            if (!cause.empty()) failure = recordedName + " not recorded whole: " + cause;
        }
        recording = false;
        stopFailure = failure;
    }
    if (failure.empty()) return true;
    log(3, "%s: %s", "recorder::stopRecording", failure.c_str());
    event("%s %s\n", "Recording_Error", failure.c_str());
    return false;
}

void recorder::processPacket(msg& packet) {
    const uint8_t* data = packet.getData(-1);
    const int length = std::max(packet.getLength(-1), 0);
    bool timeUp = false;
    {
        std::lock_guard g(scoring);
        if (capture) {
            log(7, "%s: storing pcap %d", "recorder::processPacket", length);
            if (length > 0 && std::fwrite(data, 1, size_t(length), capture) != size_t(length) && captureFailure.empty())
                captureFailure = std::strerror(errno);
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
            const double elapsed = double(int64_t(tickCount64()) - videoStartMs);
            // The output's size, checked when the recording started (0 for audio-only kinds).
            const int64_t outW = videoWidth, outH = videoHeight;
            // Ogg counts pictures at Frame_Rate: there each picture fills the slots of the frame
            // rate up to its time (repeated for a slow camera, dropped for a fast one). Elsewhere
            // each picture is stamped with its time since the recording began, so the
            // file plays at the pace the pictures came (strictly increasing: the muxer needs it).
            int copies = 1;
            const bool counted = outputKind == recorderEngine::KIND_OGG;
            const double period = 1000.0 / double(frameRate > 0 ? frameRate : 15);
            if (counted) {
                // Theora has no time stamps: the slots up to this one are all filled.
                const int64_t slot = int64_t(elapsed / period + 0.5);
                copies = int(std::clamp<int64_t>(slot - picturesCounted + 1, 0, int64_t(frameRate) * 60));
            } else {
                videoClock = picturesStamped && elapsed <= videoClock ? videoClock + 1 : elapsed;
            }
            picturesStamped = true;
            const uint8_t* out = data;
            if (outW == 0 || outH == 0 || copies == 0) {
                out = nullptr;   // nothing to write the picture into, or not due yet
            } else if (outW == 2 * int64_t(w) && outH == 2 * int64_t(h)) {
                scaled.resize(size_t(outW) * size_t(outH) * 3);
                rgb24Upscale2x(data, scaled.data(), w, h);
                out = scaled.data();
            } else if (2 * outW == w && 2 * outH == h) {
                scaled.resize(size_t(outW) * size_t(outH) * 3);
                rgb24Downscale2x(data, scaled.data(), w, h);
                out = scaled.data();
            } else if (outW != w || outH != h) {
                // Any other size is scaled to the output's (nearest pixel).
                scaled.resize(size_t(outW) * size_t(outH) * 3);
                for (int64_t y = 0; y < outH; ++y) {
                    const uint8_t* row = data + size_t(y * h / outH) * size_t(w) * 3;
                    uint8_t* line = scaled.data() + size_t(y) * size_t(outW) * 3;
                    for (int64_t x = 0; x < outW; ++x) std::memcpy(line + x * 3, row + size_t(x * w / outW) * 3, 3);
                }
                out = scaled.data();
            }
            for (int copy = 0; out && copy < copies; ++copy) {
                if (counted) videoClock = double(picturesCounted++) * period;
                if (!engine->EncodeVideoFrame(out, int(outW), int(outH), videoClock) && out == data)
                    log(3, "%s: picture %dx%d not written", "recorder::processPacket", w, h);
            }
        }
    } else if (recordAudio && length > 0) {
        audioQueue.writeBytes(data, uint32_t(length));
    }
    writeAudio();
}

// Caller holds lock.
void recorder::writeAudio() {
    const int frame = engine->samplesPerFrame();  // 0: the writer takes any count
    if (recordingRate == 8000) {
        if (frame <= 0) {
            int16_t block[WAV_FRAME_BYTES / 2];
            if (audioQueue.readBytes(block, WAV_FRAME_BYTES)) engine->WriteAudioFrame(block, WAV_FRAME_BYTES / 2);
            return;
        }
        // The output codec's own frame.
        frameBlock.resize(size_t(frame));
        while (audioQueue.readBytes(frameBlock.data(), uint32_t(frame) * 2)) engine->WriteAudioFrame(frameBlock.data(), frame);
        return;
    }
    // Every whole 20 ms block queued: packets longer than 20 ms must not pile up in the queue.
    int16_t block[PACKET_BYTES / 2];
    bool stretched = false;
    while (audioQueue.readBytes(block, PACKET_BYTES)) {
        stretch(block, PACKET_BYTES / 2);
        stretched = true;
    }
    if (stretched) writePending(false);
}

// 8000 Hz to 44100 Hz by repetition: the first and every odd sample 6 times, the others 5.
void recorder::stretch(const int16_t* block, size_t count) {
    for (size_t i = 0; i < count; ++i)
        pendingSamples.insert(pendingSamples.end(), (i == 0 || i % 2 == 1) ? 6 : 5, block[i]);
}

// Hands the stretched samples over in whole frames; at the end the rest as the output takes it.
void recorder::writePending(bool last) {
    const int perFrame = engine->samplesPerFrame();
    const size_t frame = perFrame > 0 ? size_t(perFrame) : pendingSamples.size();
    size_t used = 0;
    while (frame > 0 && pendingSamples.size() - used >= frame) {
        engine->WriteAudioFrame(pendingSamples.data() + used, int(frame));
        used += frame;
    }
    // At the end the rest as it is (padded with silence only where the output needs whole frames).
    if (last && used < pendingSamples.size()) {
        engine->WriteLastAudioFrame(pendingSamples.data() + used, int(pendingSamples.size() - used));
        used = pendingSamples.size();
    }
    pendingSamples.erase(pendingSamples.begin(), pendingSamples.begin() + long(used));
}

// Caller holds lock. Writes what the queue still holds when a recording is finished, so that the
// file holds the whole call.
void recorder::flushAudio() {
    std::vector<int16_t> rest;
    const uint32_t queued = audioQueue.getCount();
    // A read leaves one byte in the queue: a filler byte behind the audio lets every queued
    // sample out, the last one of the call included.
    const uint8_t filler = 0;
    const bool padded = queued > 0 && audioQueue.writeBytes(&filler, 1);
    const uint32_t take = padded ? queued & ~1u : queued > 2 ? (queued - 1) & ~1u : 0;
    if (take > 0) {
        rest.resize(take / 2);
        if (!audioQueue.readBytes(rest.data(), take)) rest.clear();
    }
    audioQueue.clear();
    const int frame = engine->samplesPerFrame();
    if (recordingRate == 8000) {
        if (rest.empty()) return;
        // Whole frames, then the call's last samples as they are.
        const size_t step = frame > 0 ? size_t(frame) : rest.size();
        size_t at = 0;
        for (; at + step <= rest.size(); at += step) engine->WriteAudioFrame(rest.data() + at, int(step));
        if (at < rest.size()) engine->WriteLastAudioFrame(rest.data() + at, int(rest.size() - at));
        return;
    }
    if (!rest.empty()) stretch(rest.data(), rest.size());
    writePending(true);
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

std::FILE* recorder::createTemp(const char* prefix, const std::string& peerText, std::string& path) {
    // Two files of one form in the same millisecond must not meet.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = tempFile(prefix, peerText + (attempt ? "." + std::to_string(attempt) : ""));
        if (path.empty()) return nullptr;
        if (std::FILE* f = createNew(path)) return f;
    }
    return nullptr;
}

bool recorder::startPESQ() {
    // The reference instance: the QoS player's instance serving the far leg of this layer's
    // call, else the QoS player itself. Chosen before the scoring lock (the call's dialogs are
    // read under their endpoints' locks).
    player* instance = liveQosPlayer();
    if (instance) {
        const std::string peer = getPeerId();
        const std::string farLeg = peer.empty() ? std::string() : peerSessionText(peer);
        if (!farLeg.empty())
            if (auto* match = dynamic_cast<player*>(instance->findInstanceByPeer(farLeg, true))) instance = match;
    }
    std::lock_guard g(scoring);
    if (capture) {
        // A capture dropped unscored leaves no file behind.
        std::fclose(capture);
        ::unlink(capturePath.c_str());
    }
    capture = nullptr;
    captureFailure.clear();
    const std::string peer = getPeerId();
    capture = createTemp("filein", peer.empty() ? "none" : peer, capturePath);
    if (!capture) {
        captureFailure = std::strerror(errno);
        capturePath.clear();
    }
    captureStart = currentTimeSeconds();
    log(7, "%s: started recording PESQ %s (%d/%p)", "recorder::startPESQ", capturePath.c_str(),
        getInstanceId(), static_cast<void*>(this));
    // A dump still open belongs to a capture dropped unscored: the reference starts anew with
    // this capture.
    if (referenceInstance && !referenceLife.expired()) referenceInstance->closeDump();
    referenceInstance = instance;
    referenceLife = instance ? instance->getLifeToken() : std::weak_ptr<const void>();
    if (instance) instance->openDump();
    return true;
}

bool recorder::stopPESQ(bool ownThread) {
    if (!ownThread) return stopPESQNow();
    std::lock_guard g(limitLock);
    if (limitThread.joinable()) limitThread.join();
    limitThread = std::thread([this] { stopPESQNow(); });
    return true;
}

bool recorder::resampleFile(int inputRate, int outputRate, const std::string& inputPath, std::string& resultPath) {
    if (inputPath.empty() || inputRate <= 0 || outputRate <= 0) return false;
    std::FILE* in = std::fopen(inputPath.c_str(), "rb");
    if (!in) return false;
    void* resampler = dll_audio_resample_init(1, 1, outputRate, inputRate, resampleLibrary);
    if (!resampler) {
        std::fclose(in);
        return false;
    }
    std::string path;
    std::FILE* out = createTemp("fileout", getPeerId(), path);
    bool ok = out != nullptr;
    if (ok) resultPath = path;
    std::vector<int16_t> produced;
    while (ok) {
        int16_t block[160];
        std::memset(block, 0, sizeof block);
        const size_t n = std::fread(block, 2, 160, in);
        if (n == 0) break;
        const int count = dll_audio_resample_stream(resampler, produced, block, 160, resampleLibrary);
        ok = std::fwrite(produced.data(), 2, size_t(count), out) == size_t(count);
        if (n < 160) break;
    }
    // What the filter still holds.
    const int tail = ok ? dll_audio_resample(resampler, produced, nullptr, 0, resampleLibrary) : 0;
    if (tail > 0) ok = std::fwrite(produced.data(), 2, size_t(tail), out) == size_t(tail);
    ok = ok && !std::ferror(in);
    dll_audio_resample_close(resampler, resampleLibrary);
    std::fclose(in);
    if (out && std::fclose(out) != 0) ok = false;
    if (!ok) log(3, "%s: cannot resample %s from %d to %d Hz", "recorder::resampleFile", inputPath.c_str(),
                 inputRate, outputRate);
    return ok;
}

bool recorder::stopPESQNow() {
    // What the scoring reads of this layer's settings and of the QoS player, taken before the
    // scoring lock.
    player* qos = liveQosPlayer();
    const int32_t playerRate = qos ? qos->getSamplingRate() : 0;
    std::string referenceName;
    int32_t wantedRate;
    bool overwrite;
    {
        std::lock_guard l(lock);
        referenceName = qosReference;
        wantedRate = qosRate;
        overwrite = overwriteRate;
    }
    double result = 0;
    std::string copyPath, degradedPath, failure;
    // The working files of this scoring, removed once it is done.
    std::vector<std::string> working;
    auto removeWorking = [&working] {
        for (const std::string& path : working)
            if (!path.empty()) ::unlink(path.c_str());
    };
    {
        std::lock_guard g(scoring);
        log(7, "%s: stopped recording PESQ %s (%d/%p)", "recorder::stopPESQ", capturePath.c_str(),
            getInstanceId(), static_cast<void*>(this));
        if (!capture && captureFailure.empty()) return true;
        if (capture && std::fclose(capture) != 0 && captureFailure.empty()) captureFailure = std::strerror(errno);
        capture = nullptr;
        degradedPath = capturePath;
        working.push_back(degradedPath);
        const std::string peer = getPeerId();

        std::string reference, error;
        if (!referenceName.empty()) resolveSafePath(referenceName, reference, error, privateTempFolder());
        player* instance = referenceInstance && !referenceLife.expired() ? referenceInstance : nullptr;
        if (instance) {
            // What the player actually sent, brought to the scoring's rate when asked to.
            instance->closeDump();
            reference = instance->dumpPath();
            std::string resampled;
            if (overwrite && qos && playerRate != wantedRate &&
                resampleFile(playerRate, wantedRate, reference, resampled)) {
                reference = resampled;
                working.push_back(resampled);
            }
        } else if (qos) {
            qos->closeDump();
            reference = qos->dumpPath();
        }

        std::FILE* degraded = captureFailure.empty() ? std::fopen(degradedPath.c_str(), "rb") : nullptr;
        if (degraded) {
            if (reference.find(".wav") != std::string::npos) {
                // A WAV reference is scored by its samples, at the scoring's rate.
                std::string decoded;
                std::FILE* reserved = createTemp("filecvt", peer, decoded);
                int decodedRate = 0;
                if (reserved) {
                    std::fclose(reserved);
                    working.push_back(decoded);
                } else {
                    failure = std::string("its decoded reference cannot be written: ") + std::strerror(errno);
                }
                // A file of several channels is scored by its first.
                const int channels = std::max(1, wavChannels(reference));
                if (reserved && decodeMediaToRaw(reference, decoded, decodedRate) &&
                    (channels == 1 || keepFirstChannel(decoded, channels))) {
                    decodedRate /= channels;
                    reference = decoded;
                    std::string resampled;
                    if (decodedRate != wantedRate && resampleFile(decodedRate, wantedRate, decoded, resampled)) {
                        reference = resampled;
                        working.push_back(resampled);
                    }
                } else {
                    log(3, "%s: cannot decode %s", "recorder::stopPESQ", reference.c_str());
                }
            }
            std::FILE* ref = reference.empty() || !failure.empty() ? nullptr : std::fopen(reference.c_str(), "rb");
            if (!ref && failure.empty()) {
                std::fclose(degraded);
                log(3, "%s: no reference %s", "recorder::stopPESQ", error.c_str());
                removeWorking();
                qosFailure.clear();
                return false;
            }
            std::FILE* copy = ref ? createTemp("fileout", peer, copyPath) : nullptr;
            if (ref && !copy) failure = std::string("its reference copy cannot be written: ") + std::strerror(errno);
            if (copy) {
                working.push_back(copyPath);
                // The copy is as long as the shorter of the reference and the capture.
                char a[4096], b[4096];
                for (;;) {
                    size_t n = std::fread(a, 1, sizeof a, ref);
                    size_t m = std::fread(b, 1, n, degraded);
                    if (m > 0 && std::fwrite(a, 1, m, copy) != m && failure.empty())
                        failure = std::string("its reference copy cannot be written: ") + std::strerror(errno);
                    if (m < sizeof a) break;
                }
                if (std::fclose(copy) != 0 && failure.empty())
                    failure = std::string("its reference copy cannot be written: ") + std::strerror(errno);
            }
            if (ref) std::fclose(ref);
            std::fclose(degraded);
        } else if (!captureFailure.empty()) {
            failure = "its capture cannot be written: " + captureFailure;
        }
        captureFailure.clear();
        if (!failure.empty()) {
            // Nothing is scored from files the disk did not take whole.
            log(3, "%s: not scored: %s", "recorder::stopPESQ", failure.c_str());
            removeWorking();
            qosFailure = "QoS not scored: " + failure;
            referenceInstance = nullptr;
            referenceLife.reset();
            return false;
        }
        log(7, "%s: calculating PESQ %s vs %s", "recorder::stopPESQ", copyPath.c_str(), degradedPath.c_str());
        // A player's dump is at its own rate unless it was brought to the scoring's.
        const int scoreRate = qos && !overwrite ? playerRate : wantedRate;
        double measured = pesqScore(copyPath, degradedPath, scoreRate);
        if (measured == pesqMeasure::FAILED)
            log(3, "%s: the measurement cannot run at %d Hz on %s", "recorder::stopPESQ", scoreRate,
                degradedPath.c_str());
        removeWorking();
        result = std::clamp(measured, -0.5, 4.5);
        score = result;
        referenceInstance = nullptr;
        referenceLife.reset();
    }
    reportStats("QoS_Score", std::string());
    event("%s %1.2f\n", "QoS", result);
    log(7, "%s: done calculating PESQ %s vs %s => %f", "recorder::stopPESQ", copyPath.c_str(),
        degradedPath.c_str(), result);
    return true;
}

} // namespace vq
