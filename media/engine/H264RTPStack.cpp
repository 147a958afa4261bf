// The H.264 stack: RFC 6184 packetising of coded access units, the assembly of received ones and
// the codec library (or x264) behind them.
#include "media/H264RTPStack.h"

#include "codecs/h264/H264DecoderApi.h"
#include "codecs/h264/H264EncoderApi.h"
#include "framework/util/pictures.h"
#include "framework/util/textEncodings.h"
#include "framework/util/textFields.h"
#include "media/RTPData.h"
#include "media/RTPRFC2833Data.h"
#include "media/engine/speechStackUtil.h"
#include "media/ffmpegBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <x264.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vq {

namespace {

// A coded access unit never holds more bytes than an uncompressed 16CIF picture.
constexpr size_t ASSEMBLY_LIMIT = size_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT * 3 / 2;
constexpr uint8_t START_CODE[4] = {0, 0, 0, 1};

enum : int { NAL_SEI = 6, NAL_SPS = 7, NAL_PPS = 8, NAL_STAP_A = 24, NAL_FU_A = 28 };

void x264LogToStack(void* user, int level, const char* format, va_list arguments)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    auto* stack = static_cast<H264RTPStack*>(user);
    Log(stack, "x264[%d]: %s", level, line);
}

// The limits of a level (H.264 Table A-1): macroblocks per picture, macroblocks per second and
// the bit rate in 1000 bit/s (the Baseline, Main and Extended profiles' factor); 9 is level 1b.
struct levelLimit {
    int levelIdc, frameSize, macroblockRate, bitRate;
};
constexpr levelLimit LEVEL_LIMITS[] = {
    {9, 99, 1485, 128},          {10, 99, 1485, 64},         {11, 396, 3000, 192},
    {12, 396, 6000, 384},        {13, 396, 11880, 768},      {20, 396, 11880, 2000},
    {21, 792, 19800, 4000},      {22, 1620, 20250, 4000},    {30, 1620, 40500, 10000},
    {31, 3600, 108000, 14000},   {32, 5120, 216000, 20000},  {40, 8192, 245760, 20000},
    {41, 8192, 245760, 50000},   {42, 8704, 522240, 50000},  {50, 22080, 589824, 135000},
    {51, 36864, 983040, 240000}, {52, 36864, 2073600, 240000}};

// The encoder's target under a ceiling: its rate control overshoots by some per cent over a few
// seconds, so it aims a tenth below.
int Headroom(int ceiling)
{
    return int(int64_t(ceiling) * 9 / 10);
}

const levelLimit* limitOf(int levelIdc)
{
    for (const levelLimit& l : LEVEL_LIMITS)
        if (l.levelIdc == levelIdc)
            return &l;
    return nullptr;
}

bool holdsSps(const uint8_t* data, int length)
{
    for (const auto& [at, size] : H264RTPStack::SplitAnnexB(data, length))
        if (size > 0 && (data[at] & 0x1F) == NAL_SPS)
            return true;
    return false;
}

} // namespace

H264RTPStack::H264RTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                           int height, int payloadType, int debugLevel, int interfaceIndex)
    : VideoRTPStack(name, localPort, remoteAddress, remotePort, width, height, payloadType, debugLevel,
                    interfaceIndex)
{
    payloadLimit = 1400;
    encodeWithFfmpeg = true;
    reopenOnRate = false;
}

H264RTPStack::~H264RTPStack()
{
    StopThreadsAndRing();
    setStackLibraryLog(this, false);
    CloseX264();
    DestroyExtended();
}

bool H264RTPStack::IsSameAs(TransportStack* other)
{
    auto* o = dynamic_cast<H264RTPStack*>(other);
    return o && VideoRTPStack::IsSameAs(other) && levelIdc == o->levelIdc && slices == o->slices;
}

void H264RTPStack::SetSlicesPerPicture(bool singleNal)
{
    if (!singleNal)
        slices = 1;
    else if (encoderWidth == 640)
        slices = intelLibrary ? 17 : 30;
    else if (encoderWidth == 352)
        slices = intelLibrary ? 10 : 18;
    else
        slices = intelLibrary ? 5 : 9;
}

