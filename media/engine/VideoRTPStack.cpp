// The video stack base: picture buffers, the send and receive pipelines and the codec library's
// encoder and decoder set-up.
#include "media/VideoRTPStack.h"

#include "framework/util/libraryLoader.h"
#include "framework/util/pictures.h"
#include "media/ContentEngine.h"
#include "media/RTPData.h"
#include "media/codecCallbacks.h"
#include "media/engine/rtpStackClock.h"
#include "media/ffmpegBinding.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace vq {

namespace {

// The second of the last picture in one-picture-per-second mode, shared by all video stacks;
// -1 until first used.
std::atomic<int64_t> pictureSecond{-1};

// Sizes must be even because 4:2:0 chroma has half the width and height of the picture: 176x144
// passes, 175x144 does not.
bool sizeInRange(int width, int height)
{
    return width > 0 && height > 0 && width <= VIDEO_MAX_WIDTH && height <= VIDEO_MAX_HEIGHT && width % 2 == 0 &&
           height % 2 == 0;
}

} // namespace

int64_t VideoRTPStack::NowMs() const
{
    return rtpNowMs();
}

void VideoRTPStack::ResetPictureSecond()
{
    pictureSecond.store(-1);
}

VideoRTPStack::VideoRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int width,
                             int height, int payloadType, int debugLevel, int interfaceIndex)
    : RTPStack(name, localPort, remoteAddress, remotePort, payloadType, 10, debugLevel, interfaceIndex),
      encoderWidth(width), encoderHeight(height)
{
    SetTag("video");
    SetJitterTime(60);
    const int64_t now = rtpNowMs();
    windowStart = now;
    lastReopen = now / 1000;
    filterDue = now / 1000;
    periodicDue = now / 1000 + periodicInterval;
}

// The order matters. The threads stop before what they use is torn down, the join job is told to
// abort before it is waited for, and the contexts are freed while the library is still loaded,
// because their free functions are called through module.
VideoRTPStack::~VideoRTPStack()
{
    StopThreadsAndRing();
    if (joinJob)
        joinJob->abort.store(true);
    WaitRecordingJoin();
    lavcRelease(&builtInDecoder);
    lavcRelease(&builtInEncoder);
    FreeEncoder();
    FreeDecoder();
    UnloadCodecLibrary();
}

bool VideoRTPStack::Activate()
{
    if (GetSharedTimer()) {
        encoderWidth = 176;
        encoderHeight = 144;
    }
    if (rateControl)
        SetRateCallback(rateAdaptationCallback, this, uint32_t(rateTarget));
    return RTPStack::Activate();
}

void VideoRTPStack::Deactivate()
{
    RTPStack::Deactivate();
    if (builtInCodec) {
        lavcRelease(&builtInDecoder);
        lavcRelease(&builtInEncoder);
    }
    Log(this, "VideoRTPStack deactivated");
}

void VideoRTPStack::OnHold()
{
    if (GetHoldRx() && resumeOnHold)
        SetHoldRx(false, false);
}

// Can be called again: a loaded module is kept, but the log settings and the initialisation run
// anew. When initialisation fails module stays set, and UnloadCodecLibrary still has to drop it.
bool VideoRTPStack::LoadCodecLibrary()
{
    // The codec library is registered, so it stays loaded for the life of the process: its
    // dependencies keep process-wide state that an unload would leave behind.
    if (module == nullptr && findRegisteredLibrary(libraryName) == nullptr)
        registerLibrary(libraryName);
    if (module == nullptr)
        module = loadLibrary(libraryName);
    if (module == nullptr)
        return false;
    dll_av_log_set_callback(ffmpegStackLogCallback, module);
    dll_av_log_set_level(GetDebugLevel() == 2 ? AV_LOG_INFO : AV_LOG_QUIET, module);
    return dll_avcodec_init(module) == 0 && dll_avcodec_register_all(module) == 0;
}

void VideoRTPStack::UnloadCodecLibrary()
{
    if (module)
        freeLibrary(module);
    module = nullptr;
}

