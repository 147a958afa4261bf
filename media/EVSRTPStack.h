#pragma once
// EVS speech stack: the compact and header-full payloads of 3GPP TS 26.445 Annex A for the EVS
// primary and the AMR-WB IO modes, the EVS fmtp parameters, and the EVS storage file
// ("#!EVS_MC1.0\n") of the received frames. The coder is attached with SetEngine.
#include "media/EVSEngine.h"
#include "media/RTPStack.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

// The stack's rate indexes: 0-10 EVS primary 7.2 to 128 kbit/s, 11 5.9 (variable rate), 12 2.8,
// 13-21 AMR-WB IO 6.6 to 23.85, 22 SID, 23 not supported.
constexpr int EVS_RATE_UNSUPPORTED = 23;
constexpr int EVS_RATE_SID = 22;

int evsRateIndex(int bitRate);
int evsRateOfIndex(int index);
int evsTocCode(int index);
int evsIndexOfCode(int code, bool amrwbIO);
int evsCompactCmr(int index);
int evsCmrType(int bandwidth, int index);
int evsBandwidthOfCmrType(int type);
const char* evsBandwidthName(int bandwidth);
int evsBandwidthOfName(const char* name);
// The evs object's fmtp text.
std::string evsFmtpString(int rateIndex, int bandwidth, bool dtx, bool amrwbIO, bool headerFullOnly, int cmr,
                          bool offer);

// One record of an EVS storage file.
struct evsStoredFrame {
    int tocCode;
    std::vector<uint8_t> bytes;
};
// Reads a storage file's bytes: the magic, a channel count of 1 and every record's size checked
// against the bytes present. False (with what was read before) for a file that breaks off or
// holds a code without a size.
bool readEvsStorageFile(const uint8_t* data, size_t length, std::vector<evsStoredFrame>& frames);
// The octets of a stored frame of that code; -1 for a code without a size.
int evsStoredFrameBytes(int tocCode);

class EVSRTPStack : public RTPStack {
public:
    // ptime in ms, at most 60 (0 or less: 20).
    EVSRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int rateIndex = 5,
                int bandwidth = 0, double ptime = 20, int payloadType = 119, int debugLevel = 0,
                int interfaceIndex = 0);
    ~EVSRTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "EVS"; }
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    uint32_t GetClockRate() override { return 16000; }

    // Takes the coder; without one the stack does not start.
    void SetEngine(std::unique_ptr<EVSEngine> coder) { engine = std::move(coder); }
    EVSEngine* GetEngine() const { return engine.get(); }

    // Keys br, dtx, cmr, evs-mode-switch, mode-set, hf-only, bw; encoding "EVS/rate/channels"
    // sets the channel count. The codec is not configured again.
    bool ProcessSDP(const char* fmtp, const char* encoding = nullptr);

    void SetRate(int index);
    int GetRate() const { return rateIndex; }
    void SetBandwidth(int index);
    int GetBandwidth() const { return bandwidth; }
    void SetBandwidthFromRate();
    void SetChannels(int n) { channels = n < 1 ? 1 : n; }
    int GetChannels() const { return channels; }
    void SetDTX(bool on) { dtx = on; }
    bool GetDTX() const { return dtx; }
    void SetCMR(int value) { cmr = value; }
    int GetCMR() const { return cmr; }
    void SetEnforceRemoteCMR(bool on) { enforceRemoteCmr = on; }
    bool GetEnforceRemoteCMR() const { return enforceRemoteCmr; }
    void SetCompactFormat(bool on) { compactFormat = on; }
    bool GetCompactFormat() const { return compactFormat; }
    bool IsHeaderFullOnly() const { return !compactFormat; }
    void SetAMRWBIO(bool on) { amrwbIO = on; }
    bool GetAMRWBIO() const { return amrwbIO; }
    void SetChannelAwareMode(bool on) { channelAware = on; }
    bool GetChannelAwareMode() const { return channelAware; }
    void SetFECIndicator(bool on) { fecIndicator = on; }
    bool GetFECIndicator() const { return fecIndicator; }
    void SetFECOffset(int frames) { fecOffset = frames; }
    int GetFECOffset() const { return fecOffset; }

    static int GetFrameBits(int index);
    static int GetIndexOfSize(int bits, bool both, bool amrwbIO);
    int GetIndexOfSize(int bits, bool both) const { return GetIndexOfSize(bits, both, amrwbIO); }

    // The failure flag the coder sets, shared by all EVS stacks; cleared by every configuration.
    static bool GetFailure();
    static void SetFailure(bool on);

    static constexpr int MAX_FRAME_BYTES = 320;

private:
    bool ConfigureCodec();
    void StartStorage();
    void Store(int tocCode, const uint8_t* bytes, int length);
    int DecodeOne(const uint8_t* frame, int index, int16_t* out);

    std::recursive_mutex lock;
    std::unique_ptr<EVSEngine> engine;
    bool active = false;
    EVSEngineSettings settings;

    int rateIndex;
    int bandwidth = 0;
    int channels = 1;
    bool dtx = true;
    int cmr = 1;
    bool enforceRemoteCmr = false;
    bool compactFormat = false;
    bool amrwbIO = false;
    bool channelAware = false;
    bool fecIndicator = false;
    int fecOffset = 3;
    int decodedFrames = 0;

    FILE* storage = nullptr;
};

} // namespace vq