bool H264RTPStack::ProcessSDP(const char* fmtp)
{
    if (fmtp == nullptr || *fmtp == 0)
        return false;
    // The encoding thread reads the slices per picture under the same lock.
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    SetSlicesPerPicture(true);
    bool level = false, level1b = false;
    int64_t frameSize = 0, macroblockRate = 0, rate = 0;
    const bool ok = forEachFmtpItem(fmtp, [&](const char* name, const char* value) {
        if (strCompareNoCase(name, "profile-level-id") == 0) {
            const long id = std::strtol(value, nullptr, 16) & 0xFFFFFF;
            levelIdc = std::max(10, int(id & 0xFF));
            profileIdc = int(id >> 16 & 0xFF);
            level = true;
            // Level 1b of the Baseline, Main and Extended profiles: level 11 with constraint set 3.
            level1b = (id & 0xFF) == 11 && (id & 0x1000) && (profileIdc == 66 || profileIdc == 77 || profileIdc == 88);
        } else if (strCompareNoCase(name, "packetization-mode") == 0) {
            SetSlicesPerPicture(fmtpNumber(value) == 0);
        } else if (strCompareNoCase(name, "max-br") == 0) {
            rate = int64_t(fmtpNumber(value)) * 1000;
        } else if (strCompareNoCase(name, "max-fs") == 0) {
            frameSize = fmtpNumber(value);
        } else if (strCompareNoCase(name, "max-mbps") == 0) {
            macroblockRate = fmtpNumber(value);
        } else if (strCompareNoCase(name, "sprop-parameter-sets") == 0) {
            parameterSetText = std::string(value).substr(0, 1023);
        }
    });
    // Every call starts from the stack's own rate: what an earlier call's level or bandwidth
    // allowed is not carried into the next.
    if (ownBitRate < 0)
        ownBitRate = bitRate;
    bitRate = rate > 0 ? int(std::min<int64_t>(rate, INT_MAX)) : ownBitRate;
    maxFrameSize = maxMacroblockRate = maxBitRate = 0;
    if (const levelLimit* l = level ? limitOf(level1b ? 9 : levelIdc) : nullptr) {
        // max-fs, max-mbps and max-br only ever raise what the level allows (RFC 6184 8.1).
        maxFrameSize = int(std::clamp<int64_t>(frameSize, l->frameSize, INT_MAX));
        maxMacroblockRate = int(std::clamp<int64_t>(macroblockRate, l->macroblockRate, INT_MAX));
        maxBitRate = int(std::clamp<int64_t>(rate, int64_t(l->bitRate) * 1000, INT_MAX));
        // A max-br names the rate itself; the level's own ceiling is kept with room to spare.
        if (rate <= 0)
            bitRate = std::min(bitRate, Headroom(maxBitRate));
    }
    negotiatedBitRate = bitRate;
    if (bandwidthLimit > 0)
        bitRate = std::min(bitRate, Headroom(bandwidthLimit));
    // An open encoder takes the new rate when it is opened next.
    lastEncodedWidth = 0;
    return ok;
}

void H264RTPStack::SetBandwidthLimit(int bitsPerSecond)
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    bandwidthLimit = std::max(bitsPerSecond, 0);
    ApplyBandwidthLimit();
}

void H264RTPStack::ApplyBandwidthLimit()
{
    if (ownBitRate < 0)
        ownBitRate = bitRate;
    if (negotiatedBitRate < 0)
        negotiatedBitRate = ownBitRate;
    // A call without a bandwidth gets the rate its format parameters give, not the last cap.
    const int rate = bandwidthLimit > 0 ? std::min(negotiatedBitRate, Headroom(bandwidthLimit)) : negotiatedBitRate;
    if (rate != bitRate) {
        bitRate = rate;
        lastEncodedWidth = 0;
    }
}

int H264RTPStack::GetFrameSizeLimit() const
{
    // Beyond about bit rate / 256 macroblocks a picture costs more than the rate at the coarsest
    // quantiser (a moving VGA picture, 1,200 macroblocks, some 270 kbit/s at 40 a second).
    const int own = std::max(99, bitRate / 256);
    return maxFrameSize > 0 ? std::min(maxFrameSize, own) : own;
}

void H264RTPStack::FitPictureSize(int& width, int& height) const
{
    const int limit = GetFrameSizeLimit();
    if (width <= 0 || height <= 0)
        return;
    const int64_t macroblocks = int64_t((width + 15) / 16) * ((height + 15) / 16);
    if (macroblocks <= limit)
        return;
    // Neither side beyond sqrt(8 x MaxFS) macroblocks (A.3.1), the aspect kept.
    const double side = std::sqrt(8.0 * limit);
    for (double scale = std::sqrt(double(limit) * 256.0 / (double(width) * height));; scale *= 0.99) {
        const int w = std::max(1, int(width * scale / 16)), h = std::max(1, int(height * scale / 16));
        if (int64_t(w) * h <= limit && w <= side && h <= side) {
            width = 16 * w;
            height = 16 * h;
            return;
        }
    }
}

