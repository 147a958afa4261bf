#pragma once
// H.261 video stack: pictures travel behind the four-byte payload header of RFC 4587, RTP
// timestamps at 90 kHz, payload type 31.
//
// The codec library's H.261 encoder gives no macroblock positions, so the stack walks each coded
// picture for its GOB start codes (they need not lie on a byte) and sends runs of whole GOBs that
// fit the payload limit; a packet beginning at a GOB start carries GOBN, MBAP, QUANT and the
// motion-vector fields as 0, as the payload format provides. A GOB longer than the limit goes out
// whole. Received packets are joined by their SBIT/EBIT and decoded when the marker arrives; a
// sequence gap drops the rest of the picture.
#include "media/VideoRTPStack.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace vq {

class H261RTPStack : public VideoRTPStack {
public:
    // width and height: the picture size, or a picture-format index and anything in height.
    H261RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width, int height,
                 int payloadType = 31, int debugLevel = 0, int interfaceIndex = 0);
    ~H261RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "H.261"; }
    void SendFrame(const uint8_t* payload, int32_t length) override;
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    void OnRTPCallBack(const uint8_t*, int) override {}

    // Writes the header and the data as one packet; the marker advances the timestamp.
    void SendPacket(const uint8_t* data, int length, bool marker, int i, int v, int sbit, int ebit, int gobn, int mbap,
                    int quant, int hmvd, int vmvd);

    int GetPayloadLimit() const { return payloadLimit; }
    void SetPayloadLimit(int bytes) { payloadLimit = bytes; }

    // (data, length, header, last packet of the picture)
    using rfc4587Emit = std::function<void(const uint8_t*, int, const uint8_t*, bool)>;
    // Cuts one coded picture at its GOB starts into packets of at most limit bytes (a longer GOB
    // whole); intra sets the I bit.
    static void PacketiseRFC4587(const uint8_t* stream, int length, int limit, bool intra, const rfc4587Emit& emit);

protected:
    void ConfigureEncoder(void* context) override;

private:
    int64_t lastPictureTime = 0;
    std::vector<uint8_t> assembly;
    int carryBits = 0;
    uint32_t pictureTimestamp = 0;
    bool pictureUsable = false;
    bool havePicture = false;
    int expectedSequence = -1;
};

} // namespace vq
