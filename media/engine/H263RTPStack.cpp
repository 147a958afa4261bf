// The H.263 stack: RFC 2190 and RFC 2429 packetising of the coded pictures and the assembly and
// decoding of received ones.
#include "media/H263RTPStack.h"

#include "framework/util/mediaSamples.h"
#include "framework/util/pictures.h"
#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"
#include "media/ffmpegBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vq {

namespace {

// A coded picture never holds more bytes than an uncompressed 16CIF picture.
constexpr size_t ASSEMBLY_LIMIT = size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2;

int bitsAt(const uint8_t* s, int length, int first, int count)
{
    int value = 0;
    for (int i = first; i < first + count; ++i) {
        const int bit = i / 8 < length ? (s[i / 8] >> (7 - i % 8)) & 1 : 0;
        value = value << 1 | bit;
    }
    return value;
}

// The picture-header fields that every RFC 2190 header repeats.
struct pictureFields {
    int src = 0, inter = 1, umv = 0, sac = 0, ap = 0, tr = 0;
};

pictureFields readPictureHeader(const uint8_t* s, int length)
{
    pictureFields f;
    if (length < 6 || s[0] != 0 || s[1] != 0 || (s[2] & 0xFC) != 0x80)
        return f;
    f.tr = bitsAt(s, length, 22, 8);
    f.src = bitsAt(s, length, 35, 3);
    if (f.src == 7) {
        // Extended picture type: the coding type is in the mandatory part.
        const int ufep = bitsAt(s, length, 38, 3);
        const int first = 41 + (ufep == 1 ? 18 : 0);
        f.inter = bitsAt(s, length, first, 3) == 0 ? 0 : 1;
        return f;
    }
    f.inter = bitsAt(s, length, 38, 1);
    f.umv = bitsAt(s, length, 39, 1);
    f.sac = bitsAt(s, length, 40, 1);
    f.ap = bitsAt(s, length, 41, 1);
    return f;
}

// Byte positions of the start codes (picture and GOB starts are byte-aligned in the stream).
std::vector<int> startCodes(const uint8_t* s, int length)
{
    std::vector<int> starts;
    for (int p = 0; p + 2 < length; ++p)
        if (s[p] == 0 && s[p + 1] == 0 && (s[p + 2] & 0x80))
            starts.push_back(p);
    return starts;
}

struct macroblockRecord {
    int64_t bit;
    int quant, gobn, mba, hmv1, vmv1, hmv2, vmv2;
};

} // namespace

H263RTPStack::H263RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int format,
                           int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, videoFormatWidth(format), videoFormatHeight(format),
                    payloadType, debugLevel, interfaceIndex)
{
    payloadLimit = 1024;
    encodeWithFfmpeg = true;
}

H263RTPStack::~H263RTPStack()
{
    StopThreadsAndRing();
    ReleaseOwnDecoder();
}

bool H263RTPStack::Activate()
{
    if (ownDecoder) {
        // The own decoder's state comes with the first picture.
        ReleaseOwnDecoder();
        ssrcSeen = false;
        if (!VideoRTPStack::Activate())
            return false;
        lastPictureTime = NowMs();
        return true;
    }
    if (builtInCodec) {
        lavcSetup(&builtInDecoder, true);
        lavcSetupH263(&builtInEncoder, true);
    }
    if (!LoadCodecLibrary()) {
        Log(this, "Cannot open H263 coder/decoder");
        UnloadCodecLibrary();
        return false;
    }
    decoderCodec = dll_avcodec_find_decoder(FFMPEG_H263, module);
    encoderCodec = dll_avcodec_find_encoder(h263Plus ? FFMPEG_H263P : FFMPEG_H263, module);
    if (!decoderCodec) {
        Log(this, "Cannot find H263 decoder");
        return false;
    }
    if (!encoderCodec) {
        Log(this, "Cannot find H263 encoder");
        return false;
    }
    if (!OpenEncoder(encoderWidth, encoderHeight) || !OpenDecoder())
        return false;
    ResetAssembly();
    ssrcSeen = false;
    expectedSequence = -1;
    sourceFormat = 0;
    if (!VideoRTPStack::Activate())
        return false;
    lastPictureTime = NowMs();
    return true;
}

