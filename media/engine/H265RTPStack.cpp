// The H.265 stack: x265 and libde265 behind RFC 7798 packets.
#include "media/H265RTPStack.h"

#include "framework/util/pictures.h"
#include "framework/util/textFields.h"
#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"
#include "media/engine/speechStackUtil.h"

#include <libde265/de265.h>
#include <x265.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vq {

namespace {

// A coded NAL unit never holds more bytes than an uncompressed 16CIF picture.
constexpr size_t NAL_LIMIT = size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2;
// Values 0 to 47 are NAL units as the codec writes them; 48 and 49 exist only inside RTP, where
// they mark an aggregation packet and a fragment.
enum : int { NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34, NAL_AP = 48, NAL_FU = 49 };

const x265_api* apiOf(const void* p)
{
    return static_cast<const x265_api*>(p);
}

// The type is the six bits below the top bit of the first header byte: 0x42 gives 33, an SPS. It
// reads one byte unchecked, so callers test the length first.
int typeOf(const uint8_t* nal)
{
    return nal[0] >> 1 & 0x3F;
}

} // namespace

H265RTPStack::H265RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                           int height, int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, width, height, payloadType, debugLevel,
                    interfaceIndex)
{
    // Counts payload bytes without the RTP header; a fragment carries its three header bytes on
    // top of this.
    payloadLimit = 1400;
}

H265RTPStack::~H265RTPStack()
{
    // The threads stop first: one still running would go on using members that are about to be
    // destroyed.
    StopThreadsAndRing();
    CloseEncoder();
    CloseDecoder();
}

bool H265RTPStack::ProcessSDP(const char* fmtp)
{
    return forEachFmtpItem(fmtp, [this](const char* name, const char* value) {
        if (strCompareNoCase(name, "profile-id") == 0) {
            const int id = fmtpNumber(value);
            // An id outside 1 to 3 falls back to 1, the Main profile.
            profileId = id >= 1 && id <= 3 ? id : 1;
        } else if (strCompareNoCase(name, "level-id") == 0) {
            levelId = fmtpNumber(value);
        } else if (strCompareNoCase(name, "tier-flag") == 0) {
            highTier = fmtpNumber(value) != 0;
        }
    });
}

void H265RTPStack::CloseEncoder()
{
    // OpenEncoder already holds this lock when it calls here, which works because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (api) {
        if (encoder)
            apiOf(api)->encoder_close(static_cast<x265_encoder*>(encoder));
    }
    // The presets allocate the rate-control zones into the parameters.
    if (parameters)
        x265_zone_free(static_cast<x265_param*>(parameters));
    // OpenEncoder made this block with new, so it goes back through delete and not through the
    // library's own free function.
    delete static_cast<x265_param*>(parameters);
    // Null pointers make a second call harmless, and EncodeVideo tests encoder before it does
    // anything.
    encoder = parameters = nullptr;
}

void H265RTPStack::CloseDecoder()
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (decoder)
        de265_free_decoder(static_cast<de265_decoder_context*>(decoder));
    decoder = nullptr;
}

bool H265RTPStack::OpenDecoder()
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    CloseDecoder();
    decoder = de265_new_decoder();
    // Whatever was collected for the previous decoder is dropped, so the new one starts with an
    // empty picture.
    fragment.clear();
    pushed = false;
    pushedBytes = 0;
    // A negative value means that no packet has been seen, so the first one counts as in order
    // whatever its number.
    expectedSequence = -1;
    return decoder != nullptr;
}

