#pragma once
// The codec configuration entries of an rtp element: one small parameter set per codec the
// system can configure (25 speech, 8 video), kept in the rtp element's codec map, never in the
// element tree and without a link of their own. The rtp element writes and reads them in its
// configuration block and pushes them to the agent's codec of the same name.
//
// Choice parameters hold either the index of the chosen entry (what the editor stores) or a
// literal value (a rate in Hz that a constructor stores). For the parameters whose choice text
// goes to the agent (pushesChoiceText), a value that is a valid index is replaced by its text
// and any other value is sent as it is.
#include "elements/media/rtpElement.h"
#include "elements/networkElement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

class rtpElement::codecConfig : public networkElement {
public:
    explicit codecConfig(const std::string& entryName);

    // Payload types 0..127; the flags take whole numbers (non-zero on). Unknown names: false,
    // never the element base.
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // Encoded_Data_Filename only while Save_Encoded_Data is on.
    bool isParameterEnabled(const initParam& parameter) override;
    virtual bool pushesChoiceText(const std::string& name);
    virtual bool isSpeech() { return false; }

    // The value as it goes to the agent: a choice pushed as text turns a valid index into its text.
    std::string pushedValue(const initParam& parameter, const std::string& value);

    bool savesEncodedData() const { return saveEncodedData; }
    const std::string& getEncodedDataFilename() const { return encodedDataFilename; }
    uint8_t getPayloadTypeRx() const { return payloadTypeRx; }
    uint8_t getPayloadTypeTx() const { return payloadTypeTx; }
    bool isEnabled() const { return enabled; }
    bool allowsDynamicPayloadType() const { return allowDynamicPt; }

protected:
    // The class table's values: both payload types and the dynamic flag.
    void setClassDefaults(uint8_t payloadType, bool dynamicPayloadType);

    uint8_t payloadTypeRx = 0;
    uint8_t payloadTypeTx = 0;
    bool enabled = true;
    bool offer = true;
    bool saveEncodedData = false;
    std::string encodedDataFilename;
    bool allowDynamicPt = false;
};

class rtpElement::speechCodec : public rtpElement::codecConfig {
public:
    explicit speechCodec(const std::string& entryName);

    // Sampling_Rate above the maximum is dropped (still handled); Packet_Duration a valid index
    // or one of the durations; Transmission_Rate a valid index (0 always).
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // Sampling_Rate and Packet_Duration.
    bool pushesChoiceText(const std::string& name) override;
    bool isSpeech() override { return true; }
    // Keeps the value only when it is not above the maximum sampling rate.
    void setSamplingRate(uint32_t value);

    uint32_t getSamplingRate() const { return samplingRate; }
    int32_t getPacketDuration() const { return packetDuration; }
    int32_t getTransmissionRate() const { return transmissionRate; }

protected:
    // Each replaces a list and rebuilds the matching parameter's choices.
    void setSupportedRates(std::vector<int32_t> rates);
    void setPacketDurations(std::vector<int32_t> durations);
    void setTransmissionRates(std::vector<std::string> texts);

    uint32_t samplingRate = 0;
    uint32_t maxSamplingRate = 8000;
    int32_t packetDuration = 0;
    std::vector<int32_t> supportedRates{8000};
    std::vector<int32_t> packetDurations{20, 40};
    std::vector<std::string> transmissionRates;
    int32_t transmissionRate = 0;
    paramRef packetDurationParam;
    paramRef transmissionRateParam;
    paramRef samplingRateParam;
    bool dtx = false;
};

class rtpElement::videoCodec : public rtpElement::codecConfig {
public:
    explicit videoCodec(const std::string& entryName);

    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;

protected:
    int32_t width = 176;
    int32_t height = 144;
};

// The entries that keep the speech or video defaults: a name, payload types and dynamic flag.
#define VQ_PLAIN_CODEC_ENTRY(className, base)                                                                  \
    class rtpElement::className : public rtpElement::base {                                                    \
    public:                                                                                                    \
        className();                                                                                           \
    };

VQ_PLAIN_CODEC_ENTRY(g711uCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(g711aCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(evrcCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(g718Codec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(g7221Codec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(g7231Codec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(g728Codec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(g729Codec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(gsmFrCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(gsmEfrCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(speexCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(isacCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(lpcCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(lpc10Codec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(aacCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(mpaCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(rtaCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(silkCodec, speechCodec)
VQ_PLAIN_CODEC_ENTRY(h261Codec, videoCodec)
VQ_PLAIN_CODEC_ENTRY(h263Codec, videoCodec)
VQ_PLAIN_CODEC_ENTRY(h264Codec, videoCodec)
VQ_PLAIN_CODEC_ENTRY(h265Codec, videoCodec)
VQ_PLAIN_CODEC_ENTRY(MPVCodec, videoCodec)
VQ_PLAIN_CODEC_ENTRY(MP4VCodec, videoCodec)
VQ_PLAIN_CODEC_ENTRY(theoraCodec, videoCodec)
VQ_PLAIN_CODEC_ENTRY(VP8Codec, videoCodec)

#undef VQ_PLAIN_CODEC_ENTRY

// ---- the entries with parameters of their own ----------------------------------------------------

// AMR and AMR-WB: their payload-format options.
class rtpElement::amrCodec : public rtpElement::speechCodec {
public:
    amrCodec();
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;

protected:
    amrCodec(const std::string& entryName, bool wideband);
    bool rfc4867Support = true;
    bool bandwidthEfficient = false;
    bool anyRate = false;
    bool reorder = true;
    bool robustSorting = false;
};

class rtpElement::amrWbCodec : public rtpElement::amrCodec {
public:
    amrWbCodec();
};

// EVS: the primary and AMR-WB IO bit-rate families (22 choice slots, the other family's
// entries hidden, so a rate keeps its index in both) and the rules that enable parameters by
// the chosen rate.
class rtpElement::evsCodec : public rtpElement::speechCodec {
public:
    evsCodec();
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool pushesChoiceText(const std::string& name) override;
    bool isParameterEnabled(const initParam& parameter) override;
    // Rebuilds the bit-rate choices for the mode; nothing when the mode does not change (the
    // constructor's first call always runs).
    void setBitRateChoices(bool primary);

    bool isPrimaryMode() const { return primaryMode; }

private:
    bool primaryMode = true;
    bool choicesBuilt = false;
    int32_t channels = 1;
    bool compactFormat = false;
    bool channelAwareMode = false;
    bool fecIndicator = false;
    int32_t fecOffset = 3;
    bool enforceRemoteCmr = false;
    int32_t cmr = 1;
};

// G.722: the sampling rate is fixed at 16000.
class rtpElement::g722Codec : public rtpElement::speechCodec {
public:
    g722Codec();
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
};

// G.726: its four bit rates and AAL2 packing.
class rtpElement::g726Codec : public rtpElement::speechCodec {
public:
    g726Codec();
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;

private:
    bool aal2 = false;
};

// iLBC: 20 or 30 ms packets, no Transmission_Rate row.
class rtpElement::ilbcCodec : public rtpElement::speechCodec {
public:
    ilbcCodec();
};

// Opus: rates up to 48000, no Transmission_Rate row.
class rtpElement::opusCodec : public rtpElement::speechCodec {
public:
    opusCodec();
};

} // namespace vq
