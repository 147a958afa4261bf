#include "mediatools/playback.h"

#include "core/eventTimer.h"
#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "emulation/parameterText.h"
#include "media/DTMFEngine.h"

#include <chrono>
#include <cstring>

namespace vq {

namespace {

// Seconds without a streamed block after which a packet from below returns the layer to packet
// mode.
constexpr int64_t streamIdleSeconds = 3;

// The cards' block, and so the layer's recorded packet: 20 ms.
constexpr int blockMs = 20;

int rateOf(int value) {
    switch (value) {
    case 0: return 8000;
    case 1: return 16000;
    case 2: return 32000;
    case 3: return 48000;
    default: return value;
    }
}

bool playsUpward(int direction) {
    return direction == 0 || direction == 2;
}

bool playsDownward(int direction) {
    return direction == 1 || direction == 2;
}

} // namespace

// ---- localAudio ---------------------------------------------------------------------------------

localAudio::localAudio(playback* owner) : AudioControl(blockMs, 2), owner(owner) {}

localAudio::~localAudio() {
    Stop();
    CloseDevices();
}

void localAudio::WriteLogLine(const std::string& line) {
    if (owner) owner->log(7, "%s", line.c_str());
}

void localAudio::OnRecord(const int16_t* samples, int count) {
    if (owner) owner->onRecord(samples, count);
    AudioControl::OnRecord(samples, count);
}

// ---- playback -----------------------------------------------------------------------------------

playback::playback() : protocol("audio") {
    threeWaySupported = true;
}

playback::~playback() {
    close();
}

bool playback::query(const std::vector<std::string>& words, std::string& result) {
    return protocol::query(words, result);
}

bool playback::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool playback::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

int playback::getIndex(std::string& key, msg& packet) {
    key = "pass";
    return protocol::getIndex(key, packet);
}

std::string playback::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " audio " + std::to_string(outputDevice.load()) + " " +
           std::to_string(inputDevice.load()) + " " + std::to_string(samplingRate.load());
}

void playback::setDevices(int outputIndex, int inputIndex, int rate) {
    outputDevice.store(outputIndex);
    inputDevice.store(inputIndex);
    samplingRate.store(rateOf(rate));
}

bool playback::set(const std::string& key, const std::string& value) {
    const int number = toInt(value.c_str());
    if (key == "Play") {
        playFlag.store(number != 0);
    } else if (key == "Play_Volume") {
        playVolume.store(number);
        setVolume(uint16_t(number));
    } else if (key == "Record") {
        recordFlag.store(number != 0);
    } else if (key == "Sampling_Rate") {
        samplingRate.store(rateOf(number));
    } else if (key == "Raw_Audio_Filename") {
        // Listed only; a saved session writes it back as one line.
        if (value.find_first_of("\r\n") != std::string::npos) return false;
        std::lock_guard g(stateLock);
        rawAudioFilename = value;
    } else if (key == "Start_Raw_Audio_Recording") {
        rawRecording.store(number != 0);
    } else if (key == "Playback_Direction") {
        direction.store(number);
    } else if (key == "Session") {
        // The packet paths read the session under stateLock.
        std::lock_guard g(stateLock);
        return protocol::set(key, value);
    } else {
        return protocol::set(key, value);
    }
    return true;
}

std::string playback::get() {
    std::string text;
    std::string rawName, rawTemp;
    {
        std::lock_guard g(stateLock);
        text = protocol::get();
        rawName = rawAudioFilename;
        rawTemp = rawAudioTempFilename;
    }
    if (text.empty()) return text;
    const std::string prefix = "set " + getId() + " ";
    auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    text += "\n";
    text += prefix + "Play " + flag(playFlag.load()) + "\n";
    text += prefix + "Raw_Audio_Filename " + quotedValue(rawName) + "\n";
    text += prefix + "Sampling_Rate " + std::to_string(samplingRate.load()) + "\n";
    text += prefix + "Start_Raw_Audio_Recording " + flag(rawRecording.load()) + "\n";
    // The file the layer writes is its own: listed, never set (a saved session does not name it).
    text += "read " + getId() + " Raw_Audio_TempFilename " + quotedValue(rawTemp) + "\n";
    text += prefix + "Playback_Direction " + std::to_string(direction.load()) + "\n";
    text += prefix + "Play_Volume " + std::to_string(playVolume.load()) + "\n";
    text += prefix + "Record " + flag(recordFlag.load());
    return text;
}

