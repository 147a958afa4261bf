#pragma once
// The media file player layer (type "player"): plays a media file into the stack below it. Every
// 20 ms it reads the next block of audio from the file through its own content engine, resamples
// it to "Sampling_Rate", applies its gain and sends it down as one packet of 16-bit samples
// (host byte order) tagged "player". Video frames found in the file go to the call's video rtp
// stream. "Counter" plays a started file that many times (-1 and 0 without end); "Pause" keeps
// the position, "Mute" lets the file advance without sending. While paused or muted, packets of
// a layer above (a tone generator) pass down.
//
// The tick runs on the global event thread; commands come on the agent's command thread. The
// layer's lock serialises ticks, start and stop; it is released while an audio packet goes down.
#include "core/eventTimer.h"
#include "core/protocol.h"
#include "core/util/systemLibrary.h"
#include "emulation/playerControl.h"
#include "media/ContentEngine.h"
#include "media/layers/rtpMedia.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class player;

// The player's content engine: its log lines go to the layer's log.
class localContentEngine : public ContentEngine {
public:
    explicit localContentEngine(player* owner);
    ~localContentEngine() override;
    void WriteLogLine(const std::string& line) override;
    void forgetOwner() { owner = nullptr; }

private:
    player* owner;
};

class player : public protocol, public playerControl, public rtpMediaListener {
public:
    static constexpr uint32_t defaultPeriodMs = 20;

    player();
    ~player() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    std::string describe() override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    protocol* clone() override;
    // The media of the call started (true) or ended: plays or stops when both "Play_On_Media"
    // and "Play" are on.
    void onMediaState(protocol* source, bool started) override;

    // playerControl: the tone generator above pauses the player while its tone plays.
    void pause() override;
    void resume() override;

    void setFilename(const std::string& name);
    std::string getFilename();
    bool start();
    bool stop();
    // One play tick: the next audio block (and any video frames before it).
    void play();
    bool isPlaying();
    // The file to open for a name: the copy for this peer in the temporary folder, then the
    // shared copy there, then the name itself (relative names in the home folder). Only files
    // inside the home or the temporary folder are taken; false when the name leads elsewhere.
    bool resolvePath(const std::string& name, std::string& resolved);

    // Finds the call's other rtp stream of the name ("video") beside the rtp layer below the
    // player; null when the call has none. The rtp layer provides it; until one is set the
    // pictures of a file are dropped.
    using peerStreamFinder = protocol* (*)(protocol* rtpLayer, const std::string& name);
    static void setPeerStreamFinder(peerStreamFinder finder);

    // The raw copy of the audio sent, for the recorder's scoring.
    bool openDump();
    bool closeDump();
    std::string dumpPath();
    int32_t getSamplingRate();

protected:
    // A layer derived from the player under its own type name.
    explicit player(const std::string& typeKey);
    // The tts layer plays louder.
    int32_t gain = 10;
    std::recursive_mutex lock;
    // The settings a clone takes.
    void copySettingsTo(player& twin);
    int32_t counter = -1;
    int32_t remaining = 1;
    bool playOnMedia = false;

private:
    void openResampler(int inputRate);
    // Sends the picture just read to the call's video stream; false when it is dropped.
    bool sendPicture();
    void closeResampler();
    bool nameQuery(const std::vector<std::string>& words, const char* word, std::string& name);

    std::unique_ptr<eventTimer> timer;
    std::string filename;
    uint32_t periodMs = defaultPeriodMs;
    int32_t samplingRate = 8000;
    bool playFlag = false;
    bool paused = false;
    bool muted = false;
    bool playing = false;
    moduleHandle resampleLibrary = nullptr;
    void* resampler = nullptr;
    std::unique_ptr<localContentEngine> engine;
    std::mutex dumpLock;
    FILE* dumpFile = nullptr;
    std::string dumpFilePath;
    bool dumpMade = false;   // dumpFilePath names a file this player created
    // What one tick reads: an audio block or a picture. It grows to what is used, never beyond
    // one 1920 x 1080 picture.
    std::vector<uint8_t> block;
    std::vector<int16_t> resampled;
};

} // namespace vq