// A size of zero keeps the stored value for that side: (640, 0) changes the width alone, and (0,
// 0), as Activate passes, reopens with the stored size.
bool H265RTPStack::OpenEncoder(int width, int height)
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    CloseEncoder();
    if (width > 0 || height > 0) {
        encoderWidth = width > 0 ? width : encoderWidth;
        encoderHeight = height > 0 ? height : encoderHeight;
    }
    // Odd sizes are refused because 4:2:0 chroma planes have half the width and half the height.
    if (encoderWidth <= 0 || encoderHeight <= 0 || encoderWidth > VIDEO_MAX_WIDTH ||
        encoderHeight > VIDEO_MAX_HEIGHT || encoderWidth % 2 || encoderHeight % 2)
        return false;
    api = x265_api_get(0);
    if (!api) {
        Log(this, "Failed to Initialize H.265 Encoder");
        return false;
    }
    // A plain copy of the parameters: the library's own allocation keeps a block it never frees.
    auto* p = new (std::nothrow) x265_param{};
    if (!p) {
        Log(this, "Failed to Allocate H.265 Encoder");
        return false;
    }
    // Stored before anything else can fail, so that CloseEncoder frees it on the error paths
    // below.
    parameters = p;
    // The preset overwrites the whole parameter block, so it has to come before the individual
    // settings.
    if (apiOf(api)->param_default_preset(p, "veryfast", "zerolatency") < 0) {
        Log(this, "Failed to Set H.265 Encoder");
        CloseEncoder();
        return false;
    }
    p->fpsNum = uint32_t(frameRate > 0 ? frameRate : 20);
    p->fpsDenom = 1;
    p->sourceWidth = encoderWidth;
    p->sourceHeight = encoderHeight;
    p->internalCsp = X265_CSP_I420;
    // One frame thread: each picture comes out with the call that took it.
    p->frameNumThreads = 1;
    p->lookaheadThreads = 0;
    p->keyframeMin = keyInterval;
    p->keyframeMax = keyInterval;
    // The parameter sets go in band before every IRAP picture (RFC 7798 7.1): a receiver that
    // joins late, or lost the first packets, decodes from the next one on.
    p->bRepeatHeaders = 1;
    // Each NAL unit then begins with a start code, which EncodeVideo relies on when it strips the
    // units for RTP.
    p->bAnnexB = 1;
    p->logLevel = GetDebugLevel() == 2 ? X265_LOG_INFO : X265_LOG_ERROR;
    p->rc.rateControlMode = X265_RC_ABR;
    // x265 counts in kbit/s: 64000 becomes 64, and anything below 1000 is raised to 1 instead of
    // becoming 0.
    p->rc.bitrate = std::max(1, bitRate / 1000);
    encoder = apiOf(api)->encoder_open(p);
    if (!encoder) {
        CloseEncoder();
        Log(this, "Failed to Open H.265 Encoder");
        return false;
    }
    // EncodeVideo measures its input against this size, the one the running encoder was opened
    // with.
    openedWidth = encoderWidth;
    openedHeight = encoderHeight;
    // Zero makes the next EncodeVideo call send the parameter sets at once.
    parameterSetTime = 0;
    return true;
}

bool H265RTPStack::Activate()
{
    if (!OpenDecoder()) {
        Log(this, "Failed to Start Decoder");
        return false;
    }
    if (!OpenEncoder(0, 0)) {
        Log(this, "Failed to Start Encoder");
        return false;
    }
    if (!VideoRTPStack::Activate())
        return false;
    // The starting point for the first timestamp step, which SendPacket takes after the first
    // marker.
    lastPictureTime = NowMs();
    return true;
}

void H265RTPStack::Deactivate()
{
    VideoRTPStack::Deactivate();
    CloseEncoder();
    CloseDecoder();
}

// ---- sending

void H265RTPStack::SendPacket(const uint8_t* payload, int length, bool marker)
{
    // A packet held back here uses up no sequence number and does not move the timestamp.
    if (GetHoldTx() && !GetSendOnHold())
        return;
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(int(GetPayloadType() & 0x7F), GetSequenceNumber(), GetTimestamp(), GetSSRC(), payload, length,
                  marker ? 1 : 0);
    SendData(packet, false);
    SetSequenceNumber(uint16_t(GetSequenceNumber() + 1));
    // The timestamp moves only after the marker, so all packets of one picture share it. With 40
    // ms since the previous marker the next picture is stamped 3600 ticks later.
    if (marker) {
        const int64_t now = NowMs();
        // 90 kHz from the elapsed milliseconds, at least one tick so that pictures never share
        // a timestamp.
        AdvanceTimestamp(uint32_t(std::max<uint64_t>(1, uint64_t(now - lastPictureTime) * 90)));
        lastPictureTime = now;
    }
}