void VideoRTPStack::FreeEncoder()
{
    if (encoderContext)
        dll_avcodec_free_context(&encoderContext, module);
    if (encoderPicture)
        dll_av_frame_free(&encoderPicture, module);
    // Without the library nothing can be freed: the pointers are dropped.
    encoderContext = encoderPicture = nullptr;
}

void VideoRTPStack::FreeDecoder()
{
    if (decoderContext)
        dll_avcodec_free_context(&decoderContext, module);
    if (decoderPicture)
        dll_av_frame_free(&decoderPicture, module);
    decoderContext = decoderPicture = nullptr;
}

void VideoRTPStack::SelectCodecLibrary(bool intel, bool encodeFfmpeg)
{
    if (intel)
        Log(this, "%s: Intel engine not available, using FFmpeg", GetName().c_str());
    intelLibrary = false;
    encodeWithFfmpeg = encodeFfmpeg;
}

// With a shared timer the rate is capped: 64000 becomes 40000, while 20000 stays. The value
// reaches the encoder when OpenEncoder next runs.
void VideoRTPStack::SetBitRate(int bits)
{
    bitRate = GetSharedTimer() && bits > 40000 ? 40000 : bits;
}

void VideoRTPStack::SetKeyPictureInterval(int pictures)
{
    keyInterval = GetSharedTimer() && pictures < 10 ? 10 : pictures;
}

void VideoRTPStack::RestartPictureFilter()
{
    filterDue = NowMs() / 1000 + filterInterval;
}

bool VideoRTPStack::PictureFilterPasses()
{
    // The comparison is strict and in whole seconds: a restart at second 100 with an interval of 5
    // sets 105 and lets pictures pass from 106.
    return !filterEnabled || NowMs() / 1000 > filterDue;
}

// Appends to the pieces of the current picture; EncodeBuiltIn sets the count back to 0. A piece
// over VIDEO_PIECE_BYTES is cut and its stored length is the cut one. Once the array is full,
// further pieces are ignored.
void VideoRTPStack::StorePiece(const uint8_t* data, int length)
{
    if (!data || length <= 0 || pieceCount >= VIDEO_PIECE_COUNT)
        return;
    const int n = length < VIDEO_PIECE_BYTES ? length : VIDEO_PIECE_BYTES;
    std::memcpy(pieces[pieceCount], data, size_t(n));
    pieceLengths[pieceCount++] = n;
}

bool VideoRTPStack::OpenCodecs(int width, int height)
{
    return OpenEncoder(width, height) && OpenDecoder();
}

