#pragma once
// The codec object every rtp layer offers, negotiates and runs: its SDP identity (encoding name,
// receive and transmit payload types, rtpmap index, sampling rate), its packet duration, the
// common flags and encoded-data file names, and the operations through which the layer starts,
// stops, encodes, decodes and protects. Codecs are shared objects of their concrete class.
#include "core/baseObject.h"
#include "media/codec/codecFrame.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq {

class BasicObject;
class protocol;
class rtp;
class RTPStack;

// What a codec's SRTP set-up takes from its rtp layer: the suite chosen by "SRTP_Cypher" (0: AES
// counter mode with a 10-octet tag, 2: F8 with 10, any other: AES counter mode with 4), the
// authentication flag and the local master key and salt of the media type.
struct srtpLayerKeying {
    int cipher = 0;
    int tagLength = 10;
    bool authentication = true;
    uint8_t key[16] = {};
    uint8_t salt[14] = {};
};
srtpLayerKeying srtpKeyingOf(rtp& layer, const std::string& mediaType);

// What a codec contributes to the SDP offer of its layer: the media description's values, from
// which the SIP stack builds the description (the rtpmap text from the index, rate and variant).
struct codecMediaOffer {
    bool mimeLowercase = false;
    int32_t rtpmapIndex = 0;
    int32_t rate = 8000;
    uint8_t variant = 0;
    std::string mediaType;
    std::string profile;   // "RTP/AVP", or "RTP/SAVP" with SRTP
    int32_t packetTime = 20;
    uint8_t payloadType = 0;
    std::string address;
    int32_t port = 0;
    std::string fmtp;
    int portStep = 1;
    int portCount = 1;
    std::string crypto;    // the crypto attribute's value; empty without SRTP
    // The codec receives and cannot send (its coder only decodes): an answer takes it only as
    // receive-only or behind a codec that sends, and an offer does not name it beside one.
    bool decodeOnly = false;
};

// Scratch space of every codec, in which a video decode assembles a received packet.
constexpr size_t CODEC_WORK_BUFFER_SIZE = 1500000;

class baseCodec : public baseObject {
public:
    baseCodec(uint8_t payloadType, std::string codecName, int32_t codecId);
    virtual ~baseCodec();
    baseCodec(const baseCodec&) = delete;
    baseCodec& operator=(const baseCodec&) = delete;

    // The run-time parameters, one "set <layer> codec <name> <parameter> <value>" line each,
    // separated by line feeds, none after the last. Classes with parameters of their own list
    // the common lines first.
    virtual std::string get(protocol& layer);
    // One parameter by its exact name; false for a name that is none of the codec's.
    virtual bool set(const std::string& name, const std::string& value);
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool reset() = 0;
    virtual void setLogTarget(BasicObject* /*target*/) {}
    virtual void applyPacketDuration() {}
    // Produced length in bytes (see codecFrame).
    virtual int32_t encode(codecFrame& in, codecFrame& out) = 0;
    virtual int32_t decode(codecFrame& in, codecFrame& out) = 0;
    // SRTP protection of a whole packet in place; the new length.
    virtual int protect(uint8_t* /*packet*/, int length) { return length; }
    virtual void processSdp(const std::string& /*fmtp*/, const std::string& /*encoding*/, uint8_t /*side*/) {}
    // The bit rate the far end's b=TIAS or b=AS allows the media (bit/s, 0: none given), after
    // processSdp.
    virtual void setRemoteBandwidth(int32_t /*bitsPerSecond*/) {}
    virtual bool createStack() = 0;
    // The codec's media description values for its layer; false when the codec offers none
    // (the layer has no usable address yet, or the codec is never offered).
    virtual bool buildMedia(rtp& /*layer*/, codecMediaOffer& /*offer*/) { return false; }
    virtual std::string getFmtp(uint8_t /*side*/) { return std::string(); }
    // Sets the engine's send context up with the layer's keys and suite and its receive context
    // from the remote crypto attribute (or the remote key and salt when both are given).
    virtual bool setupSrtp(const std::string& /*remoteCrypto*/, uint8_t /*side*/, rtp& /*layer*/,
                           const uint8_t* /*remoteKey*/, const uint8_t* /*remoteSalt*/)
    {
        return false;
    }
    virtual int32_t getClockRate() { return 8000; }
    // The RTP engine of the codec; none by default. A codec with one runs SRTP: the rtp layer
    // then protects and opens each call leg's packets with contexts of the leg's own.
    virtual RTPStack* getRtpEngine() { return nullptr; }

