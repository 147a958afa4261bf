// The VP8 stack: libvpx behind RFC 7741 payload descriptors.
#include "media/VP8VideoRTPStack.h"

#include "framework/util/pictures.h"
#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>

namespace vq {

namespace {

// A coded picture never holds more bytes than an uncompressed 16CIF picture.
constexpr size_t ASSEMBLY_LIMIT = size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2;
constexpr int PIECE_BYTES = 1400;

vpx_codec_ctx_t* codecOf(void* p)
{
    return static_cast<vpx_codec_ctx_t*>(p);
}

} // namespace

VP8VideoRTPStack::VP8VideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort,
                                   int width, int height, int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, width, height, payloadType, debugLevel,
                    interfaceIndex)
{
}

VP8VideoRTPStack::~VP8VideoRTPStack()
{
    // The threads stop here as well as in the base destructor: by the time that one runs, this
    // class's overrides and codec contexts are gone.
    StopThreadsAndRing();
    CloseCodecs();
}

void VP8VideoRTPStack::CloseCodecs()
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (encoder) {
        vpx_codec_destroy(codecOf(encoder));
        delete codecOf(encoder);
    }
    if (decoder) {
        vpx_codec_destroy(codecOf(decoder));
        delete codecOf(decoder);
    }
    encoder = decoder = nullptr;
}

// A width or height of zero or less keeps the stored one. The old encoder goes before the checks,
// so a failed open leaves encoder null and EncodeVideo returns 0 until an open succeeds.
bool VP8VideoRTPStack::OpenEncoder(int width, int height)
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (width > 0)
        encoderWidth = width;
    if (height > 0)
        encoderHeight = height;
    if (encoder) {
        vpx_codec_destroy(codecOf(encoder));
        delete codecOf(encoder);
        encoder = nullptr;
    }
    if (encoderWidth <= 0 || encoderHeight <= 0 || encoderWidth > VIDEO_MAX_WIDTH ||
        encoderHeight > VIDEO_MAX_HEIGHT || encoderWidth % 2 || encoderHeight % 2)
        return false;
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
        return false;
    cfg.g_w = unsigned(encoderWidth);
    cfg.g_h = unsigned(encoderHeight);
    cfg.g_threads = 1;
    // No look-ahead: libvpx hands out a picture's data right after the encode call that took it,
    // which is when EncodeVideo collects it.
    cfg.g_lag_in_frames = 0;
    cfg.rc_end_usage = VPX_CBR;
    // libvpx counts in kilobits per second: 40000 becomes 40, and a rate under 1000 is raised to
    // 1.
    cfg.rc_target_bitrate = unsigned(std::max(1, bitRate / 1000));
    auto* context = new vpx_codec_ctx_t{};
    // The flag makes libvpx return each partition as its own packet; without it EncodeVideo could
    // not number the partitions in the descriptor.
    if (vpx_codec_enc_init(context, vpx_codec_vp8_cx(), &cfg, VPX_CODEC_USE_OUTPUT_PARTITION) != VPX_CODEC_OK) {
        delete context;
        Log(this, "Cannot open video encoder");
        return false;
    }
    encoder = context;
    openedWidth = encoderWidth;
    openedHeight = encoderHeight;
    pts = 0;
    assembly.clear();
    assembling = false;
    return true;
}

bool VP8VideoRTPStack::OpenDecoder()
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (decoder) {
        vpx_codec_destroy(codecOf(decoder));
        delete codecOf(decoder);
        decoder = nullptr;
    }
    auto* context = new vpx_codec_ctx_t{};
    if (vpx_codec_dec_init(context, vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) {
        delete context;
        Log(this, "Cannot open video decoder");
        return false;
    }
    decoder = context;
    assembly.clear();
    assembling = false;
    broken = false;
    expectedSequence = -1;
    return true;
}

bool VP8VideoRTPStack::Activate()
{
    if (!OpenEncoder(encoderWidth, encoderHeight) || !OpenDecoder())
        return false;
    if (!VideoRTPStack::Activate())
        return false;
    lastPictureTime = NowMs();
    return true;
}

void VP8VideoRTPStack::Deactivate()
{
    // The codecs go first, under videoLock. A picture or packet that arrives before the base has
    // finished finds a null encoder or decoder and is given up.
    CloseCodecs();
    VideoRTPStack::Deactivate();
    Log(this, "VP8VideoRTPStack deactivated");
}

