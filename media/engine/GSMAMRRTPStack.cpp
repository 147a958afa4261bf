// The AMR, AMR-WB and GSM-EFR speech stack.
//
// opencore and vo-amrwbenc work in the storage format: a table-of-contents octet, then the class
// bits in the order of subjective importance, which is the order RFC 4867 carries. With the
// reorder option on (the default) they go into the payload as they are; with it off, and for the
// GSM-EFR payload, the bits are put into codec order with the sort tables.
#include "media/GSMAMRRTPStack.h"

#include "media/RTPData.h"
#include "media/engine/amrBitOrder.h"
#include "media/engine/speechStackUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

extern "C" {
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>
}

namespace vq {

namespace {

constexpr int NB_BITS[9] = {95, 103, 118, 134, 148, 159, 204, 244, 35};
constexpr int WB_BITS[10] = {132, 177, 253, 285, 317, 365, 397, 461, 477, 35};
// Storage frames are at most 61 octets (AMR-WB 23.85 with its table-of-contents octet).
constexpr int STORAGE_BYTES = 64;
constexpr int SID_CN_BITS = 35;

} // namespace

int GSMAMRRTPStack::GetAMRFrameBits(int frameType)
{
    return frameType >= 0 && frameType <= 8 ? NB_BITS[frameType] : 0;
}

int GSMAMRRTPStack::GetAMRWBFrameBits(int frameType)
{
    return frameType >= 0 && frameType <= 9 ? WB_BITS[frameType] : 0;
}

bool GSMAMRRTPStack::ReorderAMRBits(uint8_t* frame, int octets, int frameType, bool forward)
{
    int bits = 0;
    const uint8_t* table = amr::amrSortTable(frameType, bits);
    if (table == nullptr || octets * 8 < bits)
        return false;
    amr::applySortTable(frame, table, bits, forward);
    return true;
}

bool GSMAMRRTPStack::ReorderAMRWBBits(uint8_t* frame, int octets, int frameType, bool forward)
{
    int bits = 0;
    const uint16_t* table = amr::amrwbSortTable(frameType, bits);
    if (table == nullptr || octets * 8 < bits)
        return false;
    amr::applySortTable(frame, table, bits, forward);
    return true;
}

std::string amrFmtpString(bool bandwidthEfficient, bool robustSorting, int mode)
{
    char text[96];
    std::snprintf(text, sizeof text, "octet-align=%d; robust-sorting=%d; mode-set=%d", bandwidthEfficient ? 0 : 1,
                  robustSorting ? 1 : 0, mode);
    return text;
}

GSMAMRRTPStack::GSMAMRRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                               bool wideBand, int mode, double ptime, int payloadType, int debugLevel,
                               int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, speechPtime(ptime, 200), debugLevel,
               interfaceIndex),
      wideBand(wideBand), txMode(mode), modeSet(mode)
{
    SetSampleRate(wideBand ? 16000 : 8000);
}

GSMAMRRTPStack::~GSMAMRRTPStack()
{
    StopThreadsAndRing();
    Release();
}

void GSMAMRRTPStack::SetWideBand(bool on)
{
    wideBand = on;
    SetSampleRate(on ? 16000 : 8000);
}

void GSMAMRRTPStack::Release()
{
    if (nbEncoder != nullptr)
        Encoder_Interface_exit(nbEncoder);
    if (nbDecoder != nullptr)
        Decoder_Interface_exit(nbDecoder);
    if (wbEncoder != nullptr)
        E_IF_exit(wbEncoder);
    if (wbDecoder != nullptr)
        D_IF_exit(wbDecoder);
    nbEncoder = nbDecoder = wbEncoder = wbDecoder = nullptr;
}

bool GSMAMRRTPStack::Activate()
{
    Release();
    if (wideBand && !efr) {
        wbEncoder = E_IF_init();
        wbDecoder = D_IF_init();
    } else {
        nbEncoder = Encoder_Interface_init(dtx ? 1 : 0);
        nbDecoder = Decoder_Interface_init();
    }
    if ((nbEncoder == nullptr || nbDecoder == nullptr) && (wbEncoder == nullptr || wbDecoder == nullptr)) {
        Release();
        return false;
    }
    return RTPStack::Activate();
}

void GSMAMRRTPStack::Deactivate()
{
    RTPStack::Deactivate();
    Release();
}