// Opens either the built-in encoder or one from the loaded library. Zero or negative arguments
// keep the stored size, and a new size is stored even when the open then fails.
bool VideoRTPStack::OpenEncoder(int width, int height)
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (width > 0)
        encoderWidth = width;
    if (height > 0)
        encoderHeight = height;
    if (!sizeInRange(encoderWidth, encoderHeight)) {
        Log(this, "Cannot open video encoder");
        return false;
    }
    if (builtInCodec) {
        if (!lavcOpenEncoder(&builtInEncoder, packetCollectorCallback, this, frameRate, keyInterval, bitRate,
                             encoderWidth, encoderHeight)) {
            Log(this, "Cannot open video encoder");
            return false;
        }
        lastEncodedWidth = encoderWidth;
        return true;
    }
    FreeEncoder();
    encoderContext = encoderCodec ? dll_avcodec_alloc_context_for(encoderCodec, module) : nullptr;
    encoderPicture = dll_avcodec_alloc_frame(module);
    if (!encoderContext || !encoderPicture || !encoderCodec) {
        Log(this, "Cannot open video encoder");
        return false;
    }
    auto* c = static_cast<AVCodecContext*>(encoderContext);
    c->opaque = this;
    // EncodeVideo numbers pictures with pts, so one tick is one picture period; 20 per second
    // serves when frameRate is not positive.
    c->time_base = AVRational{1, frameRate > 0 ? frameRate : 20};
    c->framerate = AVRational{frameRate > 0 ? frameRate : 20, 1};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->gop_size = keyInterval;
    // Rate, ceiling and buffer are the same number, so the buffer holds one second of bits: at
    // 40000 it is 40000 bits and the tolerance 10000.
    c->bit_rate = bitRate;
    c->bit_rate_tolerance = bitRate / 4;
    c->rc_max_rate = bitRate;
    c->rc_buffer_size = bitRate;
    c->max_qdiff = 3;
    c->mb_lmin = 236;
    c->mb_lmax = 3658;
    c->qcompress = 0.5f;
    c->i_quant_factor = -0.8f;
    c->i_quant_offset = 0.0f;
    c->mb_decision = 0;
    c->me_subpel_quality = 8;
    c->qmin = 2;
    c->qmax = 31;
    c->width = encoderWidth;
    c->height = encoderHeight;
    // Without B-pictures or extra threads the encoder need not hold a picture back for reordering,
    // so a call to EncodeVideo can get its own picture's bytes.
    c->max_b_frames = 0;
    c->thread_count = 1;
    dll_av_opt_set(c, "rc_eq", "tex^qComp", module);
    dll_av_opt_set(c, "rc_buf_aggressivity", "1.0", module);
    // Runs last before the open, so a subclass can override the values above; an option set after
    // the open could come too late for the encoder.
    ConfigureEncoder(c);
    if (dll_avcodec_open(c, encoderCodec, module) < 0) {
        Log(this, "Cannot open video encoder");
        return false;
    }
    lastEncodedWidth = encoderWidth;
    return true;
}

void VideoRTPStack::ConfigureEncoder(void* context)
{
    auto* c = static_cast<AVCodecContext*>(context);
    dll_av_opt_set(c, "ps", std::to_string(payloadLimit).c_str(), module);
}

bool VideoRTPStack::OpenDecoder()
{
    std::lock_guard<std::recursive_mutex> hold(videoLock);
    if (builtInCodec) {
        if (lavcOpenDecoder(&builtInDecoder))
            return true;
        Log(this, "Cannot open video decoder");
        return false;
    }
    FreeDecoder();
    decoderContext = decoderCodec ? dll_avcodec_alloc_context_for(decoderCodec, module) : nullptr;
    decoderPicture = dll_avcodec_alloc_frame(module);
    if (!decoderContext || !decoderPicture) {
        Log(this, "Cannot restart decoder");
        return false;
    }
    auto* c = static_cast<AVCodecContext*>(decoderContext);
    c->workaround_bugs = 0;
    // One thread: each picture comes out of the decoder with the packet that completed it.
    c->thread_count = 1;
    c->error_concealment = 3;
    c->opaque = this;
    c->time_base = AVRational{1, frameRate > 0 ? frameRate : 20};
    ConfigureDecoder(c);
    if (!decoderCodec || dll_avcodec_open(c, decoderCodec, module) < 0) {
        Log(this, "Cannot open video decoder");
        return false;
    }
    return true;
}