void H265RTPStack::SendNALUnits(const std::vector<std::pair<const uint8_t*, int>>& nals, bool endsPicture)
{
    // The floor keeps the chunk below positive; with a chunk of zero the fragment loop would never
    // advance.
    const int limit = std::max(payloadLimit, 16);
    for (size_t i = 0; i < nals.size();) {
        const uint8_t* nal = nals[i].first;
        const int size = nals[i].second;
        const bool last = endsPicture && i + 1 == nals.size();
        // A unit needs its two header bytes and at least one byte of content.
        if (!nal || size < 3) {
            ++i;
            continue;
        }
        if (transport == 2 && size > limit) {
            // The NAL unit header travels in the payload header and the FU header; the rest is
            // cut into at least two fragments.
            const uint8_t header[2] = {uint8_t((nal[0] & 0x81) | NAL_FU << 1), nal[1]};
            const int rest = size - 2;
            // RFC 7798 forbids a fragment that is both start and end. With a limit of 1400, a unit
            // of 1401 bytes leaves 1399, which would fit one fragment, so it is halved into 700
            // and 699.
            const int chunk = rest <= limit ? (rest + 1) / 2 : limit;
            sendBuffer.resize(size_t(chunk) + 3);
            for (int at = 0; at < rest; at += chunk) {
                const int n = std::min(chunk, rest - at);
                const bool end = at + n >= rest;
                sendBuffer[0] = header[0];
                sendBuffer[1] = header[1];
                // Start bit, end bit, then the original type: for type 19 the first fragment has
                // 0x93, the middle ones 0x13 and the last 0x53.
                sendBuffer[2] = uint8_t((at == 0 ? 0x80 : 0) | (end ? 0x40 : 0) | typeOf(nal));
                std::memcpy(sendBuffer.data() + 3, nal + 2 + at, size_t(n));
                SendPacket(sendBuffer.data(), n + 3, end && last);
            }
            ++i;
            continue;
        }
        if (transport == 1) {
            // As many following NAL units as fit one aggregation packet.
            size_t j = i;
            // Two bytes for the payload header, then two length bytes per unit: sizes 30, 40 and 8
            // make 2 + 32 + 42 + 10 = 86.
            int total = 2;
            while (j < nals.size() && nals[j].first && nals[j].second >= 3 && total + 2 + nals[j].second <= limit)
                total += 2 + nals[j++].second;
            // A run of one gains nothing from aggregation and falls through to the plain send
            // below.
            if (j - i >= 2) {
                // The packet header carries the lowest layer id and temporal id of its units, so
                // both start at the largest value their fields can hold.
                int layer = 63, tid = 7;
                for (size_t k = i; k < j; ++k) {
                    // The six-bit layer id straddles the header: its top bit ends the first byte,
                    // the other five begin the second.
                    layer = std::min(layer, (nals[k].first[0] & 1) << 5 | nals[k].first[1] >> 3);
                    tid = std::min(tid, nals[k].first[1] & 7);
                }
                sendBuffer.assign({uint8_t(NAL_AP << 1 | layer >> 5), uint8_t((layer & 0x1F) << 3 | tid)});
                for (size_t k = i; k < j; ++k) {
                    // The length goes high byte first: 300 is sent as 0x01, 0x2C.
                    sendBuffer.push_back(uint8_t(nals[k].second >> 8));
                    sendBuffer.push_back(uint8_t(nals[k].second));
                    sendBuffer.insert(sendBuffer.end(), nals[k].first, nals[k].first + nals[k].second);
                }
                SendPacket(sendBuffer.data(), int(sendBuffer.size()), endsPicture && j == nals.size());
                i = j;
                continue;
            }
        }
        if (transport < 0 || transport > 2)
            return;
        SendPacket(nal, size, last);
        ++i;
    }
}