bool GSMAMRRTPStack::IsSameAs(TransportStack* other)
{
    auto* o = dynamic_cast<GSMAMRRTPStack*>(other);
    return o != nullptr && RTPStack::IsSameAs(other) && o->bandwidthEfficient == bandwidthEfficient &&
           o->modeSet == modeSet && o->txMode == txMode;
}

int32_t GSMAMRRTPStack::GetBitRate()
{
    return (wideBand ? GetAMRWBFrameBits(txMode) : GetAMRFrameBits(txMode)) * 50;
}

bool GSMAMRRTPStack::ProcessSDP(const char* fmtp)
{
    if (!rfc4867)
        return false;
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        if (strCompareNoCase(name, "octet-align") == 0 || strCompareNoCase(name, "octet_align") == 0)
            bandwidthEfficient = fmtpNumber(value) == 0;
        else if (strCompareNoCase(name, "robust-sorting") == 0 || strCompareNoCase(name, "robust_sorting") == 0)
            robustSorting = fmtpNumber(value) != 0;
        else if (strCompareNoCase(name, "mode-set") == 0 && !isInRangeList(value, modeSet))
            modeSet = txMode = fmtpNumber(value);
    });
}

int GSMAMRRTPStack::EncodeFrame(const int16_t* pcm, uint8_t* bits)
{
    uint8_t storage[STORAGE_BYTES] = {};
    int n;
    if (wideBand) {
        n = E_IF_encode(wbEncoder, txMode, pcm, storage, dtx ? 1 : 0);
    } else {
        n = Encoder_Interface_Encode(nbEncoder, static_cast<Mode>(txMode), pcm, storage, 0);
    }
    if (n < 1 || n > STORAGE_BYTES)
        return -1;
    const int type = (storage[0] >> 3) & 15;
    if (type == SidType()) {
        // Comfort-noise bits, kept for the updates the encoder itself leaves out.
        std::memset(lastSid, 0, sizeof lastSid);
        amr::bitWriter w;
        w.writeFrom(storage + 1, SID_CN_BITS);
        std::memcpy(lastSid, w.bytes().data(), w.byteCount());
    }
    if (type == SidType() || type == NO_DATA) {
        std::memcpy(bits, lastSid, 5);
        return SidType();
    }
    if (type != txMode || n - 1 < (FrameBits(type) + 7) / 8)
        return -1;
    std::memcpy(bits, storage + 1, size_t(n - 1));
    return type;
}

void GSMAMRRTPStack::DecodeFrame(int type, const uint8_t* bits, int16_t* pcm)
{
    uint8_t storage[STORAGE_BYTES] = {};
    storage[0] = uint8_t((type << 3) | 0x04);
    std::memcpy(storage + 1, bits, size_t((FrameBits(type) + 8 + 7) / 8));
    if (wideBand)
        D_IF_decode(wbDecoder, storage, pcm, _good_frame);
    else
        Decoder_Interface_Decode(nbDecoder, storage, pcm, 0);
}