bool H264RTPStack::AdmitPicture(int width, int height)
{
    if (maxMacroblockRate <= 0 || width <= 0 || height <= 0)
        return true;
    const int64_t macroblocks = int64_t((width + 15) / 16) * ((height + 15) / 16);
    const int64_t interval = (macroblocks * 1000 + maxMacroblockRate - 1) / maxMacroblockRate;
    const int64_t now = NowMs();
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (now < nextPictureDue)
        return false;
    // Counted from this picture: one that came late does not let the next come early.
    nextPictureDue = now + interval;
    return true;
}

std::string H264RTPStack::GetSpropParameterSets() const
{
    if (lastSps.empty() || lastPps.empty())
        return "";
    return base64Encode(lastSps) + "," + base64Encode(lastPps);
}

// ---- activation

bool H264RTPStack::Activate()
{
    ResetAssembly();
    pictureTimes.clear();
    unreadableProfile = false;
    ssrcSeen = false;
    expectedSequence = -1;
    if (extended) {
        DestroyExtended();
        Log(this, "H264 Video Extended decoding enabled");
        if (!CreateExtendedDecoder())
            return false;
        Log(this, "H264 Video Extended encoding enabled");
        const ProcessorInfo cpu;
        extendedEncoder = h264EncoderApi.create(&cpu, 0, 0, nullptr);
        if (!extendedEncoder) {
            Log(this, "Cannot open video encoder");
            return false;
        }
        for (const auto& [code, value] : std::initializer_list<std::pair<int32_t, int32_t>>{
                 {104, 1}, {402, 0}, {401, 1400}, {400, 1}, {102, 0}, {103, 0}, {101, levelIdc}, {100, profileIdc},
                 {300, 0}, {301, 0}, {302, 0}, {303, 0}, {320, 0}, {321, 0}, {200, 1}, {201, bitRate}, {202, 0}})
            h264EncoderApi.setOption(extendedEncoder, code, value);
        encoderFormats.assign(size_t(std::max(0, h264EncoderApi.getInputFormats(nullptr, 0))), 0);
        if (!encoderFormats.empty())
            encoderFormats.resize(size_t(std::max(
                0, h264EncoderApi.getInputFormats(encoderFormats.data(), int32_t(encoderFormats.size())))));
        picturesSinceKey = 0;
        if (x264 && !OpenEncoder(encoderWidth, encoderHeight))
            return false;
    } else if (!LoadCodecLibrary()) {
        Log(this, "Cannot open H264 coder/decoder");
        UnloadCodecLibrary();
        return false;
    } else {
        // The library's messages about this stack's coders go to its own log.
        setStackLibraryLog(this, true);
    }
    if (!extended) {
        decoderCodec = dll_avcodec_find_decoder(FFMPEG_H264, module);
        encoderCodec = dll_avcodec_find_encoder(FFMPEG_H264, module);
        if (!decoderCodec) {
            Log(this, "Cannot find H264 decoder");
            return false;
        }
        if (!encoderCodec && !x264) {
            Log(this, "Cannot find H264 encoder");
            return false;
        }
        if (!OpenEncoder(encoderWidth, encoderHeight) || !OpenDecoder())
            return false;
    }
    if (!VideoRTPStack::Activate())
        return false;
    lastPictureTime = NowMs();
    if (!parameterSetText.empty()) {
        std::lock_guard<std::recursive_mutex> hold(videoLock);
        working.resize(VIDEO_MAX_PICTURE_BYTES);
        size_t at = 0;
        while (at <= parameterSetText.size()) {
            const size_t comma = std::min(parameterSetText.find(',', at), parameterSetText.size());
            const std::vector<uint8_t> set = base64Decode(std::string_view(parameterSetText).substr(at, comma - at));
            if (!set.empty() && int(set.size()) <= H264_PARAMETER_SET_LIMIT) {
                std::vector<uint8_t> unit(START_CODE, START_CODE + 4);
                unit.insert(unit.end(), set.begin(), set.end());
                DecodeAccessUnit(unit.data(), int(unit.size()), working.data(), true, &decodedWidth, &decodedHeight);
            } else if (!set.empty()) {
                Log(this, "Parameter set of %d bytes refused", int(set.size()));
            }
            at = comma + 1;
        }
        parameterSetText.clear();
    }
    return true;
}

void H264RTPStack::Deactivate()
{
    setStackLibraryLog(this, false);
    CloseX264();
    VideoRTPStack::Deactivate();
    FreeEncoder();
    FreeDecoder();
    UnloadCodecLibrary();
    DestroyExtended();
    Log(this, "H264Stack deactivated");
}

