#pragma once
// H.263 and H.263+ video stack: pictures travel behind the RFC 2190 payload header (mode A at
// picture and GOB starts, mode B at macroblocks inside a GOB), or behind the RFC 2429 header
// when that option is on; RTP timestamps run at 90 kHz, payload type 34.
//
// The codec library encodes each picture with byte-aligned GOB headers where a packet would
// grow beyond the payload limit and reports the positions of macroblocks (with the quantiser,
// GOB number, address and motion-vector predictors a mode-B header needs); the stack cuts the
// picture at those places. Received packets are joined by their SBIT/EBIT into one coded
// picture, which is decoded when its last packet (the marker) arrived. After a lost packet the
// rest of the picture is taken up again at the next packet that begins at a start code.
#include "media/VideoRTPStack.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace vq {

struct h263decState;

class H263RTPStack : public VideoRTPStack {
public:
    // format: the picture-format index (1 SQCIF ... 8 SVGA) giving the encoder size.
    H263RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int format,
                 int payloadType = 34, int debugLevel = 0, int interfaceIndex = 0);
    ~H263RTPStack() override;

    bool Activate() override;
    void Deactivate() override;
    const char* GetCodecName() override { return "H.263"; }
    void SendFrame(const uint8_t* payload, int32_t length) override;
    bool DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height) override;
    int EncodeVideo(const uint8_t* picture, int length, uint8_t* output) override;
    bool OpenDecoder() override;
    void OnRTPCallBack(const uint8_t*, int) override {}
    // Sends one packet: the RFC 2190 header (4 bytes mode A, 8 mode B) and the data, or with the
    // RFC 2429 option the two-byte header instead (P set for a mode-A packet, whose data then
    // loses the two zero bytes of its start code). The last packet of a picture carries the
    // marker and advances the timestamp by the elapsed milliseconds x 90.
    void OnRFC2190CallBack(const uint8_t* data, int length, const uint8_t* header, int headerLength, void* stack,
                           bool last) override;

    void SetH263Plus(bool on) { h263Plus = on; }
    bool GetH263Plus() const { return h263Plus; }
    void SetRFC2429Support(bool on) { rfc2429 = on; }
    bool GetRFC2429Support() const { return rfc2429; }
    void SetFixedFragmentation(bool on) { fixedFragmentation = on; }
    void SetDuplicateSending(bool on) { duplicateSending = on; }
    void SetSourceLock(bool on) { sourceLock = on; }
    // Side data in the spare bits of the RFC 2190 packets: frames of 0x7E, the control byte (its
    // lowest bit set), the second byte, the data, the CRC-32 of the data (most significant byte
    // first), 0x7E.
    void SetSpareBitChannel(bool on) { spareBitChannel = on; }
    bool GetSpareBitChannel() const { return spareBitChannel; }
    // Queues one frame; it goes out in the spare bits of the packets that follow.
    void SendSpareBitFrame(const uint8_t* data, int length, uint8_t control, uint8_t second);
    // Replaces what the spare bits carry by these bytes, from their first bit.
    void LoadSpareBitBuffer(const uint8_t* bytes, int length);
    // Checks a received frame (the bytes between its markers): its data to OnSpareBitFrame when
    // the CRC matches, else OnSpareBitFrameError.
    void CheckSpareBitFrame(const uint8_t* frame, int length);
    // Received pictures decoded by the own picture decoder (no encoder then); switches the
    // codec-library selection off.
    void SetOwnDecoder(bool on);
    bool GetOwnDecoder() const { return ownDecoder; }
    // With the own decoder: the whole picture is collected before it is decoded (off: the GOBs
    // are decoded as their packets arrive).
    void SetWholePictureAssembly(bool on) { wholePictureAssembly = on; }
    const h263decState* GetOwnDecoderState() const { return ownState; }
    void SetPayloadLimit(int bytes) { payloadLimit = bytes; }
    int GetPayloadLimit() const { return payloadLimit; }

    // (data, data length, header, header length, last packet of the picture)
    using rfc2190Emit = std::function<void(const uint8_t*, int, const uint8_t*, int, bool)>;
    // (payload with its RFC 2429 header, length, last packet of the picture)
    using rfc2429Emit = std::function<void(const uint8_t*, int, bool)>;
    // Cuts one coded picture into RFC 2190 packets of at most limit bytes with their headers:
    // runs of whole GOBs in mode A, and where a GOB alone is too long, pieces that end at the
    // macroblocks of the records (12 bytes each: bit offset u32le, quantiser, GOB number, address
    // u16le, four predictors) and continue in mode B. A GOB without a record to cut at goes out
    // whole.
    static void PacketiseRFC2190(const uint8_t* stream, int length, const uint8_t* records, int recordBytes,
                                 int limit, const rfc2190Emit& emit);
    // Cuts one coded picture into RFC 2429 packets of at most limit bytes: runs of whole GOBs
    // (P set), a longer GOB continued in follow-on packets.
    static void PacketiseRFC2429(const uint8_t* stream, int length, int limit, const rfc2429Emit& emit);