// ---- activation ---------------------------------------------------------------------------------

std::shared_ptr<localAudio> playback::makeCard(bool withInput) {
    auto card = std::make_shared<localAudio>(this);
    card->SetCurrentRate(0);
    card->SetInputDevice(inputDevice.load());
    card->SetOutputDevice(outputDevice.load());
    if (!withInput) {
        card->SetInputEnabled(false);
        card->SetAudioReady(false);
    }
    card->Start();
    card->OpenDevices(uint32_t(samplingRate.load()));
    return card;
}

bool playback::init() {
    {
        std::lock_guard g(stateLock);
        if (outgoing || incoming) return false;
    }
    // The outgoing card records only when no layer stands above at this moment.
    auto out = makeCard(getUppers().empty());
    auto in = makeCard(false);
    auto* timer = dynamic_cast<eventTimer*>(findLower("phy"));
    {
        std::lock_guard g(stateLock);
        if (outgoing || incoming) return false;
        outgoing = out;
        incoming = in;
        tickTimer = timer;
    }
    if (timer) {
        auto callback = [](vq::event& e) {
            static_cast<playback*>(e.data)->tick();
            return true;
        };
        const int32_t first = timer->addEvent(1, 1, callback, this);
        const int32_t second = timer->addEvent(1, 1, callback, this);
        std::lock_guard g(stateLock);
        tickIds[0] = first;
        tickIds[1] = second;
    }
    setVolume(uint16_t(playVolume.load()));
    return true;
}

void playback::tick() {
    std::shared_ptr<localAudio> out, in;
    {
        std::lock_guard g(stateLock);
        out = outgoing;
        in = incoming;
    }
    if (out) out->OnTimer();
    if (in) in->OnTimer();
}

bool playback::close() {
    eventTimer* timer;
    int32_t ids[2];
    {
        std::lock_guard g(stateLock);
        if (rawFile) {
            std::fclose(rawFile);
            rawFile = nullptr;
        }
        timer = tickTimer;
        ids[0] = tickIds[0];
        ids[1] = tickIds[1];
        tickTimer = nullptr;
        tickIds[0] = tickIds[1] = 0;
    }
    // Removing an event waits for a tick in progress, which takes stateLock.
    if (timer)
        for (int32_t id : ids)
            if (id != 0) timer->removeEvent(id);
    {
        std::lock_guard r(ringLock);
        stopRingbackThread();
        tone.reset();
    }
    std::shared_ptr<localAudio> out, in;
    {
        std::lock_guard g(stateLock);
        out = std::move(outgoing);
        in = std::move(incoming);
    }
    if (out) out->Stop();
    if (in) in->Stop();
    return false;
}

std::shared_ptr<AudioControl> playback::card(bool incomingCard) {
    std::lock_guard g(stateLock);
    return incomingCard ? std::shared_ptr<AudioControl>(incoming) : std::shared_ptr<AudioControl>(outgoing);
}

void playback::setVolume(uint16_t level) {
    std::shared_ptr<localAudio> out, in;
    {
        std::lock_guard g(stateLock);
        out = outgoing;
        in = incoming;
    }
    if (!out || !in) return;
    out->SetVolume(level);
    in->SetVolume(level);
}

// ---- packets ------------------------------------------------------------------------------------

bool playback::noteSession(const std::string& id) {
    addSession(id);
    if (currentSession.empty() && !sessions.empty()) currentSession = sessions.front();
    return id == currentSession;
}

int playback::sendUp(msg& packet) {
    if (streamMode.load() && frameworkTime() - lastStreamTime.load() > streamIdleSeconds) {
        streamMode.store(false);
        playFlag.store(true);
    }
    std::shared_ptr<localAudio> card;
    {
        std::lock_guard g(stateLock);
        const bool current = noteSession(packet.getAccessId());
        if (current && incoming && playFlag.load() && playsUpward(direction.load())) {
            card = incoming;
            if (rawRecording.load()) {
                if (!rawFile && rawAudioTempFilename.empty()) {
                    rawAudioTempFilename = makeTempFileName();
                    if (!rawAudioTempFilename.empty()) rawFile = std::fopen(rawAudioTempFilename.c_str(), "wb");
                }
                if (rawFile && packet.getLength() > 0)
                    std::fwrite(packet.getData(), 1, size_t(packet.getLength()), rawFile);
            }
        }
    }
    if (card && packet.getLength() >= 2) {
        // The bytes may sit at any offset of the packet: the samples are copied out aligned.
        std::vector<int16_t> samples(size_t(packet.getLength()) / 2);
        std::memcpy(samples.data(), packet.getData(), samples.size() * 2);
        card->PlayBlock(samples.data(), int(samples.size()), uint32_t(samplingRate.load()));
    }
    return threeWay ? 1 : 2;
}