// Returns the coded bytes written to output, or 0 when there is nothing to send. length is the
// size of the RGB picture and, further down, also the room given to the encoder; EncodeFrame makes
// the buffer larger than that.
int VideoRTPStack::EncodeVideo(const uint8_t* picture, int length, uint8_t* output)
{
    sideLength = 0;
    if (builtInCodec)
        return EncodeBuiltIn(picture, length, output);
    if (!encoderContext || !encoderPicture)
        return 0;
    // A new rate waits for the 5-second rule; a new picture size cannot wait, as the encoder
    // could not take the pictures meanwhile.
    const auto* open = static_cast<const AVCodecContext*>(encoderContext);
    const bool resized = open->width != encoderWidth || open->height != encoderHeight;
    if (lastEncodedWidth != encoderWidth || resized) {
        const int64_t now = NowMs() / 1000;
        if (resized || now - lastReopen > 5) {
            lastReopen = now;
            OpenEncoder(encoderWidth, encoderHeight);
        }
        lastEncodedWidth = encoderWidth;
    }
    auto* c = static_cast<AVCodecContext*>(encoderContext);
    const int w = c->width, h = c->height;
    if (length < w * h * 3)
        return 0;
    yuv.resize(size_t(w) * size_t(h) * 3 / 2);
    if (!rgb24ToYuv420(picture, yuv.data(), w, h, 0, false))
        return 0;
    auto* f = static_cast<AVFrame*>(encoderPicture);
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    // The planes lie back to back: for 176x144 luma takes 25344 bytes, the second plane starts at
    // 25344 and the third at 31680, 38016 in all. The frame borrows them, so yuv must not be
    // resized before the encode returns.
    f->data[0] = yuv.data();
    f->data[1] = yuv.data() + w * h;
    f->data[2] = yuv.data() + w * h + w * h / 4;
    f->linesize[0] = w;
    f->linesize[1] = f->linesize[2] = w / 2;
    f->pts = pictureCount++;
    f->pict_type = AV_PICTURE_TYPE_NONE;
    f->quality = 0;
    if (sideData.size() < 65536)
        sideData.resize(65536);
    int key = 0;
    const int n = dll_avcodec_encode_video_side(c, output, length, f, AV_PKT_DATA_H263_MB_INFO, sideData.data(),
                                                int(sideData.size()), &sideLength, &key, module);
    lastPictureType = key ? 1 : 2;
    return n > 0 ? n : 0;
}

// A size change reopens the encoder at once. The byte count goes to builtInLength while the return
// value is 0, on which EncodeFrame skips AddRedundancy and SendFrame.
int VideoRTPStack::EncodeBuiltIn(const uint8_t* picture, int length, uint8_t* output)
{
    builtInLength = 0;
    const AVCodecContext* open = builtInEncoder.context;
    if (!open || open->width != encoderWidth || open->height != encoderHeight)
        if (!OpenEncoder(encoderWidth, encoderHeight))
            return 0;
    const int w = encoderWidth, h = encoderHeight;
    if (length < w * h * 3)
        return 0;
    yuv.resize(size_t(w) * size_t(h) * 3 / 2);
    if (!rgb24ToYuv420(picture, yuv.data(), w, h, 0, false))
        return 0;
    // Reset before the encode, because StorePiece appends: a stale count would put this picture's
    // pieces behind the last one's.
    pieceCount = 0;
    builtInLength = lavcEncodeFrame(&builtInEncoder, yuv.data(), w, h, output, length);
    lastPictureType = builtInEncoder.key ? 1 : 2;
    // The macroblock records of the picture, for the packetisers.
    sideLength = int(builtInEncoder.sideData.size());
    if (sideData.size() < builtInEncoder.sideData.size())
        sideData.resize(builtInEncoder.sideData.size());
    std::copy(builtInEncoder.sideData.begin(), builtInEncoder.sideData.end(), sideData.begin());
    // The pieces carry the picture.
    return 0;
}

// The caller must have a decoder context and a decoded frame in place. The frame's own size wins;
// the context's serves when the frame has none.
bool VideoRTPStack::DecodedPictureToRgb(uint8_t* picture, int* width, int* height)
{
    auto* c = static_cast<AVCodecContext*>(decoderContext);
    auto* f = static_cast<AVFrame*>(decoderPicture);
    const int w = f->width > 0 ? f->width : c->width;
    const int h = f->height > 0 ? f->height : c->height;
    if (!sizeInRange(w, h) || f->format != AV_PIX_FMT_YUV420P)
        return false;
    planar.resize(size_t(w) * size_t(h) * 3 / 2);
    uint8_t* out = planar.data();
    // linesize may exceed the width through padding, so rows are copied singly. Packed, 352x288
    // has 101376 luma bytes and twice 25344 chroma bytes.
    for (int y = 0; y < h; ++y, out += w)
        std::memcpy(out, f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(w));
    for (int plane = 1; plane <= 2; ++plane)
        for (int y = 0; y < h / 2; ++y, out += w / 2)
            std::memcpy(out, f->data[plane] + ptrdiff_t(y) * f->linesize[plane], size_t(w / 2));
    if (!yuv420ToRgb24(planar.data(), picture, w, h, true, false))
        return false;
    *width = w;
    *height = h;
    if (f->key_frame)
        MarkKeyPicture();
    return true;
}

