#pragma once
// The 34 codec classes, their identities (SDP encoding name, default payload type, rtpmap index,
// dynamic payload type flag, rates) and the catalogue that builds one prototype of each.
#include "media/AACRTPStack.h"
#include "media/EVRCRTPStack.h"
#include "media/G711ALawRTPStack.h"
#include "media/G711MuLawRTPStack.h"
#include "media/G7221RTPStack.h"
#include "media/G722RTPStack.h"
#include "media/G7231RTPStack.h"
#include "media/G718RTPStack.h"
#include "media/G726RTPStack.h"
#include "media/EVSRTPStack.h"
#include "media/G728RTPStack.h"
#include "media/GSMAMRRTPStack.h"
#include "media/GSMFRRTPStack.h"
#include "media/IntelG729RTPStack.h"
#include "media/LPC10RTPStack.h"
#include "media/LPCRTPStack.h"
#include "media/MPARTPStack.h"
#include "media/OpusRTPStack.h"
#include "media/RTAudioRTPStack.h"
#include "media/SILKRTPStack.h"
#include "media/SpeexRTPStack.h"
#include "media/ffmpegAudioEngine.h"
#include "media/ffmpegG7231Engine.h"
#include "media/iLBCRTPStack.h"
#include "media/iSACRTPStack.h"
#include "media/codec/speechCodec.h"
#include "media/codec/toneCodecs.h"
#include "media/codec/videoCodec.h"
#include "media/codec/videoCodecs.h"

#include <memory>
#include <string>
#include <vector>

