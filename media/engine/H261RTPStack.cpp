// The H.261 stack: GOB-run packetising of the coded pictures and the assembly and decoding of
// received ones.
#include "media/H261RTPStack.h"

#include "framework/util/mediaSamples.h"
#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"
#include "media/ffmpegBinding.h"

#include <cstring>
#include <vector>

namespace vq {

namespace {

constexpr size_t ASSEMBLY_LIMIT = size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2;

// Bit positions of the start codes (fifteen zeros and a one, at any bit).
std::vector<int64_t> gobStarts(const uint8_t* s, int length)
{
    std::vector<int64_t> starts;
    int zeros = 0;
    for (int64_t bit = 0; bit < int64_t(length) * 8; ++bit) {
        if ((s[bit / 8] >> (7 - bit % 8)) & 1) {
            if (zeros >= 15)
                starts.push_back(bit - 15);
            zeros = 0;
        } else {
            ++zeros;
        }
    }
    return starts;
}

} // namespace

H261RTPStack::H261RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                           int height, int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, width >= 1 && width <= 8 ? videoFormatWidth(width) : width,
                    width >= 1 && width <= 8 ? videoFormatHeight(width) : height, payloadType, debugLevel,
                    interfaceIndex)
{
    payloadLimit = 1024;
    SetPayloadType(31);
}

H261RTPStack::~H261RTPStack() { StopThreadsAndRing(); }

bool H261RTPStack::Activate()
{
    if (!LoadCodecLibrary()) {
        Log(this, "Cannot open H261 coder/decoder");
        UnloadCodecLibrary();
        return false;
    }
    decoderCodec = dll_avcodec_find_decoder(FFMPEG_H261, module);
    encoderCodec = dll_avcodec_find_encoder(FFMPEG_H261, module);
    if (!decoderCodec) {
        Log(this, "Cannot find H.261 decoder");
        return false;
    }
    if (!encoderCodec) {
        Log(this, "Cannot find H.261 encoder");
        return false;
    }
    if (!OpenEncoder(encoderWidth, encoderHeight) || !OpenDecoder())
        return false;
    assembly.clear();
    carryBits = 0;
    havePicture = false;
    expectedSequence = -1;
    if (!VideoRTPStack::Activate())
        return false;
    lastPictureTime = NowMs();
    return true;
}

void H261RTPStack::Deactivate()
{
    VideoRTPStack::Deactivate();
    FreeEncoder();
    FreeDecoder();
    UnloadCodecLibrary();
    Log(this, "H261RTPStack deactivated");
}

void H261RTPStack::ConfigureEncoder(void* context)
{
    dll_av_opt_set(context, "ps", std::to_string(payloadLimit).c_str(), module);
    dll_av_opt_set(context, "strict", "-2", module);
}

void H261RTPStack::SendFrame(const uint8_t* payload, int32_t length)
{
    PacketiseRFC4587(payload, length, payloadLimit, lastPictureType == 1,
                     [this](const uint8_t* data, int size, const uint8_t* header, bool last) {
                         SendPacket(data, size, last, header[0] >> 1 & 1, header[0] & 1, header[0] >> 5,
                                    header[0] >> 2 & 7, 0, 0, 0, 0, 0);
                     });
}

void H261RTPStack::SendPacket(const uint8_t* data, int length, bool marker, int i, int v, int sbit, int ebit, int gobn,
                              int mbap, int quant, int hmvd, int vmvd)
{
    if (length < 0 || (GetHoldTx() && !GetSendOnHold()))
        return;
    std::vector<uint8_t> buffer(size_t(length) + 4 + RTP_RED_ROOM);
    buffer[0] = uint8_t((sbit & 7) << 5 | (ebit & 7) << 2 | (i & 1) << 1 | (v & 1));
    buffer[1] = uint8_t((gobn & 15) << 4 | (mbap & 31) >> 1);
    buffer[2] = uint8_t((mbap & 1) << 7 | (quant & 31) << 2 | (hmvd & 31) >> 3);
    buffer[3] = uint8_t((hmvd & 7) << 5 | (vmvd & 31));
    std::memcpy(buffer.data() + 4, data, size_t(length));
    int32_t size = length + 4;
    AddRedundancy(buffer.data(), size);
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(int(GetPayloadType() & 0x7F), GetSequenceNumber(), GetTimestamp(), GetSSRC(), buffer.data(), size,
                  marker ? 1 : 0);
    SendData(packet, false);
    SetSequenceNumber(uint16_t(GetSequenceNumber() + 1));
    if (marker) {
        const int64_t now = NowMs();
        AdvanceTimestamp(uint32_t(uint64_t(now - lastPictureTime) * 90));
        lastPictureTime = now;
    }
}

