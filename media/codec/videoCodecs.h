#pragma once
// The video codec classes that carry an engine: the picture size of the template, and the
// profile, level, transport, tier and payload options that single classes add.
#include "media/H261RTPStack.h"
#include "media/H263RTPStack.h"
#include "media/H264RTPStack.h"
#include "media/H265RTPStack.h"
#include "media/MPEG4VideoRTPStack.h"
#include "media/MPEGVideoRTPStack.h"
#include "media/TheoraRTPStack.h"
#include "media/VP8VideoRTPStack.h"
#include "media/codec/videoCodec.h"

#include <string>
#include <utility>
#include <vector>

namespace vq {

// The class's own lines after the template's, in the common lines' form (the layer's identifier).
std::string videoClassLines(protocol& layer, const std::string& codecName,
                            const std::vector<std::pair<const char*, int>>& own);

class h264 : public videoCodec<H264RTPStack> {
public:
    h264() : videoCodec(99, "h264", 13) { allowDynamicPt = true; }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    // The far end's fmtp goes to the engine (profile, level, packetization mode, rate, parameter
    // sets); answering an offer, the answer repeats its profile-level-id and packetization mode.
    void processSdp(const std::string& fmtp, const std::string& encoding, uint8_t side) override;
    std::string getFmtp(uint8_t side) override;
    // Pictures beyond the far end's level, or larger than the bit rate carries, are scaled down
    // to that frame size, and pictures that would exceed the level's macroblock rate are not
    // coded (no packets).
    int32_t encode(codecFrame& in, codecFrame& out) override;
    void setRemoteBandwidth(int32_t bitsPerSecond) override;

protected:
    std::unique_ptr<H264RTPStack> newEngine() override;

private:
    std::string answerFmtp;
    std::vector<uint8_t> scaled;
};

class h265 : public videoCodec<H265RTPStack> {
public:
    h265() : videoCodec(120, "h265", 38) { allowDynamicPt = true; }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;

protected:
    std::unique_ptr<H265RTPStack> newEngine() override;
};

class h263 : public videoCodec<H263RTPStack> {
public:
    h263() : videoCodec(34, "h263", 12) {}
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;

protected:
    std::unique_ptr<H263RTPStack> newEngine() override;
};

class h261 : public videoCodec<H261RTPStack> {
public:
    h261() : videoCodec(31, "h261", 23) {}

protected:
    std::unique_ptr<H261RTPStack> newEngine() override;
};

class vp8 : public videoCodec<VP8VideoRTPStack> {
public:
    vp8() : videoCodec(116, "vp8", 33) { allowDynamicPt = true; }

protected:
    std::unique_ptr<VP8VideoRTPStack> newEngine() override;
};

class mpegVideo : public videoCodec<MPEGVideoRTPStack> {
public:
    mpegVideo() : videoCodec(32, "mpv", 14) {}
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;

protected:
    std::unique_ptr<MPEGVideoRTPStack> newEngine() override;
};

class mpeg4Video : public videoCodec<MPEG4VideoRTPStack> {
public:
    mpeg4Video() : videoCodec(102, "mp4v-es", 15) { allowDynamicPt = true; }

protected:
    std::unique_ptr<MPEG4VideoRTPStack> newEngine() override;
};

class theora : public videoCodec<TheoraRTPStack> {
public:
    theora() : videoCodec(98, "theora", 16) { allowDynamicPt = true; }
    // Listed, never offered: the stream carries no RFC 5215 configuration (neither in band nor in
    // the SDP), so no standard receiver could decode it, and an offer of nothing else is refused.
    bool createStack() override
    {
        offer = false;
        return videoCodec::createStack();
    }

protected:
    std::unique_ptr<TheoraRTPStack> newEngine() override;
};

} // namespace vq