// ---- extended mode: the system's own codec

bool H264RTPStack::CreateExtendedDecoder()
{
    if (extendedDecoder)
        h264DecoderApi.destroy(extendedDecoder);
    const ProcessorInfo cpu;
    extendedDecoder = h264DecoderApi.create(kFourccI420, 704, 576, &cpu, nullptr);
    if (!extendedDecoder) {
        Log(this, "Cannot open video decoder");
        return false;
    }
    // NAL units arrive as RFC 6184 single NAL unit payloads.
    h264DecoderApi.setPayloadMode(extendedDecoder, 1);
    h264DecoderApi.setBatchCapacity(extendedDecoder, 128);
    return true;
}

void H264RTPStack::DestroyExtended()
{
    if (extendedEncoder)
        h264EncoderApi.destroy(extendedEncoder);
    if (extendedDecoder)
        h264DecoderApi.destroy(extendedDecoder);
    extendedEncoder = extendedDecoder = nullptr;
}

int H264RTPStack::EncodeExtended(const uint8_t* picture, int length)
{
    const int w = encoderWidth, h = encoderHeight;
    if (!extendedEncoder || length < w * h * 3)
        return 0;
    yuv.resize(size_t(w) * size_t(h) * 3 / 2);
    if (!rgb24ToYuv420(picture, yuv.data(), w, h, 0, false))
        return 0;
    // The three planes lie in one block; the encoder reads its start.
    H264EncoderPlane planes[3] = {};
    planes[0].pixels = yuv.data();
    planes[1].pixels = yuv.data() + w * h;
    planes[2].pixels = yuv.data() + w * h + w * h / 4;
    H264EncoderPicture in;
    in.planes = planes;
    in.width = uint32_t(w);
    in.height = uint32_t(h);
    in.timestampMs = uint32_t(NowMs());
    const uint32_t flags = picturesSinceKey > keyInterval ? kH264EncForceIdr : 0;
    int32_t type = kH264EncNoPicture;
    H264NalUnitNode* list = nullptr;
    H264EncoderPicture* reconstructed = nullptr;
    if (h264EncoderApi.encodeFrame(extendedEncoder, &in, flags, &type, &list, &reconstructed) != 0 ||
        type == kH264EncNoPicture)
        return 0;
    if (type == kH264EncIdrPicture) {
        picturesSinceKey = 0;
        lastPictureType = 1;
    } else {
        ++picturesSinceKey;
        lastPictureType = 2;
    }
    int index = 0;
    for (H264NalUnitNode* n = list; n; n = n->next, ++index)
        SendNALUnit(n->data, int(n->size), index, n->next == nullptr);
    return 0;
}

bool H264RTPStack::DecodeExtended(const uint8_t* data, int length, uint8_t* picture, int* width, int* height)
{
    if (!extendedDecoder)
        return false;
    bool got = false;
    for (const auto& [at, size] : SplitAnnexB(data, length)) {
        if (size <= 0)
            continue;
        const H264InputBuffer in{data + at, size, 0};
        H264OutputPicture* out = nullptr;
        if (h264DecoderApi.decode(extendedDecoder, &in, &out) != kH264DecPicture || !out || !out->planes ||
            out->planeCount < 3)
            continue;
        const H264PlaneDesc* p = out->planes;
        const int w = p[0].width, h = p[0].height;
        if (w <= 0 || h <= 0 || w > VIDEO_MAX_WIDTH || h > VIDEO_MAX_HEIGHT || w % 2 || h % 2)
            continue;
        bool planesFit = p[0].pixels && p[0].stride >= w;
        for (int i = 1; i <= 2; ++i)
            planesFit = planesFit && p[i].pixels && p[i].width >= w / 2 && p[i].height >= h / 2 &&
                        p[i].stride >= w / 2;
        if (!planesFit)
            continue;
        planar.resize(size_t(w) * size_t(h) * 3 / 2);
        uint8_t* to = planar.data();
        for (int y = 0; y < h; ++y, to += w)
            std::memcpy(to, p[0].pixels + ptrdiff_t(y) * p[0].stride, size_t(w));
        for (int i = 1; i <= 2; ++i)
            for (int y = 0; y < h / 2; ++y, to += w / 2)
                std::memcpy(to, p[i].pixels + ptrdiff_t(y) * p[i].stride, size_t(w / 2));
        if (!yuv420ToRgb24(planar.data(), picture, w, h, true, false))
            continue;
        *width = w;
        *height = h;
        got = true;
    }
    return got;
}