    // The rule of "Sampling_Rate": 0 to 3 select from the rate list; any other value below the
    // maximum sampling rate is taken as it is; anything else changes nothing.
    void setSamplingRate(uint32_t value);
    // The lower of the sampling rate and the maximum.
    int32_t getEffectiveRate() const { return samplingRate < maxSamplingRate ? samplingRate : maxSamplingRate; }

    bool isEnabled() const { return enabled; }
    void setEnabled(bool on) { enabled = on; }
    bool isOffered() const { return offer; }
    void setOffer(bool on) { offer = on; }
    // Its coder decodes and does not encode.
    bool isDecodeOnly() const { return decodeOnly; }
    bool getAllowDynamicPt() const { return allowDynamicPt; }
    void setAllowDynamicPt(bool on) { allowDynamicPt = on; }
    uint8_t getPayloadTypeRx() const { return payloadTypeRx; }
    void setPayloadTypeRx(uint8_t pt) { payloadTypeRx = pt; }
    uint8_t getPayloadTypeTx() const { return payloadTypeTx; }
    void setPayloadTypeTx(uint8_t pt) { payloadTypeTx = pt; }
    bool getSaveEncodedData() const { return saveEncodedData; }
    void setSaveEncodedData(bool on) { saveEncodedData = on; }
    const std::string& getEncodedDataFilename() const { return encodedDataFilename; }
    void setEncodedDataFilename(std::string path) { encodedDataFilename = std::move(path); }
    const std::string& getEncodedDataTmpFilename() const { return encodedDataTmpFilename; }
    int32_t getSamplingRate() const { return samplingRate; }
    int32_t getMaxSamplingRate() const { return maxSamplingRate; }
    int32_t getPacketDuration() const { return packetDuration; }
    int32_t getCodecId() const { return codecId; }
    const std::string& getMediaType() const { return mediaType; }
    const std::shared_ptr<baseCodec>& getNextCodec() const { return nextCodec; }
    void setNext(std::shared_ptr<baseCodec> codec) { nextCodec = std::move(codec); }

protected:
    // The common steps of a media description: the layer's address and port (false without
    // them), profile, fmtp (side 1), payload type and crypto attribute.
    bool fillMediaOffer(rtp& layer, codecMediaOffer& offer, int32_t rtpmapIndex, uint8_t variant, bool lowercase,
                        const std::string& media, int32_t packetTime);

    std::vector<int32_t> rateList;
    std::string mediaType;
    std::unique_ptr<uint8_t[]> workBuffer;
    uint8_t payloadTypeRx;
    uint8_t payloadTypeTx;
    int32_t samplingRate = 8000;
    int32_t maxSamplingRate = 8000;
    int32_t packetDuration = 20;
    // "Packet_Duration" above this is refused, as is 0 or less (both would break the sample and
    // DTMF timing).
    int32_t maxPacketDuration = 200;
    // Switched by the session's "set" while the layer's tick reads it.
    std::atomic<bool> enabled{true};
    bool allowDynamicPt = false;
    int32_t codecId;
    bool offer = true;
    bool decodeOnly = false;
    std::shared_ptr<baseCodec> nextCodec;
    bool saveEncodedData = false;
    std::string encodedDataFilename;
    std::string encodedDataTmpFilename;
};

// A decimal integer as the parameter commands read it: leading blanks skipped, an optional
// sign, digits up to the first other character; text without leading digits reads 0.
int64_t codecNumber(const std::string& text);

} // namespace vq