int32_t GSMAMRRTPStack::OnEncode(int16_t* samples, int32_t count, uint8_t* out)
{
    if (efr)
        return EncodeEFR(samples, count, out);
    if (wideBand)
        Log(this, "OnEncode AMRWB (rate %d)", txMode);
    else
        Log(this, "OnEncode GSMAMR");
    const bool active = wideBand ? wbEncoder != nullptr : nbEncoder != nullptr;
    if (!active || count <= 0 || !ValidMode(txMode))
        return 0;
    // At most 62 octets per frame: whatever the block, the payload stays inside the buffer.
    const int n = std::min(count / FrameSamples(), RTP_ENCODE_CAPACITY / 64);
    const bool packed = rfc4867 && bandwidthEfficient;
    const int modeBits = wideBand ? 4 : 3;

    amr::bitWriter frames;
    std::vector<int> sentTypes;
    std::vector<size_t> frameStart;
    bool anySid = false;
    for (int i = 0; i < n; ++i) {
        uint8_t bits[STORAGE_BYTES] = {};
        const int type = EncodeFrame(samples + i * FrameSamples(), bits);
        if (type < 0)
            continue;
        const bool sid = type == SidType();
        bool update = false;
        if (sid) {
            anySid = true;
            if (lastType != SidType()) {
                sidCountdown = 7;
            } else if (sidCountdown > 0) {
                --sidCountdown;
                lastType = type;
                continue;
            } else {
                update = true;
                sidCountdown = 7;
            }
        }
        lastType = type;
        if (!sid && !reorder)
            Reorder(bits, (FrameBits(type) + 7) / 8, type, false);
        frameStart.push_back(frames.byteCount());
        frames.writeFrom(bits, FrameBits(type));
        if (sid) {
            frames.write(update ? 1 : 0, 1);
            for (int b = 0; b < modeBits; ++b)
                frames.write((txMode >> b) & 1, 1);
        }
        if (!packed)
            frames.align();
        sentTypes.push_back(type);
    }

    if (sentTypes.empty()) {
        AdvanceTimestamp(uint32_t(GetPacketTime() * GetSampleRate() / 1000));
        return 0;
    }

    std::vector<uint8_t>& data = frames.bytes();
    if (robustSorting && rfc4867 && !bandwidthEfficient && sentTypes.size() > 1 && !anySid) {
        // RFC 4867 robust sorting: octet k of every frame in frame order, for k = 0, 1, ...
        std::vector<uint8_t> sorted;
        sorted.reserve(data.size());
        frameStart.push_back(data.size());
        for (size_t k = 0; sorted.size() < data.size(); ++k)
            for (size_t f = 0; f + 1 < frameStart.size(); ++f)
                if (frameStart[f] + k < frameStart[f + 1])
                    sorted.push_back(data[frameStart[f] + k]);
        data.swap(sorted);
    }

    amr::bitWriter payload;
    if (rfc4867) {
        payload.write(anyRate ? 15 : uint32_t(txMode), 4);
        if (!bandwidthEfficient)
            payload.write(0, 4);
        for (size_t i = 0; i < sentTypes.size(); ++i) {
            // The last entry written ends the table, also when later frames were suppressed.
            payload.write(i + 1 < sentTypes.size() ? 1 : 0, 1);
            payload.write(uint32_t(sentTypes[i]), 4);
            payload.write(1, 1);
            if (!bandwidthEfficient)
                payload.write(0, 2);
        }
    }
    if (packed)
        payload.writeFrom(data.data(), int(frames.bitCount()));
    else
        payload.writeFrom(data.data(), int(data.size() * 8));
    payload.align();
    std::memcpy(out, payload.bytes().data(), payload.byteCount());
    return int32_t(payload.byteCount());
}