// ---- encoders

void H264RTPStack::ConfigureEncoder(void* context)
{
    auto* c = static_cast<AVCodecContext*>(context);
    c->profile = profileIdc;
    c->level = levelIdc;
    c->slices = slices;
    encoderSlices = slices;
    // Single NAL unit mode cannot fragment (RFC 6184 6.2): the encoder cuts its slices so that
    // each fits one packet, whatever the picture size.
    if (slices > 1)
        dll_av_opt_set(c, "slice-max-size", std::to_string(std::max(payloadLimit, 16)).c_str(), module);
    // An eighth of a second of the bit rate: a buffer of a thousand seconds let the stream run
    // far above it, and one of a second, 90 % full at the start, let the first second take
    // nearly twice the rate. Now no second, the first with its IDR picture included, takes
    // more than 1.125 times the rate.
    c->rc_buffer_size = bitRate / 8;
    // H.264's quantiser range (the base's 31 is that of the MPEG-4 and H.263 scale): at low rates
    // the rate control needs the coarse end.
    c->qmax = 51;
    // Every picture comes out of the encoder with the call that took it.
    dll_av_opt_set(c, "preset", "veryfast", module);
    dll_av_opt_set(c, "tune", "zerolatency", module);
}

bool H264RTPStack::OpenEncoder(int width, int height)
{
    if (extended && !x264) {
        std::lock_guard<std::recursive_mutex> hold(videoLock);
        if (width > 0 && height > 0 && width <= VIDEO_MAX_WIDTH && height <= VIDEO_MAX_HEIGHT) {
            encoderWidth = width;
            encoderHeight = height;
        }
        // The picture after a restart is a key picture.
        picturesSinceKey = keyInterval + 1;
        return extendedEncoder && h264EncoderApi.restart(extendedEncoder) == 0;
    }
    if (!x264)
        return VideoRTPStack::OpenEncoder(width, height);
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (width > 0)
        encoderWidth = width;
    if (height > 0)
        encoderHeight = height;
    return OpenX264();
}

void H264RTPStack::CloseX264()
{
    if (x264Encoder)
        x264_encoder_close(static_cast<x264_t*>(x264Encoder));
    x264Encoder = nullptr;
}

bool H264RTPStack::OpenX264()
{
    CloseX264();
    if (encoderWidth <= 0 || encoderHeight <= 0 || encoderWidth > VIDEO_MAX_WIDTH ||
        encoderHeight > VIDEO_MAX_HEIGHT || encoderWidth % 2 || encoderHeight % 2) {
        Log(this, "Cannot open video encoder");
        return false;
    }
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
        return false;
    p.i_width = encoderWidth;
    p.i_height = encoderHeight;
    p.i_csp = X264_CSP_I420;
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.pf_log = x264LogToStack;
    p.p_log_private = this;
    p.i_log_level = GetDebugLevel() == 2 ? X264_LOG_DEBUG : X264_LOG_ERROR;
    p.i_fps_num = uint32_t(frameRate > 0 ? frameRate : 20);
    p.i_fps_den = 1;
    p.i_keyint_min = keyInterval;
    p.i_keyint_max = keyInterval;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = std::max(1, bitRate / 1000);
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    // With several slices per picture each slice fits one packet; with one, long NAL units are
    // cut into FU-A fragments.
    if (slices > 1)
        p.i_slice_max_size = payloadLimit;
    else
        p.i_slice_count = 1;
    const char* name = profileIdc == 66 ? "baseline" : profileIdc == 100 ? "high" : "main";
    if (x264_param_apply_profile(&p, name) == 0)
        Log(this, "Profile set correctly");
    x264Encoder = x264_encoder_open(&p);
    if (!x264Encoder) {
        Log(this, "Cannot open video encoder");
        return false;
    }
    x264Pictures = 0;
    encoderSlices = slices;
    x264Width = encoderWidth;
    x264Height = encoderHeight;
    return true;
}