// The result is 0 in every case; the coded picture leaves through SendNALUnits and not through the
// last parameter.
int H265RTPStack::EncodeVideo(const uint8_t* picture, int length, uint8_t*)
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    const int w = openedWidth, h = openedHeight;
    // The input is RGB at three bytes per pixel, so 352x288 needs at least 304128 bytes.
    if (!encoder || !picture || length < w * h * 3)
        return 0;
    yuv.resize(size_t(w) * size_t(h) * 3 / 2);
    if (!rgb24ToYuv420(picture, yuv.data(), w, h, 0, false))
        return 0;
    auto* e = static_cast<x265_encoder*>(encoder);
    const x265_api* a = apiOf(api);
    // Cuts off the start code, which RTP does not carry. The third byte tells the forms apart: 0
    // in 00 00 00 01, 1 in 00 00 01. The results point into the encoder's memory, so they must be
    // sent before the next encoder call.
    auto strip = [](x265_nal* nals, uint32_t count) {
        std::vector<std::pair<const uint8_t*, int>> out;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = nals[i].payload;
            const int size = int(nals[i].sizeBytes);
            const int skip = size >= 4 && p[2] == 0 ? 4 : 3;
            if (size > skip)
                out.emplace_back(p + skip, size - skip);
        }
        return out;
    };
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    const int64_t now = NowMs() / 1000;
    // Besides the sets repeated with key pictures, one copy goes out about every ten seconds. It
    // carries no marker, so it shares the timestamp of the picture that follows.
    if (now >= parameterSetTime) {
        parameterSetTime = now + 10;
        if (a->encoder_headers(e, &nals, &count) >= 0)
            SendNALUnits(strip(nals, count), false);
    }
    x265_picture* in = a->picture_alloc();
    if (!in)
        return 0;
    // This resets the whole structure, so planes, strides and bit depth must be filled in
    // afterwards.
    a->picture_init(static_cast<x265_param*>(parameters), in);
    in->planes[0] = yuv.data();
    // The planes lie back to back: for 352x288, U starts at 101376 and V at 126720.
    in->planes[1] = yuv.data() + w * h;
    in->planes[2] = yuv.data() + w * h + w * h / 4;
    in->stride[0] = w;
    in->stride[1] = in->stride[2] = w / 2;
    in->colorSpace = X265_CSP_I420;
    in->bitDepth = 8;
    in->pts = pictureCount++;
    count = 0;
    const int result = a->encoder_encode(e, &nals, &count, in, nullptr);
    // Only the structure is released; the planes belong to yuv.
    a->picture_free(in);
    if (result > 0 && count > 0)
        SendNALUnits(strip(nals, count), true);
    return 0;
}

// ---- receiving

bool H265RTPStack::PushNal(const uint8_t* nal, int length)
{
    // The two-byte header must be there before the type can be read.
    if (!decoder || length < 2)
        return false;
    const int type = typeOf(nal);
    if ((type == NAL_VPS || type == NAL_SPS || type == NAL_PPS) && length > H265_PARAMETER_SET_LIMIT) {
        Log(this, "Parameter set of %d bytes refused", length);
        return false;
    }
    // What waits for the marker stays within one picture's bound.
    if (pushedBytes + size_t(length) > NAL_LIMIT) {
        Log(this, "Picture larger than %d bytes, dropped", int(NAL_LIMIT));
        return false;
    }
    if (de265_push_NAL(static_cast<de265_decoder_context*>(decoder), nal, length, 0, nullptr) != DE265_OK)
        return false;
    // Set only once the decoder has accepted a unit; DecodePicture returns early for a picture in
    // which none was.
    pushed = true;
    pushedBytes += size_t(length);
    return true;
}

