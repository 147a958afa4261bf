#pragma once
// Theora video stack in this system's own framing (payload type 98, 90 kHz): libtheora encodes
// each picture; the three configuration headers (comment, setup, identification) and the coded
// pictures travel as blocks behind a payload header of the stack's own:
//
//   configuration ident (32 bits: CRC-32 of the identification header), fragmented (1),
//   end (1), data type (2, 0), block count (4), then per block: type (8: 0 picture data,
//   128 identification, 129 comment, 130 setup header), length (16), data.
//
// A block longer than the payload limit goes as pieces of the limit (fragmented set, end and
// the marker on the last); every block ends with a marked packet and a timestamp step. The
// headers go at each encoder opening and again before every key picture. The
// receiver collects the headers, builds its decoder from them at the first marked picture
// packet after an identification and a setup header whose ident matches, and decodes each
// picture at its marker. Headers of another ident are not used; a picture that lost a packet is
// dropped.
#include "media/VideoRTPStack.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vq {

// Bytes each receive buffer (picture data and each header) may hold.
constexpr int THEORA_BUFFER_BYTES = 327680;

enum : int {
    THEORA_PICTURE_DATA = 0,
    THEORA_IDENTIFICATION = 128,
    THEORA_COMMENT = 129,
    THEORA_SETUP = 130,
};

class TheoraRTPStack : public VideoRTPStack {
public:
    TheoraRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width, int height,
                   int payloadType = 98, int debugLevel = 0, int interfaceIndex = 0);
    ~TheoraRTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "Theora"; }
    void SendFrame(const uint8_t* encoded, int32_t length) override;
    bool AddRedundancy(uint8_t*, int32_t&) override { return false; }
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    int EncodeVideo(const uint8_t* picture, int length, uint8_t* output) override;
    // Opens the encoder at the size (0 keeps a side) and sends the three headers.
    bool OpenEncoder(int width, int height) override;
    // Builds the decoder from the collected headers (true and nothing done while they are
    // missing).
    bool OpenDecoder() override;
    void OnRTPCallBack(const uint8_t*, int) override {}

    // Sends one block (of the types above), in pieces of the payload limit.
    void SendBlock(const uint8_t* block, int length, int type);
    void SetQuality(int value) { quality = value; }
    int GetQuality() const { return quality; }
    void SetPayloadLimit(int bytes) { payloadLimit = bytes; }
    uint32_t GetConfigurationIdent() const { return ident; }
    bool DecoderReady() const { return decoderReady; }

private:
    struct codecState;
    void SendPiece(const uint8_t* data, int length, bool marker, bool fragmented, bool end, int type);
    // Sends the comment, setup and identification headers of the encoder's opening.
    void SendHeaders();
    // Decodes one coded picture; true with its RGB form and size.
    bool DecodePicture(const uint8_t* coded, int length, uint8_t* picture, int* width, int* height);
    void CloseEncoder();
    void CloseDecoder();

    std::unique_ptr<codecState> state;
    int quality = 16;
    uint32_t ident = 0;
    bool decoderReady = false;
    int64_t lastPictureTime = 0;
    int64_t lastEncoderOpening = 0;
    int recordedWidth = 0;
    std::vector<uint8_t> sendBuffer;
    // The encoder's comment, setup and identification headers.
    std::vector<uint8_t> headers[3];
    // Receive buffers by kind: picture data, identification, comment, setup header; the ident
    // each block came with, its timestamp, whether it is whole, whether it is unusable (a piece
    // lost, cut short, too long, pieces of two idents).
    struct receiveBuffer {
        std::vector<uint8_t> data;
        uint32_t ident = 0;
        uint32_t timestamp = 0;
        bool whole = false;
        bool broken = false;
    };
    receiveBuffer buffers[4];
    uint32_t decoderIdent = 0;
    int expectedSequence = -1;
};

} // namespace vq