int H264RTPStack::EncodeX264(const uint8_t* picture, int length)
{
    const int w = x264Width, h = x264Height;
    if (!x264Encoder || length < w * h * 3)
        return 0;
    yuv.resize(size_t(w) * size_t(h) * 3 / 2);
    if (!rgb24ToYuv420(picture, yuv.data(), w, h, 0, false))
        return 0;
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = yuv.data();
    in.img.plane[1] = yuv.data() + w * h;
    in.img.plane[2] = yuv.data() + w * h + w * h / 4;
    in.img.i_stride[0] = w;
    in.img.i_stride[1] = in.img.i_stride[2] = w / 2;
    in.i_pts = x264Pictures++;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(static_cast<x264_t*>(x264Encoder), &nals, &count, &in, &out) <= 0 || count <= 0)
        return 0;
    lastPictureType = out.b_keyframe ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        // Each NAL unit behind its start code (three or four bytes).
        const uint8_t* nal = nals[i].p_payload;
        int size = nals[i].i_payload;
        const int skip = size >= 4 && nal[2] == 0 ? 4 : 3;
        if (size <= skip)
            continue;
        SendNALUnit(nal + skip, size - skip, i, i == count - 1);
    }
    return 0;
}

int H264RTPStack::EncodeVideo(const uint8_t* picture, int length, uint8_t* output)
{
    // A far end that changed the packetization mode changed how the encoder must cut its
    // pictures: it is opened anew, starting with a key picture.
    if ((x264 || !extended) && encoderSlices != 0 && encoderSlices != slices)
        OpenEncoder(0, 0);
    if (x264)
        return EncodeX264(picture, length);
    if (extended)
        return EncodeExtended(picture, length);
    const int n = VideoRTPStack::EncodeVideo(picture, length, output);
    FollowPictureRate();
    return n;
}

void H264RTPStack::FollowPictureRate()
{
    auto* c = static_cast<AVCodecContext*>(encoderContext);
    if (!c || c->framerate.num <= 0 || c->framerate.den <= 0)
        return;
    // The picture rate over the last two seconds (at most 64 pictures).
    const int64_t now = NowMs();
    pictureTimes.push_back(now);
    while (pictureTimes.size() > 64 || (pictureTimes.size() > 2 && now - pictureTimes.front() > 2000))
        pictureTimes.erase(pictureTimes.begin());
    if (pictureTimes.size() < 2 || now <= pictureTimes.front())
        return;
    const double rate = double(pictureTimes.size() - 1) * 1000.0 / double(now - pictureTimes.front());
    // The encoder plans rate / its picture rate per picture: what the pictures coming now
    // should have.
    const double opened = double(c->framerate.num) / c->framerate.den;
    const int64_t scaled = std::clamp<int64_t>(int64_t(double(bitRate) * opened / rate), 1000, INT_MAX);
    if (std::llabs(scaled - c->bit_rate) * 50 > c->bit_rate) {
        c->bit_rate = scaled;
        c->rc_max_rate = scaled;
    }
}

// ---- sending

std::vector<std::pair<int, int>> H264RTPStack::SplitAnnexB(const uint8_t* data, int length)
{
    std::vector<std::pair<int, int>> nals;
    int start = -1;
    for (int p = 0; data && p + 2 < length;) {
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
            if (start >= 0) {
                // A four-byte start code leaves its first zero behind the previous unit.
                const int end = p > start && data[p - 1] == 0 ? p - 1 : p;
                nals.emplace_back(start, end - start);
            }
            start = p + 3;
            p += 3;
        } else {
            ++p;
        }
    }
    if (start >= 0 && start < length)
        nals.emplace_back(start, length - start);
    return nals;
}

void H264RTPStack::SendFrame(const uint8_t* data, int32_t length)
{
    if (!data || length <= 0)
        return;
    Log(this, "Processing encoded H.264 Data %d", int(length));
    const auto nals = SplitAnnexB(data, length);
    for (size_t i = 0; i < nals.size(); ++i) {
        const uint8_t* nal = data + nals[i].first;
        const int size = nals[i].second;
        if (size <= 0)
            continue;
        SendNALUnit(nal, size, int(i), i + 1 == nals.size());
    }
    Log(this, "Done H.264");
}

void H264RTPStack::RewriteSei(uint8_t* nal, int size) const
{
    // One user-data message (type 5) without emulation-prevention bytes: the text after its
    // 16-byte identifier becomes the description; the message's last byte is kept.
    int at = 1, type = 0, length = 0;
    while (at < size && nal[at] == 0xFF)
        type += nal[at++];
    if (at >= size)
        return;
    type += nal[at++];
    while (at < size && nal[at] == 0xFF)
        length += nal[at++];
    if (at >= size)
        return;
    length += nal[at++];
    if (type != 5 || length <= 17 || at + length > size)
        return;
    for (int i = 2; i < at + length; ++i)
        if (nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0)
            return;
    const int from = at + 16, end = at + length - 1;
    const std::string text = description + " ";
    for (int i = from; i < end; ++i)
        nal[i] = i - from < int(text.size()) ? uint8_t(text[size_t(i - from)]) : ' ';
}

