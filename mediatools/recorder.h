#pragma once
// The media recorder layer (type "recorder"): records the audio (16-bit PCM) and pictures of
// the packets passing it in one direction into a media file in the private temporary folder,
// and scores the received speech against a reference between "Start_QoS" and "Stop_QoS".
//
// Locks, in the order they are taken: scoring (capture file, its path, the time limit, the
// reference instance; held for a whole scoring, so a capture is written, closed and scored
// once), then lock (the engine's output: starting, stopping and the packet path's writes). No
// event is raised while either is held; under scoring the only other layer called is the
// reference player, for its dump (whose lock is the innermost). The player's own settings are
// read before either is taken: its lock may be held while its packets reach this layer.
#include "core/protocol.h"
#include "core/streamBuffer.h"
#include "core/util/systemLibrary.h"
#include "mediatools/recorderEngine.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq {

class player;

class recorder : public protocol {
public:
    recorder();
    ~recorder() override;

    bool isPacketStat(const std::string& statName) override;
    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool getStats(std::string& result, const std::string& statName) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    protocol* clone() override;

    void setFilename(const std::string& name);
    std::string getFilename();
    bool start();
    // False when the file is not whole (the disk full, its rewrite failed): the reason is logged
    // and raised as the event "Recording_Error <reason>".
    bool stopRecording(bool finish);
    void processPacket(msg& packet);

    // Scoring of the received speech.
    bool startPESQ();
    // Ends the capture and scores it; on its own thread it answers true at once.
    bool stopPESQ(bool ownThread);
    double getScore() const { return score.load(); }
    // Resamples a raw file into a new one in the temporary folder (resultPath): 160-sample
    // blocks, the last one padded with silence. False when the input does not open, the rates
    // are not both positive, or the output cannot be written.
    bool resampleFile(int inputRate, int outputRate, const std::string& inputPath, std::string& resultPath);
    std::string getDestination();

    // Replaces the writer (tests hand in a stand-in for the media library).
    void setEngine(std::shared_ptr<recorderEngine> replacement);

protected:
    // A layer derived from the recorder under its own type name.
    explicit recorder(const std::string& typeKey);
    // The settings a clone takes: Filename, Rate and the QoS player.
    void copySettingsTo(recorder& twin);

private:
    bool stopPESQNow();
    void writeAudio();
    void stretch(const int16_t* block, size_t count);
    void writePending(bool last);
    void flushAudio();
    std::string tempFile(const char* prefix, const std::string& peerText);
    // Creates a new file of the name form in the temporary folder (path receives its name).
    std::FILE* createTemp(const char* prefix, const std::string& peerText, std::string& path);
    // The QoS player while it exists.
    player* liveQosPlayer();

    std::string filename;
    int32_t rate = 8000;
    int32_t recordingRate = 8000;         // of the samples the running recording is written with
    int32_t frameRate = 15;
    std::string qosReference;
    player* qosPlayer = nullptr;          // the player (or tts) whose sent audio is the reference
    std::weak_ptr<const void> qosPlayerLife;
    std::shared_ptr<recorderEngine> engine;
    std::recursive_mutex lock;
    streamBuffer audioQueue;
    std::atomic<double> score{0.0};
    bool recordAudio = true;
    bool recordVideo = true;
    double videoClock = 0;          // the last picture's time (ms since the recording began)
    int64_t videoStartMs = 0;       // monotonic time the recording began
    bool picturesStamped = false;
    int64_t picturesCounted = 0;    // Ogg: pictures written at Frame_Rate so far
    int32_t outputKind = 0;
    std::string destination;
    std::string finalPath;                // an AVI or QuickTime file being written as MPEG first
    std::string refusal;                  // why the last start wrote no file
    std::string recordedName;             // file name of the running recording
    std::string stopFailure;              // why the last stop left the file incomplete
    bool engineHandedIn = false;
    std::vector<int16_t> frameBlock;
    int32_t videoWidth = 0, videoHeight = 0;  // of the running recording's pictures
    int32_t width = 352;
    int32_t height = 288;
    std::vector<uint8_t> scaled;
    std::atomic<int32_t> direction{0};
    int32_t qosRate = 8000;
    bool overwriteRate = false;
    int32_t qosTimeLimit = 15;
    int32_t qosAlgorithm = 0;
    std::atomic<bool> recording{false};
    std::vector<int16_t> pendingSamples;  // stretched audio waiting for a whole engine frame

    std::mutex scoring;
    std::FILE* capture = nullptr;
    std::string capturePath;
    std::string captureFailure;           // why the capture is not whole
    std::string qosFailure;               // why the last scoring wrote no score
    int64_t captureStart = 0;
    player* referenceInstance = nullptr;  // the QoS player's instance chosen for this capture
    std::weak_ptr<const void> referenceLife;
    moduleHandle resampleLibrary = nullptr;
    std::mutex limitLock;                 // guards limitThread
    std::thread limitThread;
};

} // namespace vq