void H263RTPStack::Deactivate()
{
    VideoRTPStack::Deactivate();
    if (ownDecoder) {
        ReleaseOwnDecoder();
    } else {
        FreeEncoder();
        FreeDecoder();
        UnloadCodecLibrary();
    }
    Log(this, "H263RTPStack deactivated");
}

void H263RTPStack::ConfigureEncoder(void* context)
{
    // GOB headers where a packet would pass the limit, and macroblock records close enough for a
    // mode-B header (8 bytes) and the data to fit.
    dll_av_opt_set(context, "ps", std::to_string(payloadLimit).c_str(), module);
    if (!rfc2429)
        dll_av_opt_set(context, "mb_info", std::to_string(std::max(64, payloadLimit - 8)).c_str(), module);
}

bool H263RTPStack::OpenDecoder()
{
    ResetAssembly();
    return VideoRTPStack::OpenDecoder();
}

void H263RTPStack::ConfigureDecoder(void* context)
{
    // The size the received source format announces (0 x 0 before any or for SRC 0).
    auto* c = static_cast<AVCodecContext*>(context);
    c->width = sourceFormat > 0 ? videoFormatWidth(sourceFormat) : 0;
    c->height = sourceFormat > 0 ? videoFormatHeight(sourceFormat) : 0;
}

int H263RTPStack::EncodeVideo(const uint8_t* picture, int length, uint8_t* output)
{
    // The built-in engine leaves the picture it encoded in output.
    const int n = builtInCodec ? (VideoRTPStack::EncodeVideo(picture, length, output), builtInLength)
                               : VideoRTPStack::EncodeVideo(picture, length, output);
    if (n <= 0 || fixedFragmentation)
        return n;
    if (rfc2429)
        PacketiseRFC2429(output, n, payloadLimit,
                         [this](const uint8_t* payload, int size, bool last) { SendPayload(payload, size, last); });
    else
        PacketiseRFC2190(output, n, sideData.data(), sideLength, payloadLimit,
                         [this](const uint8_t* data, int size, const uint8_t* header, int headerLength, bool last) {
                             OnRFC2190CallBack(data, size, header, headerLength, this, last);
                         });
    return n;
}

void H263RTPStack::SendFrame(const uint8_t* payload, int32_t length)
{
    if (!fixedFragmentation || length <= 0)
        return;
    // Plain chunks of the payload limit, each behind a mode-A header.
    const pictureFields f = readPictureHeader(payload, length);
    const int room = std::max(1, payloadLimit - 4);
    for (int at = 0; at < length; at += room) {
        const int n = std::min(room, length - at);
        const uint8_t header[4] = {0, uint8_t(f.src << 5 | f.inter << 4), 0, 0};
        OnRFC2190CallBack(payload + at, n, header, 4, this, at + n >= length);
    }
}

void H263RTPStack::OnRFC2190CallBack(const uint8_t* data, int length, const uint8_t* header, int headerLength, void*,
                                     bool last)
{
    if (length < 0 || headerLength < 0 || headerLength > 12)
        return;
    sendBuffer.resize(size_t(length) + 12 + RTP_RED_ROOM);
    int size = 0;
    if (!rfc2429) {
        std::memcpy(sendBuffer.data(), header, size_t(headerLength));
        std::memcpy(sendBuffer.data() + headerLength, data, size_t(length));
        size = headerLength + length;
        if (spareBitChannel && headerLength >= 4)
            FillSpareBits(sendBuffer.data() + headerLength, length, header[0] >> 3 & 7, header[0] & 7);
    } else {
        const bool start = headerLength == 4 && length >= 2;
        sendBuffer[0] = start ? 0x04 : 0x00;
        sendBuffer[1] = 0;
        const int skip = start ? 2 : 0;
        std::memcpy(sendBuffer.data() + 2, data + skip, size_t(length - skip));
        size = 2 + length - skip;
    }
    SendPayload(sendBuffer.data(), size, last);
}

