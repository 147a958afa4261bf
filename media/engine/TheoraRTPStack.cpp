// The Theora stack: libtheora's legacy interface, the stack's own block framing of headers and
// pictures, and the rebuilding of the decoder from received headers.
#include "media/TheoraRTPStack.h"

#include "framework/util/pictures.h"
#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"

#include <theora/theora.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vq {

namespace {

constexpr int HEADER_BYTES = 5;  // ident and the byte of flags and count
constexpr int GROUP_BYTES = 3;   // block type and length

int bufferIndex(int type)
{
    switch (type) {
    case THEORA_PICTURE_DATA:
        return 0;
    case THEORA_IDENTIFICATION:
        return 1;
    case THEORA_COMMENT:
        return 2;
    case THEORA_SETUP:
        return 3;
    default:
        return -1;
    }
}

uint32_t crcOf(const std::vector<uint8_t>& bytes)
{
    return uint32_t(crc32(0L, bytes.data(), uInt(bytes.size())));
}

} // namespace

struct TheoraRTPStack::codecState {
    theora_info encoderInfo{};
    theora_state encoder{};
    bool encoderOpen = false;
    theora_info decoderInfo{};
    theora_comment decoderComment{};
    theora_state decoder{};
    bool decoderOpen = false;
    bool decoderInfoSet = false;
    int64_t packetNumber = 0;
};

TheoraRTPStack::TheoraRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                               int height, int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, width, height, payloadType, debugLevel,
                    interfaceIndex),
      state(std::make_unique<codecState>())
{
    SetPayloadType(98);
    payloadLimit = 1024;
    lastEncoderOpening = NowMs();
    lastPictureTime = lastEncoderOpening;
}

TheoraRTPStack::~TheoraRTPStack()
{
    StopThreadsAndRing();
    CloseEncoder();
    CloseDecoder();
}

void TheoraRTPStack::CloseEncoder()
{
    if (state->encoderOpen) {
        theora_clear(&state->encoder);
        theora_info_clear(&state->encoderInfo);
    }
    state->encoderOpen = false;
}

void TheoraRTPStack::CloseDecoder()
{
    if (state->decoderOpen)
        theora_clear(&state->decoder);
    if (state->decoderInfoSet) {
        theora_comment_clear(&state->decoderComment);
        theora_info_clear(&state->decoderInfo);
    }
    state->decoderOpen = state->decoderInfoSet = false;
    decoderReady = false;
}

bool TheoraRTPStack::Activate()
{
    if (!VideoRTPStack::Activate())
        return false;
    if (!OpenEncoder(encoderWidth, encoderHeight) || !OpenDecoder())
        return false;
    expectedSequence = -1;
    lastPictureTime = NowMs();
    return true;
}

void TheoraRTPStack::Deactivate()
{
    OpenDecoder();
    CloseDecoder();
    CloseEncoder();
    VideoRTPStack::Deactivate();
    Log(this, "TheoraStack deactivated");
}

