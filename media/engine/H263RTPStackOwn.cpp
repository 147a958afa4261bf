// The H.263 stack's receive path through the own picture decoder.
#include "media/H263RTPStack.h"

#include "framework/util/mediaSamples.h"
#include "framework/util/pictures.h"
#include "media/RTPData.h"
#include "media/h263dec.h"

namespace vq {

// Gathers H.263 RTP payloads in ownAssembly and turns them into RGB pictures through the h263dec
// functions. DecodeOwn follows the timestamp and sequence number of each packet and decides
// whether its bytes can be used. DecodeOwnAssembly then decodes what was gathered, either packet
// by packet or as a whole picture. Decoder state, assembly and flags carry over between calls, so
// packets must be passed in sequence order.
void H263RTPStack::SetOwnDecoder(bool on)
{
    ownDecoder = on;
    if (on) {
        intelLibrary = false;
        encodeWithFfmpeg = false;
    }
}

void H263RTPStack::ReleaseOwnDecoder()
{
    h263decFree(ownState);
    ownState = nullptr;
    ownAssembly.clear();
    ownStarted = ownUsable = false;
    ownEbit = 0;
}

bool H263RTPStack::DecodeOwnAssembly(bool finish, uint8_t* picture, int* width, int* height)
{
    if (!ownState)
        return false;
    // Only a picture that comes out during this call counts; without the comparison an earlier
    // output would be reported again.
    const int before = ownState->picturesOut;
    const uint8_t* cursor = ownAssembly.data();
    const uint8_t* end = cursor + ownAssembly.size();
    int result = 0;
    do
        result = h263decDecodeGobs(ownState, &cursor, end, true);
    while (result == 2 && cursor < end);
    if (finish)
        h263decFinishPicture(ownState);
    ownAssembly.clear();
    if (ownState->picturesOut == before || !ownState->output)
        return false;
    const int w = ownState->width, h = ownState->height;
    Log(this, "Generating image %dx%d [%d]", w, h, ownState->picturesOut);
    if (!yuv420ToRgb24(ownState->output, picture, w, h, true, false))
        return false;
    *width = w;
    *height = h;
    return true;
}

bool H263RTPStack::DecodeOwn(RTPData* packet, const uint8_t* data, int length, uint8_t* picture, int* width,
                             int* height)
{
    bool got = false;
    const uint16_t seq = packet->GetSequenceNumber();
    const int sbit = rfc2429 ? 0 : packet->GetStartBit();
    const int ebit = rfc2429 ? 0 : packet->GetEndBit();
    const bool modeB = !rfc2429 && packet->GetModeFlag() != 0;
    // A start code is sixteen zero bits and a one, so bytes 00 00 80 qualify. The test needs it
    // byte-aligned, hence sbit == 0.
    const bool atStart = sbit == 0 && !modeB && length >= 3 && data[0] == 0 && data[1] == 0 && (data[2] & 0x80);
    if (!ownStarted || packet->GetTimestamp() != ownTimestamp) {
        // A picture whose last packet was lost is finished with what arrived of it.
        if (ownStarted && ownState && !ownAssembly.empty())
            got = DecodeOwnAssembly(true, picture, width, height);
        ownStarted = true;
        ownTimestamp = packet->GetTimestamp();
        ownAssembly.clear();
        ownEbit = 0;
        ownUsable = true;
    } else if (seq != uint16_t(expectedSequence)) {
        // A lost packet: the picture is taken up again at the next start code, and the decoder
        // conceals what lies between.
        ownUsable = false;
    }
    // Wraps with the 16-bit sequence number: 65535 is followed by 0.
    expectedSequence = uint16_t(seq + 1);
    if (!ownUsable && atStart) {
        ownUsable = true;
        ownEbit = 0;
    }
    Log(this, "ProcessVideo %d: %d", int(seq), ownUsable ? 1 : 0);
    if (!ownUsable) {
        Log(this, "Cannot process seq: %d", int(seq));
        return got;
    }
    const int src = rfc2429 ? sourceFormat : packet->GetSourceFormat();
    if (!rfc2429 && (!ownState || src != sourceFormat)) {
        h263decFree(ownState);
        sourceFormat = src;
        ownState = h263decCreate();
        ownState->sourceFormat = src;
        if (!h263decInit(ownState))
            Log(this, "OnDecode: source format %d cannot be decoded", src);
    }
    if (!ownState)
        return got;
    // The ceiling is an uncompressed 4:2:0 picture of the largest size. Past it, packets are
    // skipped until a start code or a new timestamp.
    if (ownAssembly.size() + size_t(length) > size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2) {
        Log(this, "Picture larger than its format, dropped");
        ownAssembly.clear();
        ownUsable = false;
        return got;
    }
    if (modeB || wholePictureAssembly) {
        // Two packets share a byte here. With ownEbit 3, low is 0x07: the stored byte keeps its
        // upper five bits and takes the lower three from data[0].
        if (ownEbit > 0 && sbit > 0 && !ownAssembly.empty()) {
            const uint8_t low = uint8_t((1u << ownEbit) - 1);
            ownAssembly.back() = uint8_t((ownAssembly.back() & ~low) | (data[0] & low));
            ownAssembly.insert(ownAssembly.end(), data + 1, data + length);
        } else {
            ownAssembly.insert(ownAssembly.end(), data + (sbit > 0 ? 1 : 0), data + length);
        }
    } else {
        Log(this, "Processing GOB %d [%d]", ownState->gobNumber, int(ownAssembly.size()));
        // Decodes the bytes held from the previous packet before storing these, so decoding runs
        // one packet behind until the marker or a new timestamp flushes the rest.
        if (DecodeOwnAssembly(false, picture, width, height))
            got = true;
        ownAssembly.assign(data + (sbit > 0 ? 1 : 0), data + length);
    }
    ownEbit = ebit;
    if (packet->GetMarker()) {
        Log(this, "Processing GOB %d [%d]", ownState->gobNumber, int(ownAssembly.size()));
        if (DecodeOwnAssembly(true, picture, width, height))
            got = true;
        ownAssembly.clear();
        ownUsable = false;
        // Makes the next packet begin a new picture even if it repeats this timestamp.
        ownStarted = false;
    }
    return got;
}

} // namespace vq