void H263RTPStack::SendPayload(const uint8_t* payload, int length, bool last)
{
    if (GetHoldTx() && !GetSendOnHold())
        return;
    if (packetBuffer.size() < size_t(length) + RTP_RED_ROOM)
        packetBuffer.resize(size_t(length) + RTP_RED_ROOM);
    std::memmove(packetBuffer.data(), payload, size_t(length));
    uint8_t* buffer = packetBuffer.data();
    int32_t size = length;
    AddRedundancy(buffer, size);
    const int pt = int(GetPayloadType() & 0x7F);
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(pt, GetSequenceNumber(), GetTimestamp(), GetSSRC(), buffer, size, last ? 1 : 0);
    SendData(packet, false);
    if (duplicateSending) {
        auto* copy = new RTPRFC2833Data(this, nullptr, 0, nullptr);
        copy->Build(pt, 5000, GetTimestamp(), GetSSRC(), buffer, size, last ? 1 : 0);
        SendData(copy, false);
    }
    SetSequenceNumber(uint16_t(GetSequenceNumber() + 1));
    if (last) {
        const int64_t now = NowMs();
        // 90 kHz from the elapsed milliseconds, computed wide so that long pauses do not wrap.
        AdvanceTimestamp(uint32_t(uint64_t(now - lastPictureTime) * 90));
        lastPictureTime = now;
    }
}

void H263RTPStack::SendSpareBitFrame(const uint8_t* data, int length, uint8_t control, uint8_t second)
{
    if (length < 0 || (length > 0 && !data))
        return;
    std::vector<uint8_t> body;
    body.reserve(size_t(length) + 6);
    body.push_back(uint8_t(control | 1));
    body.push_back(second);
    body.insert(body.end(), data, data + length);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), data, uInt(length));
    for (int shift = 24; shift >= 0; shift -= 8)
        body.push_back(uint8_t(crc >> shift));
    // A marker or escape byte inside the frame goes as 0x7D and the byte XOR 0x20, so that the
    // frame ends only at its closing marker.
    std::vector<uint8_t> frame;
    frame.reserve(body.size() * 2 + 2);
    frame.push_back(0x7E);
    for (uint8_t b : body) {
        if (b == 0x7E || b == 0x7D) {
            frame.push_back(0x7D);
            frame.push_back(uint8_t(b ^ 0x20));
        } else {
            frame.push_back(b);
        }
    }
    frame.push_back(0x7E);
    framePending = true;
    LoadSpareBitBuffer(frame.data(), int(frame.size()));
}

void H263RTPStack::LoadSpareBitBuffer(const uint8_t* bytes, int length)
{
    sendBits.assign(bytes, bytes + (bytes && length > 0 ? length : 0));
    sendBitAt = 0;
}

uint32_t H263RTPStack::NextSpareBits(int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        int bit = 0;
        if (sendBitAt < sendBits.size() * 8) {
            bit = sendBits[sendBitAt / 8] >> (7 - sendBitAt % 8) & 1;
            ++sendBitAt;
        }
        value = value << 1 | uint32_t(bit);
    }
    if (framePending && sendBitAt >= sendBits.size() * 8) {
        framePending = false;
        OnSpareBitFrameSent();
    }
    return value;
}

void H263RTPStack::FillSpareBits(uint8_t* data, int length, int sbit, int ebit)
{
    if (length <= 0 || sbit + ebit >= 8 * length)
        return;
    if (sbit > 0)
        data[0] = uint8_t((data[0] & (0xFF >> sbit)) | NextSpareBits(sbit) << (8 - sbit));
    if (ebit > 0)
        data[length - 1] = uint8_t((data[length - 1] & (0xFF << ebit)) | NextSpareBits(ebit));
}

