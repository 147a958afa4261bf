#pragma once
// G.718 speech stack: the plain payload (one frame's bits, packed) and the draft payload with a
// layer identifier per frame and CRC-8 bytes, converted from and to the coder's G.192 frames;
// the SDP "layers" parameter selects the rate. The coder is attached with SetEngine.
#include "media/G718Engine.h"
#include "media/RTPStack.h"

#include <memory>
#include <string>

namespace vq {

class G718RTPStack : public RTPStack {
public:
    // ptime in ms, at most 60 (0 or less: 20).
    G718RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int rateIndex = 4,
                 int sampleRate = 8000, double ptime = 20, int payloadType = 114, int debugLevel = 0,
                 int interfaceIndex = 0);
    ~G718RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    int32_t GetBitRate() override;
    const char* GetCodecName() override { return "G.718"; }
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    bool UsesMarkerForDTX() override { return true; }

    // Key "layers": the largest layer number selects the rate.
    bool ProcessSDP(const char* fmtp);

    void SetEngine(std::unique_ptr<G718Engine> coder) { engine = std::move(coder); }
    void SetCompressionRate(int index) { rateIndex = index; }
    int GetCompressionRate() const { return rateIndex; }
    // Switching the draft format off also caps the ptime at 20 ms.
    void SetUseDraft(bool on);
    bool GetUseDraft() const { return useDraft; }
    void SetDTX(bool on) { dtx = on; }
    bool GetDTX() const { return dtx; }

    // Bits of a 20-ms frame; interoperable tells an AMR-WB interoperable rate (and any index
    // outside 0 to 13, which has 0 bits).
    static int GetFrameBits(int index, bool* interoperable = nullptr);
    static int BitsToLayerId(int bits);
    static int LayerIdToBits(int layerId);

    // CRC-8 with polynomial 0x1D, initial value 0, most significant bit first.
    void BuildCrcTable();
    uint8_t UpdateCrc(uint8_t crc, uint8_t byte);
    uint8_t ComputeCrc(const uint8_t* bytes, int length);

private:
    int FrameSamples() const { return int(GetSampleRate()) * 20 / 1000; }
    void Trace(const char* what, const uint16_t* g192);

    int rateIndex;
    bool useDraft = false;
    bool dtx = true;
    bool active = false;
    uint8_t crcTable[256] = {};
    bool crcBuilt = false;
    std::unique_ptr<G718Engine> engine;
};

// "layers=1" to "layers=1,2,3,4,5" for a rate index.
std::string g718FmtpString(int rateIndex);

} // namespace vq