bool TheoraRTPStack::OpenEncoder(int width, int height)
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (width > 0)
        encoderWidth = width;
    if (height > 0)
        encoderHeight = height;
    CloseEncoder();
    if (encoderWidth <= 0 || encoderHeight <= 0 || encoderWidth > VIDEO_MAX_WIDTH ||
        encoderHeight > VIDEO_MAX_HEIGHT || encoderWidth % 2 || encoderHeight % 2) {
        Log(this, "Cannot start Theora encoder");
        return false;
    }
    theora_info& t = state->encoderInfo;
    theora_info_init(&t);
    // Theora codes whole 16 x 16 blocks: the coded frame is rounded up, the picture shown is
    // its top-left part.
    t.width = uint32_t((encoderWidth + 15) & ~15);
    t.height = uint32_t((encoderHeight + 15) & ~15);
    t.frame_width = uint32_t(encoderWidth);
    t.frame_height = uint32_t(encoderHeight);
    t.offset_x = 0;
    t.offset_y = 0;
    t.fps_numerator = uint32_t(frameRate > 0 ? frameRate : 20);
    t.fps_denominator = 1;
    t.aspect_numerator = t.aspect_denominator = 1;
    t.colorspace = OC_CS_UNSPECIFIED;
    t.pixelformat = OC_PF_420;
    t.target_bitrate = bitRate;
    t.quality = quality;
    t.dropframes_p = 0;
    t.quick_p = 1;
    t.keyframe_auto_p = 1;
    t.keyframe_frequency = 64;
    t.keyframe_frequency_force = 64;
    t.keyframe_data_target_bitrate = uint32_t(int64_t(bitRate) * 15 / 10);
    t.keyframe_auto_threshold = 80;
    t.keyframe_mindistance = 8;
    t.noise_sensitivity = 1;
    if (theora_encode_init(&state->encoder, &t) != 0) {
        theora_info_clear(&t);
        Log(this, "Cannot start Theora encoder");
        return false;
    }
    state->encoderOpen = true;
    lastEncodedWidth = encoderWidth;
    recordedWidth = encoderWidth;

    theora_comment comment;
    theora_comment_init(&comment);
    ogg_packet commentPacket{}, identification{}, setup{};
    theora_encode_comment(&comment, &commentPacket);
    std::vector<uint8_t> commentBlock(commentPacket.packet, commentPacket.packet + commentPacket.bytes);
    // The comment packet is the library's allocation.
    std::free(commentPacket.packet);
    theora_comment_clear(&comment);
    if (theora_encode_header(&state->encoder, &identification) != 0) {
        Log(this, "Cannot start Theora encoder");
        CloseEncoder();
        return false;
    }
    std::vector<uint8_t> identificationBlock(identification.packet, identification.packet + identification.bytes);
    theora_encode_tables(&state->encoder, &setup);
    std::vector<uint8_t> setupBlock(setup.packet, setup.packet + setup.bytes);
    ident = crcOf(identificationBlock);
    headers[0] = std::move(commentBlock);
    headers[1] = std::move(setupBlock);
    headers[2] = std::move(identificationBlock);
    SendHeaders();
    return true;
}

void TheoraRTPStack::SendHeaders()
{
    SendBlock(headers[0].data(), int(headers[0].size()), THEORA_COMMENT);
    SendBlock(headers[1].data(), int(headers[1].size()), THEORA_SETUP);
    SendBlock(headers[2].data(), int(headers[2].size()), THEORA_IDENTIFICATION);
}

bool TheoraRTPStack::OpenDecoder()
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    const receiveBuffer& id = buffers[1];
    const receiveBuffer& comment = buffers[2];
    const receiveBuffer& setup = buffers[3];
    if (!id.whole || !setup.whole || id.broken || setup.broken)
        return true;
    // Headers are used only when they belong to the identification header that came with them.
    const uint32_t crc = crcOf(id.data);
    if (id.ident != crc || setup.ident != crc) {
        Log(this, "Theora headers of ident %08x do not match, not used", id.ident);
        return true;
    }
    if (decoderReady && decoderIdent == crc)
        return true;
    CloseDecoder();
    theora_info_init(&state->decoderInfo);
    theora_comment_init(&state->decoderComment);
    state->decoderInfoSet = true;
    auto header = [&](const receiveBuffer& b, bool first) {
        ogg_packet op{};
        op.packet = const_cast<unsigned char*>(b.data.data());
        op.bytes = long(b.data.size());
        op.b_o_s = first ? 1 : 0;
        op.granulepos = 0;
        op.packetno = state->packetNumber++;
        return theora_decode_header(&state->decoderInfo, &state->decoderComment, &op) == 0;
    };
    state->packetNumber = 1;
    bool ok = header(id, true);
    if (ok && comment.whole && !comment.broken && comment.ident == crc)
        ok = header(comment, false);
    ok = ok && header(setup, false);
    if (!ok || theora_decode_init(&state->decoder, &state->decoderInfo) != 0) {
        Log(this, "Cannot start Theora decoder");
        CloseDecoder();
        return true;
    }
    state->decoderOpen = true;
    decoderReady = true;
    decoderIdent = crc;
    return true;
}