// Returns -1 when the picture is refused, otherwise the coded length. A result of 0 need not mean
// failure: the VP8 stack has by then sent its pieces itself, and the built-in encoder reports its
// length in builtInLength.
int VideoRTPStack::EncodeFrame(const uint8_t* picture, int length)
{
    if (!IsActive() || picture == nullptr)
        return -1;
    if (onePerSecond) {
        const int64_t second = NowMs() / 1000;
        int64_t stored = pictureSecond.load();
        // The first picture only seeds the shared second: stored then equals second and the
        // picture is refused just below, so sending starts in a later second. The exchange lets a
        // value that another stack has set meanwhile stand.
        if (stored < 0) {
            pictureSecond.compare_exchange_strong(stored, second);
            stored = pictureSecond.load();
        }
        if (stored == second)
            return -1;
        pictureSecond.store(second);
    }
    if (length == 352 * 288 * 3 || length == 176 * 144 * 3) {
        localWidth = length == 352 * 288 * 3 ? 352 : 176;
        localHeight = length == 352 * 288 * 3 ? 288 : 144;
        localCopy.assign(picture, picture + length);
    }
    if (RTPStack* linked = GetLinkedStack(); linked && linked != this) {
        // Entry 0 is this stack's own picture, then the decoded pictures of the others.
        std::vector<VideoRTPStack*> others;
        OtherRingVideoStacks(others);
        const int count = 1 + int(others.size());
        Log(this, "OnEncode Mixing %d video signals...", count);
        if (selectionMode) {
            // Keeps the choice in range when the ring has shrunk: 4 with a count of 3 becomes 1.
            // Entry 0 also sets the encoder to this picture's size, so that the length check below
            // compares like with like.
            selectSend %= count;
            if (selectSend == 0 && (length == 352 * 288 * 3 || length == 176 * 144 * 3)) {
                encoderWidth = localWidth;
                encoderHeight = localHeight;
            }
        }
    }
    if (length < encoderWidth * encoderHeight * 3) {
        Log(this, "OnEncode: picture of %d bytes is too short for %dx%d", length, encoderWidth, encoderHeight);
        return -1;
    }
    int encodedLength = 0;
    {
        // Encoding shares the lock with the open and decode paths. It is released before
        // SendFrame, so that sending from there does not hold up ProcessPacket, which decodes
        // under it.
        std::lock_guard<std::recursive_mutex> hold(videoLock);
        ++windowPictures;
        const int64_t now = NowMs();
        if (now - windowStart > 1000) {
            // The window runs just over a second: 15 pictures in 1005 ms give 14. A single picture
            // in 1500 ms gives 0, which is ignored as a rate.
            measuredRate = int(windowPictures * 1000 / (now - windowStart));
            windowStart = now;
            windowPictures = 0;
            // A difference of one is tolerated: at a rate of 20, 19 to 21 change nothing, while 18
            // or 22 is taken over.
            if (measuredRate != 0 && (frameRate > measuredRate + 1 || frameRate < measuredRate - 1)) {
                frameRate = measuredRate;
                // Zero matches no valid width, so EncodeVideo sees that a reopen has been asked
                // for.
                if (reopenOnRate)
                    lastEncodedWidth = 0;
            }
        }
        // Room behind the picture for the redundancy step's blocks.
        encoded.resize(size_t(length) + RTP_RED_ROOM);
        encodedLength = EncodeVideo(picture, length, encoded.data());
        if (encodedLength > 0)
            AddRedundancy(encoded.data(), encodedLength);
    }
    if (encodedLength > 0)
        SendFrame(encoded.data(), encodedLength);
    return encodedLength;
}