void H264RTPStack::SendNALUnit(const uint8_t* nal, int size, int, bool last)
{
    if (!nal || size <= 0)
        return;
    const int type = nal[0] & 0x1F;
    if (type == NAL_SPS)
        lastSps.assign(nal, nal + size);
    else if (type == NAL_PPS)
        lastPps.assign(nal, nal + size);
    const int limit = std::max(payloadLimit, 16);
    if (size > limit && slices == 1) {
        const uint8_t indicator = uint8_t((nal[0] & 0x60) | NAL_FU_A);
        const int rest = size - 1;
        // At least two fragments: a fragment never carries both start and end.
        const int chunk = rest <= limit ? (rest + 1) / 2 : limit;
        sendBuffer.resize(size_t(chunk) + 2);
        for (int at = 0; at < rest; at += chunk) {
            const int n = std::min(chunk, rest - at);
            const bool end = at + n >= rest;
            sendBuffer[0] = indicator;
            sendBuffer[1] = uint8_t((at == 0 ? 0x80 : 0) | (end ? 0x40 : 0) | type);
            std::memcpy(sendBuffer.data() + 2, nal + 1 + at, size_t(n));
            SendPacket(sendBuffer.data(), n + 2, end && last);
        }
        return;
    }
    sendBuffer.assign(nal, nal + size);
    if (type == NAL_SEI)
        RewriteSei(sendBuffer.data(), size);
    SendPacket(sendBuffer.data(), size, last);
}

void H264RTPStack::SendPacket(const uint8_t* payload, int length, bool marker)
{
    if (GetHoldTx() && !GetSendOnHold())
        return;
    auto* packet = new RTPRFC2833Data(this, nullptr, 0, nullptr);
    packet->Build(int(GetPayloadType() & 0x7F), GetSequenceNumber(), GetTimestamp(), GetSSRC(), payload, length,
                  marker ? 1 : 0);
    SendData(packet, false);
    SetSequenceNumber(uint16_t(GetSequenceNumber() + 1));
    if (marker) {
        const int64_t now = NowMs();
        // 90 kHz from the elapsed milliseconds, at least one tick so that pictures never share
        // a timestamp.
        AdvanceTimestamp(uint32_t(std::max<uint64_t>(1, uint64_t(now - lastPictureTime) * 90)));
        lastPictureTime = now;
    }
}

// ---- receiving

bool H264RTPStack::OpenDecoder()
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    ResetAssembly();
    if (extended)
        // The decoder has no reset: a new one replaces it.
        return CreateExtendedDecoder();
    FreeDecoder();
    decoderContext = decoderCodec ? dll_avcodec_alloc_context_for(decoderCodec, module) : nullptr;
    decoderPicture = dll_avcodec_alloc_frame(module);
    if (!decoderContext || !decoderPicture) {
        Log(this, "Cannot restart decoder");
        return false;
    }
    auto* c = static_cast<AVCodecContext*>(decoderContext);
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->error_concealment = 3;
    c->opaque = this;
    // Streams of larger pictures are refused before the decoder allocates for them.
    c->max_pixels = int64_t(VIDEO_MAX_WIDTH) * VIDEO_MAX_HEIGHT;
    if (dll_avcodec_open(c, decoderCodec, module) < 0) {
        Log(this, "Cannot open video decoder");
        return false;
    }
    return true;
}

void H264RTPStack::ResetAssembly()
{
    assembly.clear();
    assembling = false;
    fragmentStart = -1;
}

bool H264RTPStack::AppendNal(const uint8_t* nal, int length)
{
    if (length <= 0)
        return false;
    const int type = nal[0] & 0x1F;
    if ((type == NAL_SPS || type == NAL_PPS) && length > H264_PARAMETER_SET_LIMIT) {
        Log(this, "Parameter set of %d bytes refused", length);
        return false;
    }
    if (assembly.size() + size_t(length) + 4 > ASSEMBLY_LIMIT) {
        Log(this, "Picture larger than %d bytes, dropped", int(ASSEMBLY_LIMIT));
        return false;
    }
    assembly.insert(assembly.end(), START_CODE, START_CODE + 4);
    assembly.insert(assembly.end(), nal, nal + length);
    return true;
}