namespace vq {

class g711u : public speechCodec<G711MuLawRTPStack> {
public:
    g711u() : speechCodec(0, "pcmu", 10, 20, 0) {}
};

class g711a : public speechCodec<G711ALawRTPStack> {
public:
    g711a() : speechCodec(8, "pcma", 11, 20, 8) {}
};

class g722 : public speechCodec<G722RTPStack> {
public:
    g722() : speechCodec(9, "g722", 5, 20, 9)
    {
        samplingRate = 16000;
        maxSamplingRate = 16000;
    }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
};

class g726 : public speechCodec<G726RTPStack> {
public:
    g726() : speechCodec(110, "g726", 6, 20, 110) {}
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    // Described with the rate in kbit/s of the compression rate; the rtpmap variant is the AAL2
    // order.
    bool buildMedia(rtp& layer, codecMediaOffer& offer) override;

protected:
    // 40 kbit/s (rate index 3).
    std::unique_ptr<G726RTPStack> newEngine() override
    {
        return std::make_unique<G726RTPStack>(getName().c_str(), 0, "", 0, 3, enginePtime, enginePayloadType, 0, 0);
    }
};

class g729 : public speechCodec<IntelG729RTPStack> {
public:
    g729() : speechCodec(18, "g729", 1, 20, 18) {}
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    // The remote fmtp goes to the engine's parser (annexb); the other arguments are not used.
    void processSdp(const std::string& fmtp, const std::string&, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(fmtp.c_str());
    }
};

class g7231 : public speechCodec<G7231RTPStack> {
public:
    // Its frames are 30 ms: a packet holds one frame (the layer reads one packet time of PCM).
    g7231() : speechCodec(4, "g723", 0, 30, 4) { packetDuration = 30; }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    void processSdp(const std::string& fmtp, const std::string&, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(fmtp.c_str());
    }

protected:
    // Rate index 1 (5.3 kbit/s), on the codec library's coder, which codes 6.3 kbit/s frames.
    std::unique_ptr<G7231RTPStack> newEngine() override
    {
        auto stack =
            std::make_unique<G7231RTPStack>(getName().c_str(), 0, "", 0, 1, enginePtime, enginePayloadType, 0, 0);
        stack->SetEngine(std::make_unique<ffmpegG7231Engine>());
        return stack;
    }
};

class g7221 : public speechCodec<G7221RTPStack> {
public:
    g7221() : speechCodec(110, "g7221", 26, 20, 110) { allowDynamicPt = true; }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    void processSdp(const std::string& fmtp, const std::string&, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(fmtp.c_str());
    }
};

class g728 : public speechCodec<G728RTPStack> {
public:
    g728() : speechCodec(15, "g728", 4, 20, 15) {}
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
};

class opus : public speechCodec<OpusRTPStack> {
public:
    opus() : speechCodec(117, "opus", 34, 20, 117)
    {
        allowDynamicPt = true;
        maxSamplingRate = 48000;
    }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    // Stops and starts the engine, so that a negotiated rate takes effect.
    bool reset() override;
    // "maxplaybackrate" and "usedtx" of the remote fmtp; the codec's rate follows the engine's.
    void processSdp(const std::string& fmtp, const std::string& encoding, uint8_t side) override;
    std::string getFmtp(uint8_t side) override;

protected:
    std::unique_ptr<OpusRTPStack> newEngine() override
    {
        return std::make_unique<OpusRTPStack>(getName().c_str(), 0, "", 0, 8000, enginePtime, enginePayloadType, 0, 0);
    }
};

class isac : public speechCodec<iSACRTPStack> {
public:
    isac() : speechCodec(118, "isac", 36, 10, 118) { allowDynamicPt = true; }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
};

// AMR and AMR-WB: the RFC 4867 payload options and the sending mode.
class amrFamilyCodec : public speechCodec<GSMAMRRTPStack> {
public:
    amrFamilyCodec(uint8_t payloadType, std::string codecName, int32_t id, bool wideBand)
        : speechCodec(payloadType, std::move(codecName), id, 20, 96), wideBand(wideBand)
    {
        allowDynamicPt = true;
    }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    bool createStack() override;
    void processSdp(const std::string& fmtp, const std::string& encoding, uint8_t side) override;
    std::string getFmtp(uint8_t side) override;

protected:
    std::unique_ptr<GSMAMRRTPStack> newEngine() override
    {
        return std::make_unique<GSMAMRRTPStack>(getName().c_str(), 0, "", 0, wideBand, wideBand ? 8 : 0, 20, 96, 0, 0);
    }
    bool wideBand;
};

class amr : public amrFamilyCodec {
public:
    amr() : amrFamilyCodec(96, "amr", 7, false) {}
};

class amrwb : public amrFamilyCodec {
public:
    amrwb() : amrFamilyCodec(111, "amr-wb", 27, true) { maxSamplingRate = 16000; }
};

// GSM-EFR: the AMR engine coding EFR, with the common parameters only.
class gsmefr : public speechCodec<GSMAMRRTPStack> {
public:
    gsmefr() : speechCodec(107, "gsm-efr", 19, 20, 96) { allowDynamicPt = true; }
    bool createStack() override;

protected:
    std::unique_ptr<GSMAMRRTPStack> newEngine() override
    {
        return std::make_unique<GSMAMRRTPStack>(getName().c_str(), 0, "", 0, false, 0, 20, 96, 0, 0);
    }
};

class evs : public speechCodec<EVSRTPStack> {
public:
    evs() : speechCodec(119, "evs", 37, 20, 119)
    {
        allowDynamicPt = true;
        maxSamplingRate = 48000;
    }
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    bool createStack() override;
    void processSdp(const std::string& fmtp, const std::string& encoding, uint8_t side) override;
    std::string getFmtp(uint8_t side) override;

protected:
    std::unique_ptr<EVSRTPStack> newEngine() override
    {
        return std::make_unique<EVSRTPStack>(getName().c_str(), 0, "", 0, 5, 0, 20, 119, 0, 0);
    }
};

// iLBC receives through the codec library's decoder; no library of this system encodes it, so
// the codec is decode-only.
class ilbc : public speechCodec<iLBCRTPStack> {
public:
    ilbc() : speechCodec(97, "iLBC", 2, 30, 97) { allowDynamicPt = true; }
    bool createStack() override
    {
        const bool made = speechCodec::createStack();
        decodeOnly = engine && !engine->CanEncode();
        return made;
    }
    // The far end's frame mode reaches the decoder.
    void processSdp(const std::string& fmtp, const std::string&, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(fmtp.c_str());
    }

protected:
    std::unique_ptr<iLBCRTPStack> newEngine() override
    {
        auto stack = speechCodec::newEngine();
        stack->SetEngine(ffmpegAudioEngine::ilbc());
        return stack;
    }
};

class speex : public speechCodec<SpeexRTPStack> {
public:
    speex() : speechCodec(100, "speex", 3, 20, 100) { allowDynamicPt = true; }

protected:
    // Quality 8.
    std::unique_ptr<SpeexRTPStack> newEngine() override
    {
        return std::make_unique<SpeexRTPStack>(getName().c_str(), 0, "", 0, 8, enginePtime, enginePayloadType, 0, 0);
    }
};

class silk : public speechCodec<SILKRTPStack> {
public:
    silk() : speechCodec(115, "silk", 31, 20, 115) { allowDynamicPt = true; }
    void processSdp(const std::string& fmtp, const std::string&, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(fmtp.c_str());
    }

protected:
    // 8000 Hz.
    std::unique_ptr<SILKRTPStack> newEngine() override
    {
        return std::make_unique<SILKRTPStack>(getName().c_str(), 0, "", 0, 8000, enginePtime, enginePayloadType, 0,
                                              0);
    }
};

// AAC-LC at 8000 Hz on the codec library's coder, in LATM (RFC 6416, MP4A-LATM) with its
// configuration in the fmtp. A packet carries one 1024-sample frame, so that its timestamp
// advances by the frame's samples.
class aac : public speechCodec<AACRTPStack> {
public:
    aac() : speechCodec(113, "mp4v-latm", 30, 20, 113)
    {
        allowDynamicPt = true;
        packetDuration = AACRTPStack::FRAME_SAMPLES * 1000 / 8000;
    }
    // The far end's "config" reaches the decoder.
    void processSdp(const std::string& fmtp, const std::string&, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(fmtp.c_str());
    }
    std::string getFmtp(uint8_t) override { return engine ? engine->GetLatmFmtp() : std::string(); }

protected:
    std::unique_ptr<AACRTPStack> newEngine() override
    {
        auto stack =
            std::make_unique<AACRTPStack>(getName().c_str(), 0, "", 0, 8000, enginePtime, enginePayloadType, 0, 0);
        stack->SetEngine(ffmpegAudioEngine::aac(8000));
        stack->SetLATM(true);
        return stack;
    }
};

class gsmfr : public speechCodec<GSMFRRTPStack> {
public:
    gsmfr() : speechCodec(3, "gsm", 9, 20, 3) {}
};

class rta : public speechCodec<RTAudioRTPStack> {
public:
    rta() : speechCodec(112, "x-msrta", 29, 20, 112) { allowDynamicPt = true; }

protected:
    // Narrow band.
    std::unique_ptr<RTAudioRTPStack> newEngine() override
    {
        return std::make_unique<RTAudioRTPStack>(getName().c_str(), 0, "", 0, false, enginePtime, enginePayloadType,
                                                 0, 0);
    }
};

class lpc : public speechCodec<LPCRTPStack> {
public:
    lpc() : speechCodec(7, "lpc", 22, 20, 7) {}
};

class lpc10 : public speechCodec<LPC10RTPStack> {
public:
    lpc10() : speechCodec(106, "lpc10", 35, 22.5, 106) { allowDynamicPt = true; }
};

// MPEG audio on the codec library's coder.
// Payload type 14 goes with the RFC 2250 header (MBZ, fragment offset) from the start: without
// it no standard receiver decodes the stream.
class mpa : public speechCodec<MPARTPStack> {
public:
    mpa() : speechCodec(14, "mpa", 17, 20, 14) {}
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;

protected:
    std::unique_ptr<MPARTPStack> newEngine() override
    {
        auto stack = std::make_unique<MPARTPStack>(getName().c_str(), 0, "", 0, enginePtime, enginePayloadType, 0, 0);
        stack->SetEngine(ffmpegAudioEngine::mpeg());
        stack->SetFragmentationHeader(true);
        return stack;
    }
};

// EVRC: without slot 7 of the codec library (no Debian library encodes EVRC), received through
// the codec library's decoder and decode-only.
class evrc : public speechCodec<EVRCRTPStack> {
public:
    evrc() : speechCodec(103, "evrc", 8, 20, 103) { allowDynamicPt = true; }
    bool createStack() override
    {
        const bool made = speechCodec::createStack();
        decodeOnly = engine && !engine->CanEncode();
        return made;
    }
    void processSdp(const std::string& fmtp, const std::string& encoding, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(encoding.c_str(), fmtp.c_str());
    }

protected:
    // The payload type comes first in this engine's arguments.
    std::unique_ptr<EVRCRTPStack> newEngine() override
    {
        auto stack =
            std::make_unique<EVRCRTPStack>(getName().c_str(), 0, "", 0, enginePayloadType, enginePtime, 0, 0);
        stack->SetFrameDecoder(ffmpegAudioEngine::evrc());
        return stack;
    }
};

class g718 : public speechCodec<G718RTPStack> {
public:
    g718() : speechCodec(114, "g718", 32, 20, 114) { allowDynamicPt = true; }
    void processSdp(const std::string& fmtp, const std::string&, uint8_t) override
    {
        if (engine)
            engine->ProcessSDP(fmtp.c_str());
    }

protected:
    // Rate index 4 at 8000 Hz.
    std::unique_ptr<G718RTPStack> newEngine() override
    {
        return std::make_unique<G718RTPStack>(getName().c_str(), 0, "", 0, 4, 8000, enginePtime, enginePayloadType, 0,
                                              0);
    }
};

// A codec class whose engine this program does not carry yet: it has its identity and common
// parameters, but no engine is ever created; createStack answers false and withdraws the codec
// from the offer, so it is listed but not offered.
class engineLessCodec : public baseCodec {
public:
    engineLessCodec(uint8_t payloadType, std::string codecName, int32_t id, bool video);