void H263RTPStack::CollectSpareBits(const uint8_t* data, int length, int sbit, int ebit)
{
    if (length <= 0 || sbit + ebit >= 8 * length)
        return;
    if (sbit > 0)
        receiveBits.WriteBits(uint32_t(data[0] >> (8 - sbit)), sbit);
    if (ebit > 0)
        receiveBits.WriteBits(uint32_t(data[length - 1]) & ((1u << ebit) - 1), ebit);
    constexpr int FRAME_LIMIT = 1024;
    uint8_t frame[FRAME_LIMIT];
    for (;;) {
        const int n = receiveBits.SplitAtMarker(0x7E, frame, FRAME_LIMIT);
        if (n > 6) {
            int kept = 0;
            for (int i = 0; i < n; ++i)
                frame[kept++] = frame[i] == 0x7D && i + 1 < n ? uint8_t(frame[++i] ^ 0x20) : frame[i];
            if (kept > 6)
                CheckSpareBitFrame(frame, kept);
        }
        if (n >= 0)
            continue;
        // Nothing framed within the limit (no marker, or an opening one never closed): the last
        // byte stays, so that a marker begun in it is still found.
        if (receiveBits.GetDataLength() > uint32_t(FRAME_LIMIT)) {
            receiveBits.KeepLastByte();
            receiveBits.SetPosition(1, 0);
        }
        return;
    }
}

void H263RTPStack::CheckSpareBitFrame(const uint8_t* frame, int length)
{
    if (!frame || length <= 6)
        return;
    const uint8_t* data = frame + 2;
    const int n = length - 6;
    const uint8_t* c = frame + length - 4;
    const uint32_t carried = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
    if (uint32_t(crc32(crc32(0L, Z_NULL, 0), data, uInt(n))) == carried)
        OnSpareBitFrame(data, n);
    else
        OnSpareBitFrameError();
}

void H263RTPStack::PacketiseRFC2190(const uint8_t* stream, int length, const uint8_t* records, int recordBytes,
                                    int limit, const rfc2190Emit& emit)
{
    if (!stream || length <= 0 || limit <= 8)
        return;
    const pictureFields f = readPictureHeader(stream, length);
    const std::vector<int> starts = startCodes(stream, length);
    std::vector<macroblockRecord> mbs;
    for (int at = 0; records && at + 12 <= recordBytes; at += 12) {
        const uint8_t* r = records + at;
        const int64_t bit = int64_t(uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24);
        if (bit > 0 && bit < int64_t(length) * 8)
            mbs.push_back({bit, r[4], r[5], r[6] | r[7] << 8, r[8], r[9], r[10], r[11]});
    }
    const int64_t totalBits = int64_t(length) * 8;
    int64_t cur = 0;
    const macroblockRecord* curRecord = nullptr;
    while (cur < totalBits) {
        const int curByte = int(cur / 8);
        const int headerLength = curRecord ? 8 : 4;
        const int room = limit - headerLength;
        int64_t endBit = -1;
        const macroblockRecord* endRecord = nullptr;
        if (length - curByte <= room) {
            endBit = totalBits;
        } else {
            for (int p : starts)
                if (int64_t(p) * 8 > cur && p - curByte <= room)
                    endBit = int64_t(p) * 8;
            if (endBit < 0) {
                for (const macroblockRecord& m : mbs)
                    if (m.bit > cur && (m.bit + 7) / 8 - curByte <= room) {
                        endBit = m.bit;
                        endRecord = &m;
                    }
            }
            if (endBit < 0) {
                // No place to cut within the limit: the rest of the GOB goes out whole.
                auto next = std::upper_bound(starts.begin(), starts.end(), curByte);
                endBit = next == starts.end() ? totalBits : int64_t(*next) * 8;
            }
        }
        const int endByte = int((endBit + 7) / 8);
        const int sbit = int(cur % 8);
        const int ebit = int((8 - endBit % 8) % 8);
        uint8_t header[8] = {};
        if (!curRecord) {
            header[0] = uint8_t(sbit << 3 | ebit);
            header[1] = uint8_t(f.src << 5 | f.inter << 4 | f.umv << 3 | f.sac << 2 | f.ap << 1);
            header[2] = 0;
            header[3] = uint8_t(f.tr);
        } else {
            const macroblockRecord& m = *curRecord;
            header[0] = uint8_t(0x80 | sbit << 3 | ebit);
            header[1] = uint8_t(f.src << 5 | (m.quant & 0x1F));
            header[2] = uint8_t((m.gobn & 0x1F) << 3 | (m.mba >> 6 & 0x07));
            header[3] = uint8_t((m.mba & 0x3F) << 2);
            header[4] = uint8_t(f.inter << 7 | f.umv << 6 | f.sac << 5 | f.ap << 4 | (m.hmv1 >> 3 & 0x0F));
            header[5] = uint8_t((m.hmv1 & 0x07) << 5 | (m.vmv1 >> 2 & 0x1F));
            header[6] = uint8_t((m.vmv1 & 0x03) << 6 | (m.hmv2 >> 1 & 0x3F));
            header[7] = uint8_t((m.hmv2 & 0x01) << 7 | (m.vmv2 & 0x7F));
        }
        emit(stream + curByte, endByte - curByte, header, headerLength, endBit >= totalBits);
        cur = endBit;
        curRecord = endRecord;
    }
}