// Sends descriptor and data as one RTP packet. The sequence number rises with each piece, but the
// timestamp moves only after the marker, so the pieces of a picture share the timestamp by which
// DecodeVideo groups them. A piece dropped on hold uses no sequence number and so leaves no gap.
void VP8VideoRTPStack::SendPiece(const uint8_t* descriptor, const uint8_t* data, int length, bool marker)
{
    if (GetHoldTx() && !GetSendOnHold())
        return;
    sendBuffer.resize(size_t(length) + 3);
    std::memcpy(sendBuffer.data(), descriptor, 3);
    std::memcpy(sendBuffer.data() + 3, data, size_t(length));
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(int(GetPayloadType() & 0x7F), GetSequenceNumber(), GetTimestamp(), GetSSRC(), sendBuffer.data(),
                  length + 3, marker ? 1 : 0);
    SendData(packet, false);
    SetSequenceNumber(uint16_t(GetSequenceNumber() + 1));
    if (marker) {
        // The time since the last marker becomes ticks of the 90 kHz video clock, 90 per
        // millisecond: 40 ms gives 3600.
        const int64_t now = NowMs();
        // At least one tick, so that pictures never share a timestamp.
        AdvanceTimestamp(uint32_t(std::max<uint64_t>(1, uint64_t(now - lastPictureTime) * 90)));
        lastPictureTime = now;
    }
}

// Sends the pieces itself and returns 0 even on success, so that EncodeFrame in the base does not
// pass the unused output buffer to SendFrame.
int VP8VideoRTPStack::EncodeVideo(const uint8_t* picture, int length, uint8_t*)
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    const int w = openedWidth, h = openedHeight;
    if (!encoder || !picture || length < w * h * 3)
        return 0;
    yuv.resize(size_t(w) * size_t(h) * 3 / 2);
    if (!rgb24ToYuv420(picture, yuv.data(), w, h, 0, false))
        return 0;
    vpx_image_t image;
    // The image borrows yuv without copying it, so the buffer must stay put until the encode call
    // returns.
    if (!vpx_img_wrap(&image, VPX_IMG_FMT_I420, unsigned(w), unsigned(h), 1, yuv.data()))
        return 0;
    if (vpx_codec_encode(codecOf(encoder), &image, pts++, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
        return 0;
    // Every partition of the picture first, so that the last piece of the last one is known.
    std::vector<const vpx_codec_cx_pkt_t*> partitions;
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(codecOf(encoder), &iterator))
        if (p->kind == VPX_CODEC_CX_FRAME_PKT)
            partitions.push_back(p);
    // One step per picture that yields data, so a picture the encoder drops leaves no hole in the
    // IDs.
    if (!partitions.empty())
        ++pictureId;
    for (size_t i = 0; i < partitions.size(); ++i) {
        const auto* data = static_cast<const uint8_t*>(partitions[i]->data.frame.buf);
        const int size = int(partitions[i]->data.frame.sz);
        const int partition = partitions[i]->data.frame.partition_id & 0x0F;
        if (partitions[i]->data.frame.flags & VPX_FRAME_IS_KEY)
            lastPictureType = 1;
        // A partition of 3000 bytes leaves as 1400, 1400 and 200. Pieces do not cross partitions,
        // so a descriptor names exactly one.
        for (int at = 0; at < size; at += PIECE_BYTES) {
            const int n = std::min(PIECE_BYTES, size - at);
            const uint8_t descriptor[3] = {uint8_t(0x80 | (at == 0 ? 0x10 : 0) | partition), 0x80,
                                           uint8_t(pictureId & 0x7F)};
            SendPiece(descriptor, data + at, n, i + 1 == partitions.size() && at + n >= size);
        }
    }
    return 0;
}

// Returns 0 for a descriptor that is cut short; a valid one has at least one byte. The bytes 0x90
// 0x80 0x05 give 2 for the flag bytes plus 1 for a short picture ID; with 0x85 as the third byte
// the result is 4.
int VP8VideoRTPStack::DescriptorLength(const uint8_t* payload, int length)
{
    if (!payload || length < 1)
        return 0;
    int n = 1;
    if (payload[0] & 0x80) {
        if (length < 2)
            return 0;
        const uint8_t x = payload[1];
        n = 2;
        if (x & 0x80) {
            // The picture ID takes two bytes when its M bit is set.
            if (length < 3)
                return 0;
            n += payload[2] & 0x80 ? 2 : 1;
        }
        if (x & 0x40)
            ++n;
        if (x & 0x30)
            ++n;
    }
    return n <= length ? n : 0;
}