    // A video class lists and sets its picture size as the video template does.
    std::string get(protocol& layer) override;
    bool set(const std::string& name, const std::string& value) override;
    bool start() override { return false; }
    bool stop() override { return false; }
    bool reset() override { return true; }
    int32_t encode(codecFrame&, codecFrame&) override { return 0; }
    int32_t decode(codecFrame&, codecFrame&) override { return 0; }
    bool createStack() override;

    int32_t getWidth() const { return width; }
    int32_t getHeight() const { return height; }

    int32_t width = 0;
    int32_t height = 0;
};

// One catalogue row.
struct codecClassInfo {
    const char* className;
    const char* encodingName;
    bool video;
    uint8_t payloadType;
    int32_t codecId;
    bool dynamicPt;
    int32_t samplingRate;
    int32_t maxSamplingRate;
};

// The 34 classes in catalogue order.
const std::vector<codecClassInfo>& codecClasses();

// A new codec of the class (as the agent's codec command names it, e.g. "g711u", "rfc4733");
// none for an unknown class. The telephone-event codec gets payload type 101.
std::shared_ptr<baseCodec> makeCodecByClassName(const std::string& className);

// A new codec of the codec's own class, without an engine yet, for an audio class whose decoder
// keeps state from one packet to the next (everything but G.711, whose samples each come from
// their own octet, and the classes without an engine); none otherwise.
std::shared_ptr<baseCodec> makeStatefulAudioCodecLike(const baseCodec& codec);

// One prototype of every class, in catalogue order; no engine is created.
std::vector<std::shared_ptr<baseCodec>> buildCodecCatalogue();

} // namespace vq