void H263RTPStack::PacketiseRFC2429(const uint8_t* stream, int length, int limit, const rfc2429Emit& emit)
{
    if (!stream || length <= 0 || limit <= 2)
        return;
    const std::vector<int> starts = startCodes(stream, length);
    std::vector<uint8_t> payload(size_t(limit) + 2);
    int cur = 0;
    while (cur < length) {
        const bool start = std::binary_search(starts.begin(), starts.end(), cur);
        const int skip = start ? 2 : 0;
        const int room = limit - 2 + skip;
        int end = -1;
        if (length - cur <= room) {
            end = length;
        } else {
            for (int p : starts)
                if (p > cur && p - cur <= room)
                    end = p;
            if (end < 0)
                end = cur + room;
        }
        payload[0] = start ? 0x04 : 0x00;
        payload[1] = 0;
        std::memcpy(payload.data() + 2, stream + cur + skip, size_t(end - cur - skip));
        emit(payload.data(), 2 + end - cur - skip, end >= length);
        cur = end;
    }
}

void H263RTPStack::ResetAssembly()
{
    assembly.clear();
    assembling = false;
    carry = 0;
    carryBits = 0;
    broken = false;
}

bool H263RTPStack::DecodeAssembly(uint8_t* picture, int* width, int* height)
{
    if (builtInCodec) {
        int w = 0, h = 0, key = 0;
        planar.resize(size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2);
        const int got = assembly.size() >= 4 ? lavcDecodeFrame(&builtInDecoder, assembly.data(), int(assembly.size()),
                                                               planar.data(), int(planar.size()), &w, &h, &key)
                                             : 0;
        ResetAssembly();
        if (!got || w > VIDEO_MAX_WIDTH || h > VIDEO_MAX_HEIGHT || w % 2 || h % 2 ||
            !yuv420ToRgb24(planar.data(), picture, w, h, true, false))
            return false;
        if (key)
            MarkKeyPicture();
        *width = w;
        *height = h;
        return true;
    }
    if (assembly.size() < 4 || !decoderContext) {
        ResetAssembly();
        return false;
    }
    int got = 0;
    const int used = dll_avcodec_decode_video(decoderContext, decoderPicture, &got, assembly.data(),
                                              int(assembly.size()), module);
    ResetAssembly();
    if (used < 0 || !got) {
        Log(this, "Marker is ON, however no picture was decoded");
        return false;
    }
    if (!DecodedPictureToRgb(picture, width, height))
        return false;
    Log(this, "OnDecode H263, Width: %d, Height: %d, Sequence: %d", *width, *height, expectedSequence - 1);
    return true;
}

