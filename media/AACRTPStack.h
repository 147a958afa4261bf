#pragma once
// AAC-LC speech stack: the stack gathers PCM until a whole 1024-sample frame is there and sends
// each coded frame (access unit) in the RFC 3640 AAC-hbr layout: a 16-bit AU-headers-length (in
// bits), one 16-bit AU header (13-bit size, 3-bit index 0), then the access unit; or, with the
// LATM option, in the RFC 3016 layout with the configuration out of band (cpresent=0): the
// PayloadLengthInfo (octets of 255, then the rest) and the access unit. Received payloads may
// carry several access units; fragments of one are not reassembled.
#include "media/RTPStack.h"
#include "media/SpeechFrameEngine.h"

#include <memory>
#include <string>
#include <vector>

namespace vq {

class AACRTPStack : public RTPStack {
public:
    AACRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int samplingRate = 8000,
                double ptime = 20, int payloadType = 113, int debugLevel = 0, int interfaceIndex = 0);
    ~AACRTPStack() override;

    // Starts the coder (rate index: the bit rate option); without one logs "AAC: codec not
    // available" and answers false.
    bool Activate() override;
    void Deactivate() override;
    // Gathers the block; once more than 1024 samples are gathered, codes the first 1024 into one
    // payload (sent with the marker bit) and keeps the rest.
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    // Every access unit of an RFC 3640 payload, up to the output capacity; a payload whose header
    // lengths do not fit its bytes gives nothing. (DecodeBuffer, as for every stack, takes the
    // whole RTP packet the receive path hands it.)
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "AAC"; }

    // "profile-level-id" other than 1 answers false at once (RFC 3640 payloads); "bitrate" sets
    // the bit rate option; "config" (hex: the AudioSpecificConfig, or with LATM the
    // StreamMuxConfig holding it) goes to the decoder.
    bool ProcessSDP(const char* fmtp);
    // The RFC 6416 fmtp of our LATM stream: configuration out of band, in "config".
    std::string GetLatmFmtp() const;
    // The StreamMuxConfig (one program, one layer, all frames 1024 samples) around an
    // AudioSpecificConfig, and the AudioSpecificConfig inside one; empty when it holds none this
    // stack can read (audioMuxVersion 1, an escaped object type).
    static std::vector<uint8_t> StreamMuxConfig(const std::vector<uint8_t>& audioSpecificConfig);
    static std::vector<uint8_t> AudioSpecificConfigOf(const std::vector<uint8_t>& streamMuxConfig);
    void SetBitRateOption(int value) { bitRate = value; }
    int GetBitRateOption() const { return bitRate; }
    int GetStackSampleRate() const { return stackRate; }
    void SetLATM(bool on) { latm = on; }
    bool GetLATM() const { return latm; }
    int GetGathered() const { return gathered; }

    // The coder: one 1024-sample frame into one access unit (its length, 0 on failure), one
    // access unit into 1024 samples.
    void SetEngine(std::unique_ptr<SpeechFrameEngine> coder) { engine = std::move(coder); }

    static constexpr int FRAME_SAMPLES = 1024;
    // Splits an RFC 3640 AAC-hbr payload into its access units; false when the headers do not fit
    // the payload.
    static bool SplitAccessUnits(const uint8_t* payload, int length, std::vector<std::pair<int, int>>& units);
    // The same for an RFC 3016 payload of PayloadLengthInfo and access units.
    static bool SplitLatmUnits(const uint8_t* payload, int length, std::vector<std::pair<int, int>>& units);

private:
    int stackRate;
    int bitRate = 16000;
    bool latm = false;
    bool active = false;
    std::unique_ptr<SpeechFrameEngine> engine;
    std::vector<int16_t> pcm;
    int gathered = 0;
};

} // namespace vq