// Empties the assembly and resets its flags whatever the outcome, so a bad picture cannot spill
// into the next.
bool VP8VideoRTPStack::DecodeAssembly(uint8_t* picture, int* width, int* height)
{
    const bool whole = !broken && !assembly.empty();
    std::vector<uint8_t> unit;
    unit.swap(assembly);
    assembly.clear();
    assembling = false;
    broken = false;
    if (!whole || !decoder)
        return false;
    if (vpx_codec_decode(codecOf(decoder), unit.data(), unsigned(unit.size()), nullptr, 0) != VPX_CODEC_OK) {
        Log(this, "VP8 failed decoding!\n");
        return false;
    }
    vpx_codec_iter_t iterator = nullptr;
    const vpx_image_t* image = vpx_codec_get_frame(codecOf(decoder), &iterator);
    if (!image || image->fmt != VPX_IMG_FMT_I420)
        return false;
    const int w = int(image->d_w), h = int(image->d_h);
    if (w <= 0 || h <= 0 || w > VIDEO_MAX_WIDTH || h > VIDEO_MAX_HEIGHT || w % 2 || h % 2) {
        Log(this, "Decoded picture of %dx%d refused", w, h);
        return false;
    }
    planar.resize(size_t(w) * size_t(h) * 3 / 2);
    uint8_t* out = planar.data();
    for (int y = 0; y < h; ++y, out += w)
        std::memcpy(out, image->planes[0] + ptrdiff_t(y) * image->stride[0], size_t(w));
    for (int plane = 1; plane <= 2; ++plane)
        for (int y = 0; y < h / 2; ++y, out += w / 2)
            std::memcpy(out, image->planes[plane] + ptrdiff_t(y) * image->stride[plane], size_t(w / 2));
    if (!yuv420ToRgb24(planar.data(), picture, w, h, true, false))
        return false;
    *width = w;
    *height = h;
    // The first partition's frame tag: bit 0 clear for a key picture.
    if ((unit[0] & 1) == 0)
        MarkKeyPicture();
    return true;
}

// Returns true when a picture was written. One packet can end two: a new timestamp closes the
// previous picture and the marker closes its own, and then the later one overwrites the earlier in
// the same buffer.
bool VP8VideoRTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    packet->ParseHeader();
    const uint8_t* payload = packet->GetPayload();
    const int length = packet->GetPayloadLength(true);
    const uint16_t seq = packet->GetSequenceNumber();
    const bool inOrder = expectedSequence < 0 || seq == uint16_t(expectedSequence);
    expectedSequence = uint16_t(seq + 1);
    bool got = false;
    if (assembling && packet->GetTimestamp() != assemblyTimestamp)
        // The previous picture lost its last packet.
        got = DecodeAssembly(picture, width, height);
    const int descriptor = DescriptorLength(payload, length);
    if (descriptor == 0)
        return got;
    // S set with partition 0: the first packet of a picture.
    const bool pictureStart = (payload[0] & 0x10) && (payload[0] & 0x0F) == 0;
    // Joining in mid-picture marks it broken: its packets are skipped until a picture start, the
    // marker or a new timestamp resets the state.
    if (!assembling || pictureStart) {
        if (pictureStart) {
            assembly.clear();
            broken = false;
        } else {
            broken = true;
        }
        assembling = true;
        assemblyTimestamp = packet->GetTimestamp();
    } else if (!inOrder) {
        // One gap spoils the rest of the picture: with 12 expected, 13 arriving sets broken, later
        // pieces are not added and DecodeAssembly returns false.
        broken = true;
    }
    if (!broken) {
        if (assembly.size() + size_t(length - descriptor) > ASSEMBLY_LIMIT) {
            Log(this, "Picture larger than %d bytes, dropped", int(ASSEMBLY_LIMIT));
            broken = true;
            assembly.clear();
        } else {
            assembly.insert(assembly.end(), payload + descriptor, payload + length);
        }
    }
    if (packet->GetMarker())
        got = DecodeAssembly(picture, width, height) || got;
    return got;
}

} // namespace vq