bool H265RTPStack::DecodePicture(uint8_t* picture, int* width, int* height)
{
    if (!decoder || !pushed)
        return false;
    // Cleared before decoding, so the next picture starts counting from zero whichever way this
    // call ends.
    pushed = false;
    pushedBytes = 0;
    auto* d = static_cast<de265_decoder_context*>(decoder);
    // Tells the decoder that the picture is complete, so it need not wait for the next one's first
    // unit.
    de265_push_end_of_frame(d);
    // Until a picture is out, the decoder wants more data or fails; bounded by the NAL units
    // a picture can hold.
    for (int round = 0; round < 4096 && !de265_peek_next_picture(d); ++round) {
        int more = 0;
        if (de265_decode(d, &more) != DE265_OK || !more)
            break;
    }
    const de265_image* image = de265_get_next_picture(d);
    if (!image)
        return false;
    const int w = de265_get_image_width(image, 0), h = de265_get_image_height(image, 0);
    // The copy below assumes 8-bit 4:2:0, and the caller's picture buffer must have room for the
    // largest size let through here.
    if (de265_get_chroma_format(image) != de265_chroma_420 || de265_get_bits_per_pixel(image, 0) != 8 || w <= 0 ||
        h <= 0 || w > VIDEO_MAX_WIDTH || h > VIDEO_MAX_HEIGHT || w % 2 || h % 2) {
        Log(this, "Decoded picture of %dx%d refused", w, h);
        return false;
    }
    planar.resize(size_t(w) * size_t(h) * 3 / 2);
    uint8_t* out = planar.data();
    for (int c = 0; c < 3; ++c) {
        int stride = 0;
        const uint8_t* plane = de265_get_image_plane(image, c, &stride);
        const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
        if (!plane || stride < pw)
            return false;
        // The decoder's rows may be padded to a wider stride, so they are copied one by one into a
        // gapless buffer.
        for (int y = 0; y < ph; ++y, out += pw)
            std::memcpy(out, plane + ptrdiff_t(y) * stride, size_t(pw));
    }
    if (!yuv420ToRgb24(planar.data(), picture, w, h, true, false))
        return false;
    *width = w;
    *height = h;
    return true;
}

// Packets without a marker are only collected. The one with the marker triggers decoding, and true
// means that a picture and its size were written.
bool H265RTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    packet->ParseHeader();
    const uint8_t* payload = packet->GetPayload();
    const int length = packet->GetPayloadLength(true);
    const uint16_t seq = packet->GetSequenceNumber();
    const bool inOrder = expectedSequence < 0 || seq == uint16_t(expectedSequence);
    // Follows the number just received, even after a gap, so one loss breaks the order only once.
    // The cast wraps 65535 to 0.
    expectedSequence = uint16_t(seq + 1);
    if (!inOrder)
        // A fragment went missing: the NAL unit it belonged to is dropped.
        fragment.clear();
    if (payload && length >= 3) {
        const int type = typeOf(payload);
        if (type == NAL_FU) {
            const uint8_t header = payload[2];
            if (header & 0x80) {
                // Rebuilds the NAL header that the sender split up: payload byte 0x62 with FU
                // header 0x93 gives 0x26 again.
                fragment.assign({uint8_t((payload[0] & 0x81) | (header & 0x3F) << 1), payload[1]});
            }
            // Empty means that the start was lost, so the remaining fragments are ignored until
            // another start bit arrives.
            if (!fragment.empty()) {
                if (fragment.size() + size_t(length - 3) > NAL_LIMIT) {
                    Log(this, "NAL unit larger than %d bytes, dropped", int(NAL_LIMIT));
                    fragment.clear();
                } else {
                    fragment.insert(fragment.end(), payload + 3, payload + length);
                    if (header & 0x40) {
                        PushNal(fragment.data(), int(fragment.size()));
                        fragment.clear();
                    }
                }
            }
        } else if (type == NAL_AP) {
            for (int at = 2; at + 2 <= length;) {
                const int size = payload[at] << 8 | payload[at + 1];
                at += 2;
                // A bad length or a refused unit ends the packet; units already pushed stay with
                // the decoder.
                if (size < 2 || size > length - at || !PushNal(payload + at, size))
                    break;
                // The step equals the checked size, so the next length field is read right behind
                // this unit.
                at += size;
            }
        } else if (type < NAL_AP) {
            // Types above 49 match no branch and are ignored.
            PushNal(payload, length);
        }
    }
    if (!packet->GetMarker())
        return false;
    // A NAL unit does not continue past the marker, so an unfinished one is dropped before
    // decoding.
    fragment.clear();
    return DecodePicture(picture, width, height);
}

} // namespace vq