int TheoraRTPStack::EncodeVideo(const uint8_t* picture, int length, uint8_t* output)
{
    if (encoderWidth != recordedWidth) {
        const int64_t now = NowMs();
        if (now - lastEncoderOpening > 10000) {
            OpenEncoder(encoderWidth, encoderHeight);
            lastEncoderOpening = now;
        }
        recordedWidth = encoderWidth;
    }
    if (!state->encoderOpen)
        return 0;
    const int w = int(state->encoderInfo.frame_width), h = int(state->encoderInfo.frame_height);
    const int cw = int(state->encoderInfo.width), ch = int(state->encoderInfo.height);
    if (length < w * h * 3)
        return 0;
    planar.resize(size_t(w) * size_t(h) * 3 / 2);
    if (!rgb24ToYuv420(picture, planar.data(), w, h, 0, false))
        return 0;
    // Into the coded frame, the edge samples repeated over the padding.
    yuv.resize(size_t(cw) * size_t(ch) * 3 / 2);
    const uint8_t* from[3] = {planar.data(), planar.data() + w * h, planar.data() + w * h + w * h / 4};
    uint8_t* to[3] = {yuv.data(), yuv.data() + cw * ch, yuv.data() + cw * ch + cw * ch / 4};
    for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h;
        const int cpw = plane ? cw / 2 : cw, cph = plane ? ch / 2 : ch;
        for (int y = 0; y < cph; ++y) {
            const uint8_t* row = from[plane] + ptrdiff_t(std::min(y, ph - 1)) * pw;
            uint8_t* out = to[plane] + ptrdiff_t(y) * cpw;
            std::memcpy(out, row, size_t(pw));
            std::memset(out + pw, row[pw - 1], size_t(cpw - pw));
        }
    }
    yuv_buffer b{};
    b.y_width = cw;
    b.y_height = ch;
    b.y_stride = cw;
    b.uv_width = cw / 2;
    b.uv_height = ch / 2;
    b.uv_stride = cw / 2;
    b.y = to[0];
    b.u = to[1];
    b.v = to[2];
    if (theora_encode_YUVin(&state->encoder, &b) != 0)
        return 0;
    ogg_packet op{};
    if (theora_encode_packetout(&state->encoder, 0, &op) != 1 || op.bytes <= 0 || op.bytes > length)
        return 0;
    std::memcpy(output, op.packet, size_t(op.bytes));
    lastPictureType = theora_packet_iskeyframe(&op) == 1 ? 1 : 2;
    return int(op.bytes);
}

void TheoraRTPStack::SendFrame(const uint8_t* encoded, int32_t length)
{
    // The headers go again before every key picture: those of the encoder's opening may have
    // reached no one (a codec object collects packets only while it encodes), and a receiver
    // that joins later needs them.
    if (length > 0 && (encoded[0] & 0xC0) == 0)
        SendHeaders();
    SendBlock(encoded, length, THEORA_PICTURE_DATA);
}

void TheoraRTPStack::SendBlock(const uint8_t* block, int length, int type)
{
    if (!block || length <= 0)
        return;
    const int limit = std::max(1, payloadLimit);
    if (length <= limit) {
        SendPiece(block, length, true, false, true, type);
        return;
    }
    for (int at = 0; at < length; at += limit) {
        const int n = std::min(limit, length - at);
        const bool last = at + n >= length;
        SendPiece(block + at, n, last, true, last, type);
    }
}

void TheoraRTPStack::SendPiece(const uint8_t* data, int length, bool marker, bool fragmented, bool end, int type)
{
    if (GetHoldTx() && !GetSendOnHold())
        return;
    sendBuffer.resize(size_t(length) + HEADER_BYTES + GROUP_BYTES);
    uint8_t* p = sendBuffer.data();
    p[0] = uint8_t(ident >> 24);
    p[1] = uint8_t(ident >> 16);
    p[2] = uint8_t(ident >> 8);
    p[3] = uint8_t(ident);
    p[4] = uint8_t((fragmented ? 0x80 : 0) | (end ? 0x40 : 0) | (fragmented ? 0 : 1));
    p[5] = uint8_t(type);
    p[6] = uint8_t(length >> 8);
    p[7] = uint8_t(length);
    std::memcpy(p + 8, data, size_t(length));
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(int(GetPayloadType() & 0x7F), GetSequenceNumber(), GetTimestamp(), GetSSRC(), p,
                  length + HEADER_BYTES + GROUP_BYTES, marker ? 1 : 0);
    SendData(packet, false);
    SetSequenceNumber(uint16_t(GetSequenceNumber() + 1));
    if (marker) {
        const int64_t now = NowMs();
        // At least one tick, so that blocks never share a timestamp.
        AdvanceTimestamp(uint32_t(std::max<uint64_t>(1, uint64_t(now - lastPictureTime) * 90)));
        lastPictureTime = now;
    }
}

