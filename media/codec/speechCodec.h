#pragma once
// The speech codec template: one codec over one RTP engine of the class XRTPStack, run in
// codec-engine mode (no timer, socket or thread of its own; the rtp layer encodes and decodes on
// its own threads).
#include "media/RTPData.h"
#include "media/RTPStack.h"
#include "media/codec/baseCodec.h"
#include "media/layers/rtp.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace vq {

// The packet image a speech decode assembles: header and payload of one datagram.
constexpr int SPEECH_DECODE_IMAGE = 3000;

template <class XRTPStack> class speechCodec : public baseCodec {
public:
    // enginePtime and enginePayloadType are the values the engine is created with; the codec's
    // receive payload type replaces the engine's at once.
    speechCodec(uint8_t payloadType, std::string codecName, int32_t id, double enginePtime = 20,
                int enginePayloadType = -1)
        : baseCodec(payloadType, std::move(codecName), id), enginePtime(enginePtime),
          enginePayloadType(enginePayloadType < 0 ? payloadType : enginePayloadType)
    {
        mediaType = "audio";
    }

    ~speechCodec() override
    {
        if (engine)
            speechCodec::stop();
    }

    bool start() override
    {
        std::lock_guard hold(startLock);
        const bool ok = startEngine();
        started.store(true, std::memory_order_release);
        return ok;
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

    void applyPacketDuration() override
    {
        if (engine)
            engine->SetPacketTime(double(packetDuration));
    }

    // One packet's worth of samples at the codec's rate in; the payload out.
    int32_t encode(codecFrame& in, codecFrame& out) override
    {
        if (!engine)
            return 0;
        engineReady();
        out.length = engine->OnEncode(reinterpret_cast<int16_t*>(in.data), in.length / 2, out.data);
        return out.length;
    }

    // One received payload (its header in rtpHeader) in; 16-bit samples out.
    int32_t decode(codecFrame& in, codecFrame& out) override
    {
        if (!engine || in.length < 0)
            return 0;
        if (in.length > SPEECH_DECODE_IMAGE - RTP_HEADER_LENGTH) {
            Log(engine.get(), "Dropped a payload of %d bytes: larger than a packet", int(in.length));
            return 0;
        }
        uint8_t image[SPEECH_DECODE_IMAGE];
        std::memcpy(image, in.rtpHeader, RTP_HEADER_LENGTH);
        if (in.length > 0)
            std::memcpy(image + RTP_HEADER_LENGTH, in.data, size_t(in.length));
        const int total = RTP_HEADER_LENGTH + in.length;
        // With a receive SRTP context the packet is checked and decrypted in place; one that does
        // not authenticate is dropped, never played.
        engineReady();
        const int n = engine->UnprotectPacket(image, total);
        if (n < RTP_HEADER_LENGTH)
            return 0;
        decodePacket.SetPayload(image + RTP_HEADER_LENGTH, n - RTP_HEADER_LENGTH);
        const int32_t samples = engine->OnDecode(&decodePacket, reinterpret_cast<int16_t*>(out.data));
        decodePacket.SetPayload(nullptr, 0);
        out.length = 2 * samples;
        return out.length;
    }

    int protect(uint8_t* packet, int length) override { return engine ? engine->ProtectPacket(packet, length) : length; }

    bool createStack() override
    {
        const bool made = !engine;
        if (!engine)
            engine = newEngine();
        if (!engine)
            return false;
        engine->SetPayloadType(payloadTypeRx);
        engine->SetSecondPayloadType(payloadTypeRx);
        engine->SetSharedTimer(true);
        engine->SetNoCommunications(true);
        engine->SetNoPacketThread(true);
        engine->SetDebugLevel(0);
        // A codec whose coder this build lacks stays listed but is not offered: no call agrees on
        // a codec that would send and play nothing. Tried once, on an engine without a timer.
        if (made) {
            if (engine->Activate())
                engine->Deactivate();
            else
                offer = false;
        }
        return true;
    }

    bool buildMedia(rtp& layer, codecMediaOffer& offer) override
    {
        return fillMediaOffer(layer, offer, codecId, rtpmapVariant, layer.isMimeLowercase(), "audio", packetDuration);
    }

    bool setupSrtp(const std::string& remoteCrypto, uint8_t side, rtp& layer, const uint8_t* remoteKey,
                   const uint8_t* remoteSalt) override
    {
        if (!engine)
            return false;
        srtpLayerKeying local = srtpKeyingOf(layer, "audio");
        // The codec's own engine is set up: it is the one engine of its list.
        const bool sent =
            engine->InitiateSrtp(local.cipher, local.tagLength, local.key, local.salt, local.authentication, true);
        std::memset(local.key, 0, sizeof local.key);
        std::memset(local.salt, 0, sizeof local.salt);
        return sent && engine->NegotiateSrtp(remoteCrypto.c_str(), side != 0, remoteKey, remoteSalt);
    }

    int32_t getClockRate() override { return engine ? int32_t(engine->GetClockRate()) : baseCodec::getClockRate(); }

    XRTPStack* getEngine() { return engine.get(); }
    RTPStack* getRtpEngine() override { return engine.get(); }
    BasicObject* getLogTarget() const { return logTarget; }
    uint8_t getRtpmapVariant() const { return rtpmapVariant; }

protected:
    // Under startLock.
    bool startEngine()
    {
        if (!engine || engine->IsActive())
            return false;
        engine->SetCodecOptions(encodedDataTmpFilename.c_str());
        engine->SetSaveEncoded(saveEncodedData && !encodedDataFilename.empty());
        // An engine without its coder in this build says so and stays inactive.
        if (!engine->Activate())
            return false;
        engine->SetActiveFlag(true);
        return true;
    }

    // Encoding and decoding need no "Activate": a codec made from its plain "new" line (a layer
    // rebuilt from its definition) starts its coder with the first frame, once, with the
    // settings it has by then. The encoding and the receiving thread may both get here first.
    void engineReady()
    {
        if (started.load(std::memory_order_acquire))
            return;
        std::lock_guard hold(startLock);
        if (!started.load(std::memory_order_relaxed)) {
            startEngine();
            started.store(true, std::memory_order_release);
        }
    }

    // The engine of the class; classes whose engine takes values of its own replace this.
    virtual std::unique_ptr<XRTPStack> newEngine()
    {
        return std::make_unique<XRTPStack>(getName().c_str(), 0, "", 0, enginePtime, enginePayloadType, 0, 0);
    }

    uint8_t rtpmapVariant = 0;
    std::unique_ptr<XRTPStack> engine;
    // The packet the engine decodes from: only its payload is set, for each packet in turn (the
    // engines read nothing else of it). Decoding runs on one thread at a time, as the engine's
    // own state asks.
    RTPData decodePacket{nullptr, nullptr, 0, nullptr};
    BasicObject* logTarget = nullptr;
    double enginePtime;
    int enginePayloadType;
    std::mutex startLock;
    // The engine was started, by "Activate" or by the first frame (whether its coder came up or
    // not): frames no longer try.
    std::atomic<bool> started{false};
};

} // namespace vq