bool H263RTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    // Decoding never overlaps encoding or another decode of this stack.
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (rfc2429)
        packet->ParseRFC2429();
    else
        packet->ParseRFC2190();
    const uint8_t* data = packet->GetVideoPayload();
    int length = packet->GetVideoPayloadLength();
    if (!data || length < 2)
        return false;
    if (sourceLock) {
        if (ssrcSeen && packet->GetSSRC() != firstSsrc)
            return false;
        ssrcSeen = true;
        firstSsrc = packet->GetSSRC();
    }
    if (!rfc2429 && packet->GetInterFlag() == 0)
        MarkKeyPicture();
    if (spareBitChannel && !rfc2429)
        CollectSpareBits(data, length, packet->GetStartBit(), packet->GetEndBit());
    if (ownDecoder)
        return DecodeOwn(packet, data, length, picture, width, height);

    bool got = false;
    const uint16_t seq = packet->GetSequenceNumber();
    const bool inOrder = expectedSequence < 0 || seq == uint16_t(expectedSequence);
    expectedSequence = uint16_t(seq + 1);
    if (assembling && packet->GetTimestamp() != assemblyTimestamp) {
        // The previous picture lost its last packet: decode what arrived of it.
        if (!broken || !assembly.empty())
            got = DecodeAssembly(picture, width, height);
        ResetAssembly();
    } else if (!inOrder) {
        broken = true;
        carryBits = 0;
    }
    if (!rfc2429 && packet->GetSourceFormat() != sourceFormat) {
        // A new picture size: the decoder starts afresh at it, with nothing of the old pictures.
        sourceFormat = packet->GetSourceFormat();
        Log(this, "OnDecode: source format %d, reopening the decoder", sourceFormat);
        if (!OpenDecoder())
            return got;
    }
    if (!assembling) {
        assembling = true;
        assemblyTimestamp = packet->GetTimestamp();
        broken = broken || !inOrder;
    }

    // A packet that begins at a start code (and on a byte) lets a broken picture go on.
    const int sbit = rfc2429 ? 0 : packet->GetStartBit();
    const int ebit = rfc2429 ? 0 : packet->GetEndBit();
    const bool atStart = data[0] == 0 && data[1] == 0 && sbit == 0 && (rfc2429 || packet->GetModeFlag() == 0);
    if (broken && atStart) {
        broken = false;
        carryBits = 0;
    }
    if (!broken) {
        if (assembly.size() + size_t(length) > ASSEMBLY_LIMIT) {
            Log(this, "Picture larger than %d bytes, dropped", int(ASSEMBLY_LIMIT));
            ResetAssembly();
            assembling = true;
            assemblyTimestamp = packet->GetTimestamp();
            broken = true;
        } else if (sbit > 0 && carryBits == 0) {
            // The first byte's upper bits belong to a byte that never arrived.
            broken = true;
        } else {
            const size_t at = assembly.size();
            assembly.insert(assembly.end(), data, data + length);
            if (sbit > 0)
                assembly[at] = uint8_t(carry | (assembly[at] & (0xFF >> sbit)));
            carryBits = 0;
            if (ebit > 0) {
                carry = uint8_t(assembly.back() & (0xFF << ebit));
                carryBits = 8 - ebit;
                assembly.pop_back();
            }
        }
    }
    if (packet->GetMarker()) {
        if (carryBits > 0) {
            assembly.push_back(carry);
            carryBits = 0;
        }
        if (DecodeAssembly(picture, width, height))
            got = true;
        ResetAssembly();
    }
    return got;
}

} // namespace vq