bool TheoraRTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    packet->ParseHeader();
    const uint8_t* p = packet->GetPayload();
    const int length = packet->GetPayloadLength(true);
    const uint16_t sequence = packet->GetSequenceNumber();
    const uint32_t timestamp = packet->GetTimestamp();
    // After a lost packet a block under way lacks a piece, and so may a block that begins here
    // in pieces (its first may have been the lost one).
    const bool afterLoss = expectedSequence >= 0 && sequence != uint16_t(expectedSequence);
    expectedSequence = uint16_t(sequence + 1);
    if (!p || length < HEADER_BYTES)
        return false;
    const uint32_t packetIdent = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    const bool fragmented = (p[4] & 0x80) != 0;
    const bool end = (p[4] & 0x40) != 0;
    int count = p[4] & 0x0F;
    if (count == 0)
        count = 1;
    int at = HEADER_BYTES;
    int lastType = -1;
    for (int group = 0; group < count && at + GROUP_BYTES <= length; ++group) {
        const int type = p[at];
        const int n = p[at + 1] << 8 | p[at + 2];
        at += GROUP_BYTES;
        const int index = bufferIndex(type);
        const int present = std::min(n, length - at);
        if (index >= 0) {
            receiveBuffer& b = buffers[index];
            // The pieces of one block share their timestamp: another one begins a new block.
            if (b.whole || b.timestamp != timestamp || (b.data.empty() && !b.broken)) {
                b.data.clear();
                b.whole = false;
                b.broken = afterLoss && fragmented;
                b.timestamp = timestamp;
                b.ident = packetIdent;
            } else if (afterLoss || b.ident != packetIdent) {
                b.broken = true;
            }
            if (present < n || b.data.size() + size_t(present) > size_t(THEORA_BUFFER_BYTES)) {
                b.broken = true;
                b.data.clear();
            } else if (!b.broken) {
                b.data.insert(b.data.end(), p + at, p + at + present);
            }
            b.whole = !fragmented || (end && group == count - 1);
            lastType = type;
        }
        at += present;
    }
    if (!packet->GetMarker() || lastType != THEORA_PICTURE_DATA)
        return false;
    receiveBuffer& pictureData = buffers[0];
    bool got = false;
    OpenDecoder();
    if (decoderReady && !pictureData.broken && pictureData.whole && pictureData.ident == decoderIdent)
        got = DecodePicture(pictureData.data.data(), int(pictureData.data.size()), picture, width, height);
    else if (!decoderReady)
        Log(this, "Theora picture before its headers, dropped");
    pictureData.data.clear();
    pictureData.whole = pictureData.broken = false;
    return got;
}

bool TheoraRTPStack::DecodePicture(const uint8_t* coded, int length, uint8_t* picture, int* width, int* height)
{
    if (!state->decoderOpen || length <= 0)
        return false;
    ogg_packet op{};
    op.packet = const_cast<unsigned char*>(coded);
    op.bytes = length;
    op.granulepos = -1;
    op.packetno = state->packetNumber++;
    if (theora_decode_packetin(&state->decoder, &op) != 0)
        return false;
    yuv_buffer b{};
    if (theora_decode_YUVout(&state->decoder, &b) != 0)
        return false;
    // The picture shown, within the coded frame.
    const theora_info& info = state->decoderInfo;
    const int w = int(info.frame_width), h = int(info.frame_height);
    const int x0 = int(info.offset_x) & ~1, y0 = int(info.offset_y) & ~1;
    if (w <= 0 || h <= 0 || w > VIDEO_MAX_WIDTH || h > VIDEO_MAX_HEIGHT || w % 2 || h % 2 || x0 + w > b.y_width ||
        y0 + h > b.y_height || b.uv_width < (x0 + w) / 2 || b.uv_height < (y0 + h) / 2) {
        Log(this, "Decoded picture of %dx%d refused", w, h);
        return false;
    }
    if (theora_packet_iskeyframe(&op) == 1)
        MarkKeyPicture();
    planar.resize(size_t(w) * size_t(h) * 3 / 2);
    uint8_t* out = planar.data();
    for (int y = 0; y < h; ++y, out += w)
        std::memcpy(out, b.y + ptrdiff_t(y0 + y) * b.y_stride + x0, size_t(w));
    for (const unsigned char* plane : {b.u, b.v})
        for (int y = 0; y < h / 2; ++y, out += w / 2)
            std::memcpy(out, plane + ptrdiff_t(y0 / 2 + y) * b.uv_stride + x0 / 2, size_t(w / 2));
    if (!yuv420ToRgb24(planar.data(), picture, w, h, true, false))
        return false;
    *width = w;
    *height = h;
    return true;
}

} // namespace vq