void H261RTPStack::PacketiseRFC4587(const uint8_t* stream, int length, int limit, bool intra, const rfc4587Emit& emit)
{
    if (!stream || length <= 0 || limit <= 4)
        return;
    const std::vector<int64_t> starts = gobStarts(stream, length);
    const int64_t total = int64_t(length) * 8;
    const int room = limit - 4;
    int64_t cur = 0;
    while (cur < total) {
        const int64_t curByte = cur / 8;
        int64_t end = -1;
        if (length - curByte <= room) {
            end = total;
        } else {
            for (int64_t g : starts)
                if (g > cur && (g + 7) / 8 - curByte <= room)
                    end = g;
            if (end < 0) {
                for (int64_t g : starts)
                    if (g > cur) {
                        end = g;
                        break;
                    }
                if (end < 0)
                    end = total;
            }
        }
        const int64_t endByte = (end + 7) / 8;
        const uint8_t header[4] = {uint8_t((cur % 8) << 5 | ((8 - end % 8) % 8) << 2 | (intra ? 2 : 0) | 1), 0, 0, 0};
        emit(stream + curByte, int(endByte - curByte), header, end >= total);
        cur = end;
    }
}

bool H261RTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    // Decoding never overlaps encoding or another decode of this stack.
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    packet->ParseHeader();
    const uint8_t* payload = packet->GetPayload();
    const int payloadLength = packet->GetPayloadLength(true);
    if (!payload || payloadLength < 5)
        return false;
    const int sbit = payload[0] >> 5;
    const int ebit = payload[0] >> 2 & 7;
    if (payload[0] & 2)
        MarkKeyPicture();
    const uint8_t* data = payload + 4;
    const int length = payloadLength - 4;

    const uint16_t seq = packet->GetSequenceNumber();
    const bool inOrder = expectedSequence < 0 || seq == uint16_t(expectedSequence);
    expectedSequence = uint16_t(seq + 1);
    if (!havePicture || packet->GetTimestamp() != pictureTimestamp) {
        havePicture = true;
        pictureTimestamp = packet->GetTimestamp();
        assembly.clear();
        carryBits = 0;
        // A picture is taken up only from its start.
        pictureUsable = sbit == 0 && length >= 2 && data[0] == 0 && data[1] == 1;
    } else if (!inOrder) {
        pictureUsable = false;
    }
    if (pictureUsable) {
        if (assembly.size() + size_t(length) > ASSEMBLY_LIMIT) {
            Log(this, "Picture larger than %d bytes, dropped", int(ASSEMBLY_LIMIT));
            pictureUsable = false;
            assembly.clear();
        } else if (carryBits > 0 && !assembly.empty()) {
            const uint8_t low = uint8_t((1 << carryBits) - 1);
            assembly.back() = uint8_t((assembly.back() & ~low) | (data[0] & low));
            assembly.insert(assembly.end(), data + 1, data + length);
        } else {
            assembly.insert(assembly.end(), data, data + length);
        }
        carryBits = ebit;
    }
    if (!packet->GetMarker())
        return false;
    const bool usable = pictureUsable && assembly.size() >= 4;
    havePicture = false;
    pictureUsable = false;
    if (!usable || !decoderContext)
        return false;
    Log(this, "Processing H261 Frame [%d]", int(assembly.size()));
    int got = 0;
    const int used = dll_avcodec_decode_video(decoderContext, decoderPicture, &got, assembly.data(),
                                              int(assembly.size()), module);
    assembly.clear();
    carryBits = 0;
    return used >= 0 && got && DecodedPictureToRgb(picture, width, height);
}

} // namespace vq
