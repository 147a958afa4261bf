// The MPEG-1/2 stack: RFC 2250 packets of the coded pictures and the assembly and decoding of
// received ones.
#include "media/MPEGVideoRTPStack.h"

#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"
#include "media/ffmpegBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// A coded picture never holds more bytes than an uncompressed 16CIF picture.
constexpr size_t ASSEMBLY_LIMIT = size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2;
constexpr int HEADER_LENGTH = 4;

} // namespace

MPEGVideoRTPStack::MPEGVideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                                     int width, int height, int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, width, height, payloadType, debugLevel,
                    interfaceIndex),
      assembly(ASSEMBLY_LIMIT, true)
{
    payloadLimit = 1024;
    lastPictureTime = NowMs();
}

MPEGVideoRTPStack::~MPEGVideoRTPStack() { StopThreadsAndRing(); }

bool MPEGVideoRTPStack::Activate()
{
    FreeEncoder();
    FreeDecoder();
    if (!LoadCodecLibrary()) {
        Log(this, "Cannot open MPEG1/2 coder/decoder");
        UnloadCodecLibrary();
        return false;
    }
    const int id = mpeg1 ? FFMPEG_MPEG1VIDEO : FFMPEG_MPEG2VIDEO;
    decoderCodec = dll_avcodec_find_decoder(id, module);
    encoderCodec = dll_avcodec_find_encoder(id, module);
    if (!decoderCodec) {
        Log(this, "Cannot find MPV decoder");
        return false;
    }
    if (!encoderCodec) {
        Log(this, "Cannot find MPV encoder");
        return false;
    }
    if (!OpenCodecs(encoderWidth, encoderHeight) || !VideoRTPStack::Activate())
        return false;
    lastPictureTime = NowMs();
    return true;
}

void MPEGVideoRTPStack::Deactivate()
{
    VideoRTPStack::Deactivate();
    FreeEncoder();
    FreeDecoder();
    UnloadCodecLibrary();
    Log(this, "MPEGVideoRTPStack deactivated");
}

void MPEGVideoRTPStack::ConfigureEncoder(void* context)
{
    auto* c = static_cast<AVCodecContext*>(context);
    // Slices of about one packet, the header taken off.
    dll_av_opt_set(c, "ps", std::to_string(std::max(64, payloadLimit - (rfc2250 ? HEADER_LENGTH : 0))).c_str(),
                   module);
    // Frame rates beyond the standard table (MPEG-1 has no 20 a second) take the nearest code.
    c->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    // Pictures leave in the order they are given, each with the time it is sent: no B pictures,
    // each picture out of the encoder at once, and MPEG-2 receivers told they need not hold a
    // picture back.
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
}

bool MPEGVideoRTPStack::OpenDecoder()
{
    assembly.reset();
    return VideoRTPStack::OpenDecoder();
}

void MPEGVideoRTPStack::SendFrame(const uint8_t* encoded, int32_t length)
{
    const int limit = std::max(1, payloadLimit - (rfc2250 ? HEADER_LENGTH : 0));
    int type = mpegvideo::pictureCodingType(encoded, length);
    if (type < 1 || type > 3)
        type = lastPictureType;
    const std::vector<mpegvideo::run> runs = mpegvideo::packRuns(encoded, length, limit, false);
    for (size_t i = 0; i < runs.size(); ++i) {
        const mpegvideo::run& r = runs[i];
        SendMpegPacket(encoded + r.offset, r.length, i + 1 == runs.size(),
                       mpegvideo::holdsSequenceHeader(encoded + r.offset, r.length), r.begins, r.ends, type);
    }
    ++temporalReference;
}

void MPEGVideoRTPStack::SendMpegPacket(const uint8_t* data, int length, bool marker, bool sequenceHeader, bool begins,
                                       bool ends, int pictureType)
{
    if (GetHoldTx() && !GetSendOnHold())
        return;
    sendBuffer.resize(size_t(length) + HEADER_LENGTH + RTP_RED_ROOM);
    int32_t size = 0;
    if (rfc2250) {
        // MBZ, T = 0, TR (10 bits); AN = N = 0, S, B, E, P (3 bits); no motion vector fields.
        sendBuffer[0] = 0;
        sendBuffer[1] = temporalReference;
        sendBuffer[2] = uint8_t((sequenceHeader ? 0x20 : 0) | (begins ? 0x10 : 0) | (ends ? 0x08 : 0) |
                                (pictureType & 7));
        sendBuffer[3] = 0;
        size = HEADER_LENGTH;
    }
    std::memcpy(sendBuffer.data() + size, data, size_t(length));
    size += length;
    RTPStack::AddRedundancy(sendBuffer.data(), size);
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(int(GetPayloadType() & 0x7F), GetSequenceNumber(), GetTimestamp(), GetSSRC(), sendBuffer.data(),
                  size, marker ? 1 : 0);
    SendData(packet, false);
    SetSequenceNumber(uint16_t(GetSequenceNumber() + 1));
    if (marker) {
        const int64_t now = NowMs();
        // At least one tick, so that pictures never share a timestamp.
        AdvanceTimestamp(uint32_t(std::max<uint64_t>(1, uint64_t(now - lastPictureTime) * 90)));
        lastPictureTime = now;
    }
}

bool MPEGVideoRTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    packet->ParseHeader();
    const uint8_t* payload = packet->GetPayload();
    int length = packet->GetPayloadLength(true);
    // Every received packet carries the video-specific header, and with T set the MPEG-2
    // extension header after it.
    if (!payload || length < HEADER_LENGTH)
        return false;
    const int skip = (payload[0] & 0x04) ? 2 * HEADER_LENGTH : HEADER_LENGTH;
    if (length < skip)
        return false;
    payload += skip;
    length -= skip;
    bool got = false;
    for (const std::vector<uint8_t>& unit :
         assembly.add(packet->GetSequenceNumber(), packet->GetTimestamp(), packet->GetMarker() != 0, payload, length)) {
        int decoded = 0;
        if (!decoderContext ||
            dll_avcodec_decode_video(decoderContext, decoderPicture, &decoded, unit.data(), int(unit.size()), module) <
                0 ||
            !decoded)
            continue;
        if (DecodedPictureToRgb(picture, width, height)) {
            Log(this, "New MPEG1/2 frame");
            got = true;
        }
    }
    if (*assembly.lastDrop())
        Log(this, "MPEG1/2 picture dropped: %s", assembly.lastDrop());
    return got;
}

} // namespace vq