bool VideoRTPStack::DecodeBuffer(const uint8_t* bytes, int length, uint8_t* picture, int* width, int* height)
{
    RTPData packet(this, bytes, length, nullptr);
    return DecodeVideo(&packet, picture, width, height);
}

// Reports success without touching width and height. ReceiveAndPlay starts them at 0 and so shows
// nothing; ProcessPacket enters with the last decoded size.
bool VideoRTPStack::DecodeVideo(RTPData*, uint8_t*, int*, int*)
{
    return true;
}

void VideoRTPStack::OnNewFrame(const uint8_t*, int, int)
{
    Log(this, "New Frame");
}

void VideoRTPStack::OnRTPCallBack(const uint8_t*, int)
{
    Log(this, "OnRTPCallBack");
}

void VideoRTPStack::OnRFC2190CallBack(const uint8_t*, int, const uint8_t*, int, void*, bool)
{
    Log(this, "OnRFC2190CallBack");
}

// Starts behind the given stack and stops at the first one FindVideoStack accepts; the result is
// null if that one is not a VideoRTPStack. The links are read through the qualified name because
// this class's GetLinkedStack calls this function, and an unqualified call would recurse.
VideoRTPStack* VideoRTPStack::VideoStackAfter(RTPStack* stack)
{
    if (!stack)
        return nullptr;
    // The plain ring links; a ring never holds more stacks than exist, the bound only guards.
    RTPStack* s = stack->RTPStack::GetLinkedStack();
    for (int steps = 0; s && s != stack && steps < 4096; ++steps, s = s->RTPStack::GetLinkedStack())
        if (FindVideoStack(s))
            return dynamic_cast<VideoRTPStack*>(s);
    return nullptr;
}

// Goes by way of the audio stack: the search starts behind that one in its ring, not behind this
// stack. Without an audio stack the result is null, and callers then take the picture as unmixed.
RTPStack* VideoRTPStack::GetLinkedStack()
{
    return VideoStackAfter(FindStackByMedia(nullptr, "audio"));
}

// Walks this stack's own ring, not the audio stack's, and skips other kinds. It appends, so
// callers hand in an empty vector.
void VideoRTPStack::OtherRingVideoStacks(std::vector<VideoRTPStack*>& out)
{
    RTPStack* s = RTPStack::GetLinkedStack();
    for (int steps = 0; s && s != this && steps < 4096; ++steps, s = s->RTPStack::GetLinkedStack())
        if (auto* video = dynamic_cast<VideoRTPStack*>(s))
            out.push_back(video);
}

// The partner's playback position picks the picture, so file video follows the partner's progress.
// The encoder size is set to the file's before EncodeFrame, which measures the length against it.
// Pictures of other sizes are skipped.
void VideoRTPStack::PlayFileFrame()
{
    ContentEngine* engine = GetContentEngine();
    RTPStack* partner = GetPartnerStack();
    if (!engine || !engine->IsOpen() || !partner)
        return;
    if (engine->ReadVideo(filePicture, uint32_t(partner->GetPlaybackPosition())) != CONTENT_PICTURE)
        return;
    if (filePicture.size() == size_t(176) * 144 * 3) {
        encoderWidth = 176;
        encoderHeight = 144;
    } else if (filePicture.size() == size_t(352) * 288 * 3) {
        encoderWidth = 352;
        encoderHeight = 288;
    } else {
        return;
    }
    EncodeFrame(filePicture.data(), int(filePicture.size()));
}

