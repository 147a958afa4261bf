#pragma once
// The element of an agent "audio" layer (type key "audio"): connects a stack to a sound card of
// the agent's machine. It offers the agent's microphones and speakers (asked once, when the
// element is made), names the chosen devices and rate in its "new" command, switches playback
// and recording in an apply or by its actions, and fetches the raw-audio recording at stop.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class playbackElement : public networkElement {
public:
    playbackElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "audio"; }

    // The device names of the agent's reply to "get AudioCfg": lines "kind:number:name", kind
    // "mic" for a microphone and any other for a speaker; other lines are skipped.
    static void parseDeviceList(const std::string& reply, std::vector<std::string>& microphones,
                                std::vector<std::string>& speakers);

    std::string getDisplayName() override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // Evaluating Playback_Direction and Record also adjusts them and Three_Way by the children.
    bool isParameterEnabled(const initParam& parameter) override;
    bool isActionAvailable(const queryParam& action) override;
    // "new/" quoted name, quoted parent (or none), audio, speaker, microphone and rate.
    std::string buildNewCommand() override;
    // Phase 5: Record, Playback_Direction, Play; every phase: Play_Volume, Raw_Audio_Filename,
    // Start_Raw_Audio_Recording.
    void pushSettings(int phase, replyCallback callback) override;
    // Ends a raw-audio recording and fetches it into Raw_Audio_Filename.
    bool stop(replyCallback callback) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    void listDevices();
    bool startPlayback();
    bool stopPlayback();
    bool startRecording();
    bool stopRecording();

    bool isPlayingBack() const { return playingBack; }
    bool isRecording() const { return recording; }
    bool getThreeWay() const { return threeWay; }

private:
    std::vector<std::string> microphones, speakers;
    std::string rawAudioFilename;
    bool startRawAudioRecording = false;
    int32_t microphone = 0;
    int32_t speaker = 0;
    int32_t samplingRate = 8000;
    bool play = false;
    bool record = false;
    bool playingBack = false;
    bool recording = false;
    int32_t playbackDirection = 0;
    int32_t playVolume = 16384;
};

} // namespace vq
