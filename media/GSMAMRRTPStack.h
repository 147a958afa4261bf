#pragma once
// AMR, AMR-WB and GSM-EFR speech stack: RFC 4867 payloads (octet-aligned and bandwidth-efficient,
// codec mode request, table of contents, robust sorting), plain frames without a payload header,
// and the RFC 3551 GSM-EFR payload. The coders are opencore's AMR narrow-band pair (which also
// codes GSM-EFR in its 12.2 kbit/s mode), opencore's AMR-WB decoder and vo-amrwbenc's encoder.
#include "media/RTPStack.h"

#include <cstdint>
#include <string>

namespace vq {

class GSMAMRRTPStack : public RTPStack {
public:
    // mode is both the mode-set and the transmission mode; ptime in ms, at most 200 (0 or less: 20).
    GSMAMRRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, bool wideBand,
                   int mode, double ptime = 20, int payloadType = 96, int debugLevel = 0, int interfaceIndex = 0);
    ~GSMAMRRTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    bool IsSameAs(TransportStack* other) override;
    int32_t GetBitRate() override;
    const char* GetCodecName() override { return wideBand ? "AMR-WB" : "AMR"; }
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    bool UsesMarkerForDTX() override { return true; }

    // Keys octet-align (octet_align), robust-sorting (robust_sorting) and mode-set; false and no
    // change without RFC 4867 support or for an empty text.
    bool ProcessSDP(const char* fmtp);

    void SetTransmissionRate(int mode) { txMode = mode; }
    int GetTransmissionRate() const { return txMode; }
    void SetModeSet(int value) { modeSet = value; }
    int GetModeSet() const { return modeSet; }
    void SetRFC4867Support(bool on) { rfc4867 = on; }
    bool GetRFC4867Support() const { return rfc4867; }
    void SetBandwidthEfficient(bool on) { bandwidthEfficient = on; }
    bool GetBandwidthEfficient() const { return bandwidthEfficient; }
    void SetAnyRate(bool on) { anyRate = on; }
    bool GetAnyRate() const { return anyRate; }
    void SetReorder(bool on) { reorder = on; }
    bool GetReorder() const { return reorder; }
    void SetRobustSorting(bool on) { robustSorting = on; }
    bool GetRobustSorting() const { return robustSorting; }
    void SetDTX(bool on) { dtx = on; }
    bool GetDTX() const { return dtx; }
    void SetEFR(bool on) { efr = on; }
    bool IsEFR() const { return efr; }
    // Also sets the sampling rate (16000 Hz wide band, else 8000 Hz).
    void SetWideBand(bool on);
    bool IsWideBand() const { return wideBand; }

    // Class bits of a frame type (speech bits, or the comfort-noise bits of a SID); 0 for others.
    static int GetAMRFrameBits(int frameType);
    static int GetAMRWBFrameBits(int frameType);
    // Permutes the class bits of a speech frame between codec order and the order of subjective
    // importance: forward (sending) makes transmitted bit i of codec bit table[i], backward
    // (receiving) makes codec bit table[i] of transmitted bit i. SID and other types are left
    // alone; false when the frame type has no table here.
    static bool ReorderAMRBits(uint8_t* frame, int octets, int frameType, bool forward);
    static bool ReorderAMRWBBits(uint8_t* frame, int octets, int frameType, bool forward);

    static constexpr int NB_SID = 8;
    static constexpr int WB_SID = 9;
    static constexpr int NO_DATA = 15;
    static constexpr int EFR_FRAME_BYTES = 31;

private:
    struct frameInfo {
        int type;
        bool sid;
        bool sidUpdate;
    };

    void Release();
    int FrameSamples() const { return wideBand ? 320 : 160; }
    int SidType() const { return wideBand ? WB_SID : NB_SID; }
    int FrameBits(int type) const { return wideBand ? GetAMRWBFrameBits(type) : GetAMRFrameBits(type); }
    bool Reorder(uint8_t* frame, int octets, int type, bool forward) const
    {
        return wideBand ? ReorderAMRWBBits(frame, octets, type, forward) : ReorderAMRBits(frame, octets, type, forward);
    }
    bool ValidMode(int mode) const { return mode >= 0 && mode <= (wideBand ? 8 : 7); }
    // Bits of one frame in the coder's storage layout (class bits in the order of subjective
    // importance, then for a SID its type bit and mode bits); the frame type, or -1 for none.
    int EncodeFrame(const int16_t* pcm, uint8_t* bits);
    void DecodeFrame(int type, const uint8_t* bits, int16_t* pcm);
    int32_t EncodeEFR(int16_t* samples, int32_t count, uint8_t* out);
    int32_t DecodeEFR(const uint8_t* payload, int length, int16_t* out);

    bool wideBand;
    int txMode;
    int modeSet;
    bool rfc4867 = true;
    bool bandwidthEfficient = false;
    bool anyRate = true;
    bool reorder = true;
    bool robustSorting = false;
    bool dtx = false;
    bool efr = false;

    // SID repetition across calls: the last encoded frame type (-1: none) and the countdown.
    int lastType = -1;
    int sidCountdown = 0;
    // The latest comfort-noise bits the encoder produced (sent again in SID updates).
    uint8_t lastSid[8] = {};

    void* nbEncoder = nullptr;
    void* nbDecoder = nullptr;
    void* wbEncoder = nullptr;
    void* wbDecoder = nullptr;
};

// "octet-align=%d; robust-sorting=%d; mode-set=%d" (octet-align 1 when not bandwidth-efficient).
std::string amrFmtpString(bool bandwidthEfficient, bool robustSorting, int mode);

} // namespace vq
