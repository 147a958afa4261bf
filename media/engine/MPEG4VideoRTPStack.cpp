// The MPEG-4 part 2 stack: RFC 3016 packets of the coded pictures and the assembly and decoding
// of received ones.
#include "media/MPEG4VideoRTPStack.h"

#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"
#include "media/ffmpegBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

// A coded picture never holds more bytes than an uncompressed 16CIF picture.
constexpr size_t ASSEMBLY_LIMIT = size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2;

std::string trimmed(const std::string& text)
{
    size_t from = 0, to = text.size();
    while (from < to && std::isspace(static_cast<unsigned char>(text[from])))
        ++from;
    while (to > from && std::isspace(static_cast<unsigned char>(text[to - 1])))
        --to;
    return text.substr(from, to - from);
}

} // namespace

MPEG4VideoRTPStack::MPEG4VideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                                       int width, int height, int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, width, height, payloadType, debugLevel,
                    interfaceIndex),
      assembly(ASSEMBLY_LIMIT, false)
{
    payloadLimit = 1024;
    level = 1;
    profile = 0;
    lastPictureTime = NowMs();
}

MPEG4VideoRTPStack::~MPEG4VideoRTPStack() { StopThreadsAndRing(); }

bool MPEG4VideoRTPStack::Activate()
{
    FreeEncoder();
    FreeDecoder();
    if (!LoadCodecLibrary()) {
        Log(this, "Cannot open MPEG4Video coder/decoder");
        UnloadCodecLibrary();
        return false;
    }
    decoderCodec = dll_avcodec_find_decoder(FFMPEG_MPEG4, module);
    encoderCodec = dll_avcodec_find_encoder(FFMPEG_MPEG4, module);
    if (!decoderCodec) {
        Log(this, "Cannot find MP4V-ES decoder");
        return false;
    }
    if (!encoderCodec) {
        Log(this, "Cannot find MP4V-ES encoder");
        return false;
    }
    if (!OpenCodecs(encoderWidth, encoderHeight) || !VideoRTPStack::Activate())
        return false;
    lastPictureTime = NowMs();
    return true;
}

void MPEG4VideoRTPStack::Deactivate()
{
    VideoRTPStack::Deactivate();
    FreeEncoder();
    FreeDecoder();
    UnloadCodecLibrary();
    Log(this, "MPEG4VideoRTPStack deactivated");
}

void MPEG4VideoRTPStack::ConfigureEncoder(void* context)
{
    VideoRTPStack::ConfigureEncoder(context);
    auto* c = static_cast<AVCodecContext*>(context);
    c->profile = profile;
    c->level = level;
    c->max_b_frames = 0;
    c->rc_min_rate = bitRate;
    dll_av_opt_set(c, "qsquish", "0", module);
    dll_av_opt_set(c, "lmin", "236", module);
    dll_av_opt_set(c, "lmax", "3658", module);
}

bool MPEG4VideoRTPStack::OpenDecoder()
{
    assembly.reset();
    return VideoRTPStack::OpenDecoder();
}

bool MPEG4VideoRTPStack::ProcessSDP(const std::string& fmtp)
{
    if (fmtp.empty())
        return false;
    size_t at = 0;
    while (at <= fmtp.size()) {
        const size_t end = std::min(fmtp.find(';', at), fmtp.size());
        const std::string item = fmtp.substr(at, end - at);
        const size_t equals = item.find('=');
        if (equals != std::string::npos) {
            std::string name = trimmed(item.substr(0, equals));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            if (name == "profile-level-id") {
                level = int(std::strtol(trimmed(item.substr(equals + 1)).c_str(), nullptr, 10)) & 15;
                profile = 0;
            }
        }
        at = end + 1;
    }
    return true;
}

void MPEG4VideoRTPStack::SendFrame(const uint8_t* encoded, int32_t length)
{
    const std::vector<mpegvideo::run> runs = mpegvideo::packRuns(encoded, length, payloadLimit, true);
    for (size_t i = 0; i < runs.size(); ++i)
        SendPacket(encoded + runs[i].offset, runs[i].length, i + 1 == runs.size());
}

void MPEG4VideoRTPStack::SendPacket(const uint8_t* data, int length, bool marker)
{
    if (GetHoldTx() && !GetSendOnHold())
        return;
    sendBuffer.resize(size_t(length) + RTP_RED_ROOM);
    std::memcpy(sendBuffer.data(), data, size_t(length));
    int32_t size = length;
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

bool MPEG4VideoRTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    packet->ParseHeader();
    const uint8_t* payload = packet->GetPayload();
    const int length = packet->GetPayloadLength(true);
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
            Log(this, "New MPEG4 frame");
            got = true;
        }
    }
    if (*assembly.lastDrop())
        Log(this, "MPEG4 picture dropped: %s", assembly.lastDrop());
    return got;
}

} // namespace vq