// Moves up to five datagrams from the socket to the store, then feeds up to six stored packets to
// the decoder and stops at the first picture. What remains waits for the next call.
bool VideoRTPStack::ReceiveAndPlay()
{
    for (int i = 0; i < 5 && WaitForData() != 0; ++i) {
        std::string address;
        int port = 0;
        const int n = ReceiveRaw(address, port, TRANSPORT_UDP);
        if (n <= 0)
            break;
        StorePacket(GetDataBytes(), n);
    }
    std::vector<uint8_t> packet;
    for (int i = 0; i < 6 && TakeOldestPacket(packet); ++i) {
        if (!rtpDatagramValid(packet.data(), int(packet.size())))
            continue;
        int width = 0, height = 0;
        working.resize(VIDEO_MAX_PICTURE_BYTES);
        if (DecodeBuffer(packet.data(), int(packet.size()), working.data(), &width, &height) && width > 0 &&
            height > 0) {
            OnNewFrame(working.data(), width, flip ? -height : height);
            return true;
        }
    }
    return false;
}

// With a packet this decodes and then shows the result. A null packet means showing what working
// already holds, at the last decoded size.
void VideoRTPStack::ProcessPacket(RTPData* packet)
{
    int width = decodedWidth, height = decodedHeight;
    if (packet) {
        // The payload type can belong to another stack. That one takes over only if it is a video
        // stack that accepts the type; otherwise the packet is decoded here.
        if (RTPStack* other = FindStackForPayload(packet); other && other != this) {
            if (auto* video = dynamic_cast<VideoRTPStack*>(other); video && other->AcceptsPayloadType(packet, true)) {
                video->ProcessPacket(packet);
                return;
            }
        }
        const uint8_t* payload = packet->GetPayload();
        const int payloadLength = packet->GetPayloadLength(true);
        if (payloadLength == 5 && payload && std::memcmp(payload, "\0\0\0\0\0", 5) == 0) {
            Log(this, "Wrong size, dropping packet");
            return;
        }
        keyInPacket = false;
        bool got = false;
        {
            // Redundancy comes off first, as DecodeVideo reads the packet's payload. An override
            // may lock again, as the VP8 one does, which the recursive mutex allows.
            std::lock_guard<std::recursive_mutex> hold(videoLock);
            RemoveRedundancy(packet);
            working.resize(VIDEO_MAX_PICTURE_BYTES);
            got = DecodeVideo(packet, working.data(), &width, &height);
        }
        if (!got || width <= 0 || height <= 0)
            return;
        decodedWidth = width;
        decodedHeight = height;
        decodedCopy.assign(working.begin(), working.begin() + ptrdiff_t(width) * height * 3);
    } else if (working.size() < size_t(width) * size_t(height) * 3) {
        return;
    }
    if (RTPStack* linked = GetLinkedStack(); linked && linked != this) {
        RTPStack* audio = FindStackByMedia(nullptr, "audio");
        if (audio && audio->IsMixer()) {
            // Entry 0 is this stack's decoded picture, entry 1 its local one, then the others'.
            std::vector<VideoRTPStack*> others;
            OtherRingVideoStacks(others);
            const int count = 2 + int(others.size());
            Log(this, "OnDecode Mixing %d video signals...", count);
            if (selectionMode)
                selectReceive %= count;
        } else if (audio && packet) {
            // The mixer's video stack shows the pictures; a call without a packet is never
            // passed on again, so that two stacks cannot hand it to each other forever.
            RTPStack* mixer = audio->FindMixer();
            VideoRTPStack* shown = VideoStackAfter(mixer);
            if (mixer && shown && shown != this) {
                shown->ProcessPacket(nullptr);
                return;
            }
        }
    }
    // With keyWait set, pictures stay hidden until a key picture has been seen, since those before
    // it build on references the decoder lacks. A negative height tells OnNewFrame that the
    // picture is flipped.
    if (!keyWait || keySeen)
        OnNewFrame(working.data(), width, flip ? -height : height);
    const int64_t now = NowMs() / 1000;
    // The due time moves on even while the check is disabled, so enabling it later does not set
    // off a check for time long past.
    if (!keyInPacket && now > periodicDue) {
        periodicDue = now + periodicInterval;
        if (periodicEnabled)
            OnPeriodicCheck();
    }
}

} // namespace vq