int32_t GSMAMRRTPStack::OnDecode(RTPData* packet, int16_t* out)
{
    if (efr)
        Log(this, "OnDecode GSMEFR");
    else
        Log(this, wideBand ? "OnDecode AMRWB" : "OnDecode GSMAMR");
    const int length = packet->GetPayloadLength(true);
    const uint8_t* bytes = packet->GetPayload();
    if (length <= 0 || length > 32767 || bytes == nullptr)
        return 0;
    if (efr)
        return DecodeEFR(bytes, length, out);
    const bool active = wideBand ? wbDecoder != nullptr : nbDecoder != nullptr;
    if (!active)
        return 0;
    const bool packed = rfc4867 && bandwidthEfficient;
    const int modeBits = wideBand ? 4 : 3;

    amr::bitReader toc(bytes, size_t(length));
    std::vector<int> types;
    if (rfc4867) {
        const int cmr = int(toc.read(4));
        if (cmr != 15 && ValidMode(cmr)) {
            txMode = cmr;
            Log(this, "Assigning TX Rate %d", cmr);
        }
        if (!bandwidthEfficient && toc.read(4) != 0)
            Log(this, "Octet-align mode, but reserved bits are 0");
        while (types.size() < 11 && toc.has(bandwidthEfficient ? 6 : 8)) {
            const bool follows = toc.read(1) != 0;
            types.push_back(int(toc.read(4)));
            toc.read(1);
            if (!bandwidthEfficient)
                toc.read(2);
            if (!follows)
                break;
        }
        if (types.empty())
            return 0;
    }

    // The frame data, with robust sorting undone where it applies.
    std::vector<uint8_t> unsorted;
    const uint8_t* data = bytes;
    size_t dataLength = size_t(length);
    size_t startBit = toc.position();
    const bool anySid = std::find(types.begin(), types.end(), SidType()) != types.end();
    if (robustSorting && rfc4867 && !bandwidthEfficient && types.size() > 1 && !anySid) {
        const size_t first = startBit / 8;
        const size_t present = size_t(length) - first;
        std::vector<size_t> sizes, start;
        size_t total = 0;
        for (int t : types) {
            const size_t s = t > SidType() ? 0 : size_t(FrameBits(t) + 7) / 8;
            start.push_back(total);
            sizes.push_back(s);
            total += s;
        }
        // Cut short, the interleaved octets leave every frame incomplete: nothing is decoded.
        if (present < total)
            return 0;
        unsorted.assign(bytes + first, bytes + length);
        size_t taken = 0;
        for (size_t k = 0; taken < total; ++k)
            for (size_t f = 0; f < sizes.size(); ++f)
                if (k < sizes[f])
                    unsorted[start[f] + k] = bytes[first + taken++];
        data = unsorted.data();
        dataLength = unsorted.size();
        startBit = 0;
    }

    amr::bitReader reader(data, dataLength);
    reader.skip(startBit);
    const int room = RTP_DECODE_CAPACITY / FrameSamples();
    int frames = 0;
    for (size_t index = 0;; ++index) {
        int type;
        if (rfc4867) {
            if (index >= types.size())
                break;
            type = types[index];
        } else {
            if (reader.remainingBytes() < 2)
                break;
            type = txMode;
        }
        if (type > SidType())
            continue; // NO_DATA and the reserved types carry nothing
        const bool sid = type == SidType();
        const int bits = FrameBits(type);
        if (bits == 0 || !reader.has(size_t(bits + (sid ? 1 + modeBits : 0))))
            break;
        uint8_t frame[STORAGE_BYTES] = {};
        reader.readInto(frame, bits);
        if (sid) {
            amr::bitWriter w;
            w.writeFrom(frame, SID_CN_BITS);
            const uint32_t update = reader.read(1);
            w.write(update, 1);
            w.write(reader.read(modeBits), modeBits);
            std::memcpy(frame, w.bytes().data(), w.byteCount());
        }
        if (!packed)
            reader.align();
        if (sid) {
            DecodeFrame(type, frame, out);
            return 0;
        }
        if (!reorder)
            Reorder(frame, (bits + 7) / 8, type, true);
        if (frames == room) {
            Log(this, "%s: payload truncated to %d samples", GetCodecName(), room * FrameSamples());
            break;
        }
        DecodeFrame(type, frame, out + frames * FrameSamples());
        ++frames;
    }
    return frames * FrameSamples();
}

int32_t GSMAMRRTPStack::EncodeEFR(int16_t* samples, int32_t count, uint8_t* out)
{
    Log(this, "OnEncode GSMEFR (rate %d)", txMode);
    if (nbEncoder == nullptr || count <= 0)
        return 0;
    const int n = std::min(count / 160, RTP_ENCODE_CAPACITY / EFR_FRAME_BYTES);
    for (int i = 0; i < n; ++i) {
        uint8_t storage[STORAGE_BYTES] = {};
        // Every frame is a speech frame: the payload has no room for another kind.
        Encoder_Interface_Encode(nbEncoder, MR122, samples + i * 160, storage, 1);
        uint8_t bits[32] = {};
        std::memcpy(bits, storage + 1, 31);
        ReorderAMRBits(bits, 31, 7, false);
        amr::bitWriter w;
        w.write(0xC, 4);
        w.writeFrom(bits, 244);
        std::memcpy(out + i * EFR_FRAME_BYTES, w.bytes().data(), EFR_FRAME_BYTES);
    }
    return n * EFR_FRAME_BYTES;
}

int32_t GSMAMRRTPStack::DecodeEFR(const uint8_t* payload, int length, int16_t* out)
{
    if (nbDecoder == nullptr || length % EFR_FRAME_BYTES != 0 || length / EFR_FRAME_BYTES > 10)
        return 0;
    const int k = length / EFR_FRAME_BYTES;
    for (int i = 0; i < k; ++i) {
        amr::bitReader r(payload + i * EFR_FRAME_BYTES, EFR_FRAME_BYTES);
        if (r.read(4) != 0xC)
            return 0;
        uint8_t bits[32] = {};
        r.readInto(bits, 244);
        ReorderAMRBits(bits, 31, 7, true);
        uint8_t storage[STORAGE_BYTES] = {};
        storage[0] = uint8_t((7 << 3) | 0x04);
        std::memcpy(storage + 1, bits, 31);
        Decoder_Interface_Decode(nbDecoder, storage, out + i * 160, 0);
    }
    return k * 160;
}

} // namespace vq
