#pragma once
// One RTP packet (RFC 3550) in the data block of a TransportData: the 12-octet fixed header and
// the payload behind it, with the H.263 payload headers of RFC 2190 (modes A, B and C) and
// RFC 2429 (H.263+).
//
// The payload always begins at octet 12: the CSRC count and the extension bit are read and
// kept, but CSRC identifiers and header extensions are neither written nor skipped (a sender's
// bytes there count as payload). Every reader checks each length against the octets present;
// a short packet yields empty payloads, never a read past its end.
#include "framework/TransportData.h"

#include <cstdint>

namespace vq {

class TransportStack;

constexpr int RTP_HEADER_LENGTH = 12;

class RTPData : public TransportData {
public:
    // A copy of the bytes, logging through the stack (may be null). With bytes the fixed header
    // is parsed at once; without, the payload points at the start of the data block (an object
    // for building).
    RTPData(TransportStack* stack, const uint8_t* bytes, int length, BasicObject* list);
    ~RTPData() override;

    // Reads the fixed header from octet 0 into the fields; payload = octet 12, payload length =
    // packet length - 12 (0 for a shorter packet). Leaves the read position at octet 12.
    void ParseHeader();
    // Writes the fixed header from octet 0 and appends the payload; the parsed fields are left as
    // they were. The padding argument goes into the P bit; no padding octets are added.
    void Build(int payloadType, uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const uint8_t* payload,
               int payloadLength, int marker, int padding = 0, int version = 2, int extension = 0,
               int csrcCount = 0);

    // The payload (the wrapped frame after SetPayload) and its length; with stripPadding and the
    // P bit set the value of the last payload octet is taken off (never below 0).
    const uint8_t* GetPayload();
    int GetPayloadLength(bool stripPadding = false);
    // Wraps a frame that has no header: the pointer must outlive its use through this object.
    void SetPayload(const uint8_t* pointer, int length);
    // Sets the payload length and changes the packet length by the same difference.
    void SetPayloadLength(int length);

    int GetVersion() const { return version; }
    int GetPadding() const { return padding; }
    int GetExtension() const { return extension; }
    int GetCSRCCount() const { return csrcCount; }
    int GetMarker() const { return marker; }
    int GetPayloadType() const { return payloadType; }
    uint16_t GetSequenceNumber() const { return sequenceNumber; }
    uint32_t GetTimestamp() const { return timestamp; }
    uint32_t GetSSRC() const { return ssrc; }

    // At the owning stack's debug level 2: the parsed header as one line.
    void LogHeader();

    // ---- H.263 (RFC 2190, RFC 2429)
    // Mode-B fields for the next BuildRFC2190.
    void SetRFC2190Fields(int quant, int gobn, int mba, int hmv1, int vmv1, int hmv2, int vmv2);
    // Behind a fixed header already in the block: the RFC 2190 header of mode A (f = 0) or B
    // (f = 1, p = 0) and the H.263 data, then ParseRFC2190. Mode C (f = 1, p = 1) is read,
    // never built: only the data is written.
    void BuildRFC2190(int f, int p, int sbit, int ebit, int src, int i, int u, int s, int a, int r, int dbq,
                      int trb, int tr, const uint8_t* data, int length);
    // ParseHeader, then the RFC 2190 header; the video payload follows it. A packet too short
    // for the header its mode needs has an empty video payload.
    void ParseRFC2190();
    // ParseHeader, then the RFC 2429 header; a picture start (P set) gets its two leading zero
    // octets back. SRC becomes the last source format seen by any H.263+ stream of the process.
    void ParseRFC2429();
    uint8_t* GetVideoPayload();
    // Reduced by the last octet's value whenever the P bit is set (never below 0).
    int GetVideoPayloadLength();
    int GetSourceFormat() const { return sourceFormat; }
    int GetStartBit() const { return startBit; }
    int GetEndBit() const { return endBit; }
    int GetModeFlag() const { return modeFlag; }
    int GetPBFlag() const { return pbFlag; }
    int GetInterFlag() const { return interFlag; }
    int GetQuant() const { return quant; }
    int GetGOBN() const { return gobn; }
    int GetMBA() const { return mba; }
    int GetTR() const { return tr; }
    uint32_t GetRR() const { return rr; }

    // The process-wide last H.263+ source format (0 until a picture start was seen).
    static int LastH263PlusSourceFormat();
    static void ResetLastH263PlusSourceFormat();

protected:
    // The octets of the packet (materialised up to its length); null for an object without data.
    uint8_t* Bytes();
    TransportStack* LogStack() const { return GetStack(); }

private:
    // Reads the RFC 2190 header at octet 12; false when the packet is too short for its mode.
    bool ReadRFC2190Header();

    int version = 0;
    int padding = 0;
    int extension = 0;
    int csrcCount = 0;
    int marker = 0;
    int payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // The payload is an offset into the data block unless a frame was wrapped (SetPayload).
    const uint8_t* wrappedPayload = nullptr;
    uint32_t payloadOffset = 0;
    int payloadLength = 0;

    uint8_t modeFlag = 0;
    uint8_t pbFlag = 0;
    uint8_t startBit = 0;
    uint8_t endBit = 0;
    uint8_t sourceFormat = 0;
    uint8_t interFlag = 0;
    uint8_t unrestrictedFlag = 0;
    uint8_t syntaxFlag = 0;
    uint8_t advancedFlag = 0;
    uint8_t reserved = 0;
    uint32_t rr = 0;
    uint8_t dbq = 0;
    uint8_t trb = 0;
    uint8_t tr = 0;
    uint8_t quant = 0;
    uint8_t gobn = 0;
    uint16_t mba = 0;
    uint8_t hmv1 = 0;
    uint8_t vmv1 = 0;
    uint8_t hmv2 = 0;
    uint8_t vmv2 = 0;
    uint32_t videoOffset = 0;
    int videoLength = 0;
};

} // namespace vq
