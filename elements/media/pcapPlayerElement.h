#pragma once
// The element of an agent "pcap" layer: it replays a capture file into its stack. It names the
// file (sent to the agent before the layer is made), offers the media streams the editor's
// traffic analysis found in it so that only one of them is replayed, pushes the replay settings
// at apply time, and plays, pauses, resumes and stops through queries, following the play state
// from their replies and the layer's events.
#include "elements/media/trafficAnalysis.h"
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class pcapPlayerElement : public networkElement {
public:
    using StreamInfo = captureStreamInfo;

    pcapPlayerElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "pcap"; }

    std::string getDisplayName() override;
    // Phase 5: Timing, Replace, Filter, the chosen Stream (when it names one) and Play_On_Media.
    void pushSettings(int phase, replyCallback callback) override;
    // Sends the capture file unless Dependencies already names it, then the base pre-make.
    bool preMake(replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool isActionAvailable(const queryParam& action) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // The base line, then the quoted file name when there is one.
    std::string buildNewCommand() override;
    bool stop(replyCallback callback) override;
    // "<state> <file> (<detail>)": playing follows whether the state says "started".
    bool onEvent(const std::string& text) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

    // Has the link analyse the capture once per file name and rebuilds the Stream choices.
    void loadStreams();

    bool startPlaying();
    bool pausePlaying();
    bool resumePlaying();
    bool stopPlaying();

    const std::string& getFilename() const { return filename; }
    bool isPlaying() const { return playing; }
    bool isPaused() const { return paused; }

    // The media streams of the capture by SSRC, filled by the traffic analysis.
    captureStreamMap streams;

private:
    paramRef streamParam;
    std::string filename, l3Dst, l4Dst, pktId, filter, replace, init, end, counter;
    bool playOnMedia = false;
    int32_t timing = 100;
    bool streamsLoaded = false;
    bool playing = false;
    bool paused = false;
    int32_t stream = 0;
};

} // namespace vq