protected:
    // Hooks of the spare-bit channel: the queued frame has left; a frame arrived with a good CRC;
    // one arrived with a bad CRC.
    virtual void OnSpareBitFrameSent() {}
    virtual void OnSpareBitFrame(const uint8_t*, int) {}
    virtual void OnSpareBitFrameError() {}

    void ConfigureEncoder(void* context) override;
    void ConfigureDecoder(void* context) override;

private:
    // Builds, sends (and duplicates) one packet; advances the sequence number and, after the
    // last packet of a picture, the timestamp.
    void SendPayload(const uint8_t* payload, int length, bool last);
    // Decodes the assembled picture; true with a picture.
    bool DecodeAssembly(uint8_t* picture, int* width, int* height);
    // The receive path of the own decoder for one parsed packet.
    bool DecodeOwn(RTPData* packet, const uint8_t* data, int length, uint8_t* picture, int* width, int* height);
    // Decodes the GOBs collected so far through the own decoder; with finish the picture is
    // finished too, and true when a picture came out (converted into picture).
    bool DecodeOwnAssembly(bool finish, uint8_t* picture, int* width, int* height);
    void ReleaseOwnDecoder();
    void ResetAssembly();
    // Puts the next bits of the send buffer (zeros once it is exhausted) into the spare bits of a
    // payload: the top sbit bits of its first byte, then the low ebit bits of its last.
    void FillSpareBits(uint8_t* data, int length, int sbit, int ebit);
    uint32_t NextSpareBits(int count);
    // Collects the spare bits of a received payload and takes the frames they complete.
    void CollectSpareBits(const uint8_t* data, int length, int sbit, int ebit);

    bool h263Plus = false;
    bool rfc2429 = false;
    bool fixedFragmentation = false;
    bool duplicateSending = false;
    bool spareBitChannel = false;
    bool framePending = false;
    // The bytes the spare bits carry and the bit reached; the received spare bits.
    std::vector<uint8_t> sendBits;
    size_t sendBitAt = 0;
    BasicObject receiveBits{nullptr, 0, nullptr, 0, "", true};
    int64_t lastPictureTime = 0;
    std::vector<uint8_t> sendBuffer, packetBuffer;
    // Receive assembly: the coded picture so far, its timestamp, the upper bits of a byte shared
    // with the next packet, whether the picture lost a packet.
    std::vector<uint8_t> assembly;
    bool assembling = false;
    uint32_t assemblyTimestamp = 0;
    int expectedSequence = -1;
    uint8_t carry = 0;
    int carryBits = 0;
    bool broken = false;
    bool ssrcSeen = false;
    uint32_t firstSsrc = 0;
    // The own decoder: its state, the picture being collected, whether the packets go on with
    // it, the valid bits of a byte shared with the next packet.
    bool ownDecoder = false;
    bool wholePictureAssembly = true;
    h263decState* ownState = nullptr;
    std::vector<uint8_t> ownAssembly;
    bool ownStarted = false, ownUsable = false;
    uint32_t ownTimestamp = 0;
    int ownEbit = 0;
};

} // namespace vq
