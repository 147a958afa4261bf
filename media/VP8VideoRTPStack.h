#pragma once
// VP8 video stack: each partition of a coded picture travels in packets of at most 1400 bytes
// behind a three-byte RFC 7741 payload descriptor (X and I set, a 7-bit picture ID, S on the first
// packet of a partition, the partition index); the marker closes the picture and RTP timestamps
// run at 90 kHz from the wall clock. libvpx encodes and decodes.
//
// Received packets of one picture are joined behind their descriptors and decoded at the marker
// (or when the next picture's timestamp shows up). After a lost packet the picture is dropped
// up to the next packet that starts a picture.
#include "media/VideoRTPStack.h"

#include <cstdint>
#include <vector>

namespace vq {

class VP8VideoRTPStack : public VideoRTPStack {
public:
    VP8VideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                     int height, int payloadType = 96, int debugLevel = 0, int interfaceIndex = 0);
    ~VP8VideoRTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "VP8"; }
    void SendFrame(const uint8_t*, int32_t) override {}
    bool AddRedundancy(uint8_t*, int32_t&) override { return false; }
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    // Encodes and sends one picture; always 0 (the packets are already sent).
    int EncodeVideo(const uint8_t* picture, int length, uint8_t* output) override;
    bool OpenEncoder(int width, int height) override;
    bool OpenDecoder() override;
    void OnRTPCallBack(const uint8_t*, int) override {}

    // Length of the payload descriptor at the start of payload (0 when it does not fit).
    static int DescriptorLength(const uint8_t* payload, int length);

private:
    void CloseCodecs();
    void SendPiece(const uint8_t* descriptor, const uint8_t* data, int length, bool marker);
    bool DecodeAssembly(uint8_t* picture, int* width, int* height);

    void* encoder = nullptr;
    void* decoder = nullptr;
    int openedWidth = 0, openedHeight = 0;
    int64_t pts = 0;
    // The 7-bit picture ID of the descriptors, one more for every picture.
    int pictureId = -1;
    int64_t lastPictureTime = 0;
    std::vector<uint8_t> sendBuffer;
    std::vector<uint8_t> assembly;
    bool assembling = false;
    bool broken = false;
    uint32_t assemblyTimestamp = 0;
    int expectedSequence = -1;
};

} // namespace vq