int playback::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    std::shared_ptr<localAudio> card;
    if (!recordFlag.load() && playFlag.load() && playsDownward(direction.load())) {
        std::lock_guard g(stateLock);
        card = outgoing;
    }
    if (card && packet->getLength() >= 2) {
        std::vector<int16_t> samples(size_t(packet->getLength()) / 2);
        std::memcpy(samples.data(), packet->getData(), samples.size() * 2);
        card->PlayBlock(samples.data(), int(samples.size()), uint32_t(samplingRate.load()));
    }
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

void playback::sendAudio(const int16_t* samples, int count) {
    if (!samples || count <= 0) return;
    auto packet = std::make_unique<msg>();
    packet->setData(samples, count * 2);
    down(this, std::move(packet));
}

void playback::onRecord(const int16_t* samples, int count) {
    // A card opens at 16 kHz when it starts and at the layer's rate just after; a block its first
    // opening recorded meanwhile is not at the layer's rate and does not go down.
    if (count != int(int64_t(samplingRate.load()) * blockMs / 1000)) return;
    if (recordFlag.load()) sendAudio(samples, count);
}

void playback::playStream(const std::string& streamId, const int16_t* samples, int count, bool last) {
    bool expected = true;
    if (playFlag.compare_exchange_strong(expected, false)) streamMode.store(true);
    if (streamMode.load()) {
        lastStreamTime.store(frameworkTime());
        std::shared_ptr<localAudio> card;
        {
            std::lock_guard g(stateLock);
            addSession(streamId);
            if (currentSession.empty() && !sessions.empty()) currentSession = sessions.front();
            if ((streamId == currentSession || currentSession.empty()) && incoming && playsUpward(direction.load()))
                card = incoming;
        }
        if (card && samples && count > 0) card->PlayBlock(samples, count, uint32_t(samplingRate.load()));
    }
    if (last) {
        streamMode.store(false);
        playFlag.store(true);
    }
}

// ---- ringback -----------------------------------------------------------------------------------

void playback::setRingback(bool start, const std::string& callId) {
    std::lock_guard r(ringLock);
    bool hasCard;
    {
        std::lock_guard g(stateLock);
        if (!currentSession.empty() && currentSession != callId) return;
        hasCard = incoming != nullptr;
    }
    ringbackOn.store(start);
    if (!hasCard || !playFlag.load() || !playsUpward(direction.load())) return;
    if (start) {
        stopRingbackThread();
        ringbackOn.store(true);
        tone = std::make_shared<DTMFEngine>(256, double(samplingRate.load()));
        tone->Start(440, 480, 0, 0, -10, 0.25, 4, -1);
        {
            std::lock_guard w(ringWaitLock);
            ringStop = false;
        }
        ringThread = std::thread([this, t = tone] { ringbackLoop(t); });
    } else if (tone) {
        stopRingbackThread();
        tone->Stop();
        tone.reset();
    }
}

void playback::stopRingbackThread() {
    {
        std::lock_guard w(ringWaitLock);
        ringStop = true;
    }
    ringWake.notify_all();
    // ringLock held.
    if (ringThread.joinable()) ringThread.join();
}

// Plays one 20 ms block of the tone every 18 ms; a block the card refuses (five pending) is
// offered again on the next turn, so the cadence plays without gaps.
void playback::ringbackLoop(std::shared_ptr<DTMFEngine> generator) {
    std::vector<int16_t> block;
    bool held = false;
    for (;;) {
        std::shared_ptr<localAudio> card;
        {
            std::lock_guard g(stateLock);
            card = incoming;
        }
        if (!ringbackOn.load() || !card) return;
        const int rate = samplingRate.load();
        const int n = int(int64_t(rate) * blockMs / 1000);
        if (n >= 1) {
            if (!held) {
                block.assign(size_t(n), 0);
                generator->Generate(block.data(), n);
            }
            held = !card->PlayBlock(block.data(), int(block.size()), uint32_t(rate));
        }
        card.reset();
        std::unique_lock w(ringWaitLock);
        if (ringWake.wait_for(w, std::chrono::milliseconds(18), [this] { return ringStop; })) return;
    }
}

} // namespace vq
