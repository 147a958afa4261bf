#pragma once
// The video codec template: one codec over one video RTP engine of the class XRTPStack, used as
// an encode and decode engine only (no socket, packet thread or timer of its own). The engine
// packetises each picture and hands every packet it would send to the codec's collector, which
// chains one output frame per packet for the rtp layer to send.
//
// What the template asks of XRTPStack: the BasicObject and TransportStack controls (activation,
// log target, shared timer, no communications, no packet thread, SetDataCallback), and the
// video engine's GetWidth, GetHeight, OpenEncoder(width, height), EncodeFrame(data, length) and
// DecodeVideo(RTPData*, output, int* width, int* height) -> bool.
#include "core/protocol.h"
#include "framework/TransportData.h"
#include "media/RTPData.h"
#include "media/codec/baseCodec.h"
#include "media/layers/rtp.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace vq {

// The picture size lines every video codec lists after the common ones. They name the layer by
// its instance number (the common lines by its identifier).
std::string videoSizeLines(protocol& layer, const std::string& codecName, int32_t width, int32_t height);
// "Width" and "Height" (1 to 4096) into the fields; false for any other name or size.
bool setVideoSize(const std::string& name, const std::string& value, int32_t& width, int32_t& height);

template <class XRTPStack> class videoCodec : public baseCodec {
public:
    videoCodec(uint8_t payloadType, std::string codecName, int32_t id) : baseCodec(payloadType, std::move(codecName), id)
    {
        samplingRate = 90000;
        mediaType = "video";
    }

    ~videoCodec() override
    {
        if (engine)
            videoCodec::stop();
    }

    std::string get(protocol& layer) override
    {
        return baseCodec::get(layer) + "\n" + videoSizeLines(layer, getName(), width, height);
    }

    bool set(const std::string& name, const std::string& value) override
    {
        return setVideoSize(name, value, width, height) || baseCodec::set(name, value);
    }

    bool start() override
    {
        if (!engine)
            return false;
        std::lock_guard hold(startLock);
        engine->Activate();
        engine->SetActiveFlag(true);
        started.store(true, std::memory_order_release);
        return true;
    }

    bool stop() override
    {
        if (!engine || !engine->IsActive())
            return false;
        engine->Deactivate();
        return true;
    }

    bool reset() override { return true; }

    void setLogTarget(BasicObject* target) override
    {
        logTarget = target;
        if (!engine)
            return;
        engine->SetLogFile(nullptr);
        // Without a target the engine's lines would go nowhere: then it formats none (one per
        // packet otherwise).
        engine->SetDebugLevel(target ? 2 : 0);
        engine->SetLogTarget(target);
    }

    // One picture (with its width and height) in; the chain of packet payloads out, one frame
    // per packet, each owning its data. Answers 0.
    int32_t encode(codecFrame& in, codecFrame& out) override
    {
        if (!engine)
            return 0;
        engineReady();
        out.length = 0;
        current = &out;
        packets = 0;
        if (engine->GetWidth() != in.width || engine->GetHeight() != in.height)
            engine->OpenEncoder(in.width, in.height);
        engine->EncodeFrame(in.data, in.length);
        current = nullptr;
        return 0;
    }

    // One received payload (with its header) in; a picture of 24-bit pixels out once one is
    // complete: width × height × 3, else 0. A payload larger than the work buffer is refused.
    int32_t decode(codecFrame& in, codecFrame& out) override
    {
        if (!engine || in.length < 0 || size_t(in.length) > CODEC_WORK_BUFFER_SIZE - 12)
            return 0;
        // The engines read a packet through a block of fixed capacity: a longer one would reach
        // them cut, as if its payload ended there.
        if (size_t(in.length) + 12 > BASIC_OBJECT_BLOCK)
            return 0;
        engineReady();
        std::memcpy(workBuffer.get(), in.rtpHeader, 12);
        if (in.length > 0)
            std::memcpy(workBuffer.get() + 12, in.data, size_t(in.length));
        // The datagram as it came: the engines read its header (sequence, timestamp, marker,
        // SSRC) and then its payload.
        RTPData packet(nullptr, workBuffer.get(), 12 + in.length, nullptr);
        int w = 0, h = 0;
        if (!engine->DecodeVideo(&packet, out.data, &w, &h))
            return 0;
        out.width = w;
        out.height = h;
        out.length = w * h * 3;
        return out.length;
    }

    bool createStack() override
    {
        if (!engine)
            engine = newEngine();
        if (!engine)
            return false;
        if (logTarget) {
            engine->SetLogFile(nullptr);
            engine->SetDebugLevel(2);
            engine->SetLogTarget(logTarget);
        }
        engine->SetDataCallback(&videoCodec::collectPacket, this);
        engine->SetNoPacketThread(true);
        engine->SetSharedTimer(true);
        engine->SetNoCommunications(true);
        return true;
    }

    // Video media carry the layer's packet time.
    bool buildMedia(rtp& layer, codecMediaOffer& offer) override
    {
        return fillMediaOffer(layer, offer, codecId, 0, layer.isMimeLowercase(), "video", int32_t(rtp::packetTime));
    }

    bool setupSrtp(const std::string& remoteCrypto, uint8_t side, rtp& layer, const uint8_t* remoteKey,
                   const uint8_t* remoteSalt) override
    {
        if (!engine)
            return false;
        srtpLayerKeying local = srtpKeyingOf(layer, "video");
        // The codec's own engine is set up: it is the one engine of its list.
        const bool sent =
            engine->InitiateSrtp(local.cipher, local.tagLength, local.key, local.salt, local.authentication, true);
        std::memset(local.key, 0, sizeof local.key);
        std::memset(local.salt, 0, sizeof local.salt);
        return sent && engine->NegotiateSrtp(remoteCrypto.c_str(), side != 0, remoteKey, remoteSalt);
    }

    XRTPStack* getEngine() { return engine.get(); }
    int32_t getWidth() const { return width; }
    int32_t getHeight() const { return height; }

protected:
    // Encoding and decoding need no "Activate": a codec made from its plain "new" line (a layer
    // rebuilt from its definition) starts its engine with the first picture or packet, once.
    // The encoding and the receiving thread may both get here first.
    void engineReady()
    {
        if (started.load(std::memory_order_acquire))
            return;
        std::lock_guard hold(startLock);
        if (!started.load(std::memory_order_relaxed)) {
            if (!engine->IsActive()) {
                engine->Activate();
                engine->SetActiveFlag(true);
            }
            started.store(true, std::memory_order_release);
        }
    }

    // The engine of the class, with the picture size and the class's own settings.
    virtual std::unique_ptr<XRTPStack> newEngine() = 0;

    // A packet the engine would send: its payload (after the engine's 12-byte header) becomes
    // the next frame of the running encode's chain.
    static void collectPacket(void* user, TransportData* packet)
    {
        auto* self = static_cast<videoCodec*>(user);
        if (!self->current || !packet)
            return;
        const int n = int(packet->GetDataLength());
        if (n < 12)
            return;
        codecFrame* frame = self->current;
        if (self->packets != 0) {
            frame->next = std::make_unique<codecFrame>();
            frame = frame->next.get();
            self->current = frame;
        }
        frame->ownedData = std::make_unique<uint8_t[]>(size_t(2 * n));
        frame->data = frame->ownedData.get();
        frame->length = n - 12;
        std::memcpy(frame->data, packet->GetDataBytes() + 12, size_t(n - 12));
        frame->next.reset();
        ++self->packets;
    }

    std::unique_ptr<XRTPStack> engine;
    BasicObject* logTarget = nullptr;
    int32_t width = 176;
    int32_t height = 144;
    codecFrame* current = nullptr;
    int32_t packets = 0;
    std::mutex startLock;
    std::atomic<bool> started{false};
};

} // namespace vq
