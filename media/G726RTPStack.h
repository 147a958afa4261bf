#pragma once
// G.726 ADPCM speech stack at 16, 24, 32 or 40 kbit/s (rate index 0 to 3): one 2- to 5-bit code
// word per 8000-Hz sample, packed in groups of 8 code words in the RFC 3551 order (first code
// word in the least significant bits), or, with the AAL2 option, in the I.366.2 order (first code
// word in the most significant bits).
#include "media/RTPStack.h"

#include <mutex>

struct g726_state_s;

namespace vq {

class G726RTPStack : public RTPStack {
public:
    // ptime in ms, at most 40 (0 or less: 20).
    G726RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int rateIndex = 3,
                 double ptime = 20, int payloadType = 110, int debugLevel = 0, int interfaceIndex = 0);
    ~G726RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    int32_t OnEncode(int16_t* samples, int32_t count, uint8_t* out) override;
    int32_t OnDecode(RTPData* packet, int16_t* out) override;
    const char* GetCodecName() override { return "G.726"; }

    // A rate set while the coder runs rebuilds it at the new rate, so that the code words and
    // their packing always agree.
    void SetCompressionRate(int index);
    int GetCompressionRate() const;
    void SetAAL2(bool on) { aal2 = on; }
    bool GetAAL2() const { return aal2; }

    // Octets per group of 8 code words: 2, 3, 4 or 5; 0 for an index that is no rate.
    static int BytesPerGroup(int rateIndex);
    // Packs count code words (rounded up to whole groups; missing ones are 0) into payload;
    // answers the octets written.
    static int PackCodes(const uint8_t* codes, uint8_t* payload, int rateIndex, int count, bool aal2 = false);
    // Unpacks whole groups while fewer than length octets are consumed; a last partial group
    // reads its missing octets as 0. codes needs room for 8 code words per started group.
    static void UnpackCodes(const uint8_t* payload, uint8_t* codes, int rateIndex, int length, bool aal2 = false);

private:
    void Release();
    // Under coderLock.
    bool MakeCoders();

    int rateIndex;
    bool aal2 = false;
    int bitsPerCode = 0;
    bool coding = false;   // activated: a rate change rebuilds the coder
    g726_state_s* encoder = nullptr;
    g726_state_s* decoder = nullptr;
    // The coder and its rate: set from the command thread while the layer encodes and decodes.
    mutable std::mutex coderLock;
};

} // namespace vq