bool H264RTPStack::DecodeAccessUnit(const uint8_t* data, int length, uint8_t* picture, bool, int* width,
                                    int* height)
{
    if (!data || length <= 0 || !picture || !width || !height)
        return false;
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (extended) {
        // Our decoder reads the sequence parameter sets of the Baseline, Main and Extended
        // profiles; the High profiles add syntax it would misread into pictures of a wrong size.
        // Their streams are refused until a set of a profile it reads arrives.
        for (const auto& [start, size] : SplitAnnexB(data, length)) {
            if (size < 2 || (data[start] & 0x1F) != NAL_SPS)
                continue;
            const int profile = data[start + 1];
            const bool readable = profile == 66 || profile == 77 || profile == 88;
            if (!readable && !unreadableProfile)
                Log(this, "H.264 profile %d not supported", profile);
            unreadableProfile = !readable;
        }
        if (unreadableProfile)
            return false;
        // Our decoder takes new parameter sets as they come and may still hold the last picture.
        return DecodeExtended(data, length, picture, width, height);
    }
    // A sequence parameter set starts the decoder afresh.
    if (holdsSps(data, length) && !OpenDecoder())
        return false;
    if (!decoderContext)
        return false;
    int got = 0;
    const int used = dll_avcodec_decode_video(decoderContext, decoderPicture, &got, data, length, module);
    if (used < 0 || !got)
        return false;
    return DecodedPictureToRgb(picture, width, height);
}

bool H264RTPStack::DecodeAssembly(uint8_t* picture, int* width, int* height)
{
    if (fragmentStart >= 0)
        assembly.resize(size_t(fragmentStart));
    fragmentStart = -1;
    bool got = false;
    if (!assembly.empty()) {
        // The unit is moved out: decoding may start the decoder afresh, which empties the assembly.
        const std::vector<uint8_t> unit = std::move(assembly);
        got = DecodeAccessUnit(unit.data(), int(unit.size()), picture, true, width, height);
    }
    ResetAssembly();
    return got;
}

bool H264RTPStack::DecodeVideo(RTPData* packet, uint8_t* picture, int* width, int* height)
{
    if (!packet || !picture || !width || !height)
        return false;
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    packet->ParseHeader();
    const uint8_t* payload = packet->GetPayload();
    const int length = packet->GetPayloadLength(true);
    if (ssrcSeen && packet->GetSSRC() != lastSsrc) {
        OpenDecoder();
        expectedSequence = -1;
    }
    ssrcSeen = true;
    lastSsrc = packet->GetSSRC();
    const uint16_t seq = packet->GetSequenceNumber();
    const bool inOrder = expectedSequence < 0 || seq == uint16_t(expectedSequence);
    expectedSequence = uint16_t(seq + 1);

    bool got = false;
    if (assembling && packet->GetTimestamp() != assemblyTimestamp)
        // The previous access unit lost its last packet: decode what arrived of it.
        got = DecodeAssembly(picture, width, height);
    if (!inOrder && fragmentStart >= 0) {
        // A fragment went missing: the NAL unit it belonged to is dropped.
        assembly.resize(size_t(fragmentStart));
        fragmentStart = -1;
    }
    if (!assembling) {
        assembling = true;
        assemblyTimestamp = packet->GetTimestamp();
    }
    if (payload && length >= 2) {
        const int type = payload[0] & 0x1F;
        if (type >= 1 && type <= 23) {
            AppendNal(payload, length);
        } else if (type == NAL_STAP_A) {
            for (int at = 1; at + 2 <= length;) {
                const int size = payload[at] << 8 | payload[at + 1];
                at += 2;
                if (size == 0 || size > length - at)
                    break;
                AppendNal(payload + at, size);
                at += size;
            }
        } else if (type == NAL_FU_A && length >= 3) {
            const uint8_t header = payload[1];
            const bool start = header & 0x80, end = header & 0x40;
            if (start) {
                if (fragmentStart >= 0)
                    assembly.resize(size_t(fragmentStart));
                fragmentStart = int(assembly.size());
                const uint8_t nalHeader = uint8_t((payload[0] & 0xE0) | (header & 0x1F));
                if (!AppendNal(&nalHeader, 1))
                    fragmentStart = -1;
            }
            if (fragmentStart >= 0 && (start || inOrder)) {
                if (assembly.size() + size_t(length - 2) > ASSEMBLY_LIMIT) {
                    Log(this, "Picture larger than %d bytes, dropped", int(ASSEMBLY_LIMIT));
                    assembly.resize(size_t(fragmentStart));
                    fragmentStart = -1;
                } else {
                    assembly.insert(assembly.end(), payload + 2, payload + length);
                    if (end)
                        fragmentStart = -1;
                }
            }
        }
        // Other types (interleaved packets, reserved values) are not used here.
    }
    if (packet->GetMarker())
        got = DecodeAssembly(picture, width, height) || got;
    return got;
}

} // namespace vq
