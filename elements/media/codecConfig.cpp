// The codec configuration entries: the three bases and the table of the 33 codec classes, with
// the entries whose parameters go beyond the speech and video defaults.
#include "elements/media/codecConfig.h"

#include "core/util/textConversion.h"
#include "elements/parameterNumber.h"

#include <algorithm>

namespace vq {

namespace {

using kind = networkElement::initParam::kindCode;

const char* flagText(bool flag) {
    return flag ? "1" : "0";
}

// A choice index of a list of that size; false for any other text.
bool readIndex(const std::string& text, size_t size, int32_t& index) {
    if (size == 0) return false;
    return storeNumber(text, index, 0, int64_t(size) - 1);
}

} // namespace

// ---- codecConfig ----------------------------------------------------------------------------------

rtpElement::codecConfig::codecConfig(const std::string& entryName) : networkElement(entryName, nullptr, false) {
    // An entry has none of the common element parameters.
    parameters.clear();
    declare("Payload_Type_RX", kind::radioSetting);
    declare("Payload_Type_TX", kind::radioSetting);
    declare("Enabled", kind::boolean);
    declare("Offer", kind::boolean);
    declare("Save_Encoded_Data", kind::boolean);
    declare("Encoded_Data_Filename", kind::saveFile)->setFileFilter("Pcap Files (*.bin);;");
    declare("Allow_Dynamic_PT", kind::boolean);
}

void rtpElement::codecConfig::setClassDefaults(uint8_t payloadType, bool dynamicPayloadType) {
    payloadTypeRx = payloadType;
    payloadTypeTx = payloadType;
    allowDynamicPt = dynamicPayloadType;
}

bool rtpElement::codecConfig::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Payload_Type_RX") return storeNumber(value, payloadTypeRx, 0, 127);
    if (paramName == "Payload_Type_TX") return storeNumber(value, payloadTypeTx, 0, 127);
    if (paramName == "Enabled") return storeFlag(value, enabled);
    if (paramName == "Offer") return storeFlag(value, offer);
    if (paramName == "Save_Encoded_Data") return storeFlag(value, saveEncodedData);
    if (paramName == "Allow_Dynamic_PT") return storeFlag(value, allowDynamicPt);
    if (paramName == "Encoded_Data_Filename") {
        // The name goes to the agent as one command word, which cannot hold a line end.
        if (hasLineBreak(value)) return false;
        encodedDataFilename = value;
        return true;
    }
    return false;
}

bool rtpElement::codecConfig::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Payload_Type_RX") value = std::to_string(payloadTypeRx);
    else if (paramName == "Payload_Type_TX") value = std::to_string(payloadTypeTx);
    else if (paramName == "Enabled") value = flagText(enabled);
    else if (paramName == "Offer") value = flagText(offer);
    else if (paramName == "Save_Encoded_Data") value = flagText(saveEncodedData);
    else if (paramName == "Allow_Dynamic_PT") value = flagText(allowDynamicPt);
    else if (paramName == "Encoded_Data_Filename") value = encodedDataFilename;
    else return false;
    return true;
}

bool rtpElement::codecConfig::isParameterEnabled(const initParam& parameter) {
    if (parameter.name == "Encoded_Data_Filename") return saveEncodedData;
    return true;
}

bool rtpElement::codecConfig::pushesChoiceText(const std::string&) {
    return false;
}

std::string rtpElement::codecConfig::pushedValue(const initParam& parameter, const std::string& value) {
    if (parameter.kind != kind::choice || !pushesChoiceText(parameter.name)) return value;
    int32_t index = 0;
    if (!readIndex(value, parameter.choices.size(), index)) return value;
    return parameter.choices[size_t(index)];
}

// ---- speechCodec ----------------------------------------------------------------------------------

rtpElement::speechCodec::speechCodec(const std::string& entryName) : codecConfig(entryName) {
    samplingRateParam = declare("Sampling_Rate", kind::choice);
    packetDurationParam = declare("Packet_Duration", kind::choice);
    transmissionRateParam = declare("Transmission_Rate", kind::choice);
    declare("DTX", kind::boolean);
    setSupportedRates(supportedRates);
    setPacketDurations(packetDurations);
    setTransmissionRates(transmissionRates);
}

void rtpElement::speechCodec::setSupportedRates(std::vector<int32_t> rates) {
    supportedRates = std::move(rates);
    samplingRateParam->clearChoices();
    for (int32_t rate : supportedRates) samplingRateParam->addChoice(std::to_string(rate));
}

void rtpElement::speechCodec::setPacketDurations(std::vector<int32_t> durations) {
    packetDurations = std::move(durations);
    packetDurationParam->clearChoices();
    for (int32_t duration : packetDurations) packetDurationParam->addChoice(std::to_string(duration));
}

void rtpElement::speechCodec::setTransmissionRates(std::vector<std::string> texts) {
    transmissionRates = std::move(texts);
    transmissionRateParam->clearChoices();
    for (const std::string& text : transmissionRates) transmissionRateParam->addChoice(text);
}

void rtpElement::speechCodec::setSamplingRate(uint32_t value) {
    if (value <= maxSamplingRate) samplingRate = value;
}

bool rtpElement::speechCodec::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Sampling_Rate") {
        // An index or a rate; a rate above the maximum is dropped, the value still handled.
        uint32_t rate = 0;
        if (!storeNumber(value, rate)) return false;
        setSamplingRate(rate);
        return true;
    }
    if (paramName == "Packet_Duration") {
        // The index of a duration, or the duration itself (what goes to the agent either way).
        int32_t n = 0;
        if (!storeNumber(value, n)) return false;
        const bool index = n >= 0 && size_t(n) < packetDurations.size();
        const bool literal = std::find(packetDurations.begin(), packetDurations.end(), n) != packetDurations.end();
        if (!index && !literal) return false;
        packetDuration = n;
        return true;
    }
    if (paramName == "Transmission_Rate") {
        int32_t n = 0;
        if (!storeNumber(value, n)) return false;
        if (n != 0 && (n < 0 || size_t(n) >= transmissionRates.size())) return false;
        transmissionRate = n;
        return true;
    }
    if (paramName == "DTX") return storeFlag(value, dtx);
    return codecConfig::setParameter(paramName, value);
}

bool rtpElement::speechCodec::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Sampling_Rate") value = std::to_string(samplingRate);
    else if (paramName == "Packet_Duration") value = std::to_string(packetDuration);
    else if (paramName == "Transmission_Rate") value = std::to_string(transmissionRate);
    else if (paramName == "DTX") value = flagText(dtx);
    else return codecConfig::getParameter(paramName, value);
    return true;
}

bool rtpElement::speechCodec::pushesChoiceText(const std::string& paramName) {
    return paramName == "Sampling_Rate" || paramName == "Packet_Duration";
}

// ---- videoCodec -----------------------------------------------------------------------------------

rtpElement::videoCodec::videoCodec(const std::string& entryName) : codecConfig(entryName) {
    declare("Width", kind::count);
    declare("Height", kind::count);
}

bool rtpElement::videoCodec::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Width") return storeNumber(value, width);
    if (paramName == "Height") return storeNumber(value, height);
    return codecConfig::setParameter(paramName, value);
}

bool rtpElement::videoCodec::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Width") value = std::to_string(width);
    else if (paramName == "Height") value = std::to_string(height);
    else return codecConfig::getParameter(paramName, value);
    return true;
}

// ---- the class table --------------------------------------------------------------------------------

#define VQ_PLAIN_CODEC_ENTRY(className, base, entryName, payloadType, dynamicPt)                               \
    rtpElement::className::className() : base(entryName) { setClassDefaults(payloadType, dynamicPt); }

VQ_PLAIN_CODEC_ENTRY(g711uCodec, speechCodec, "pcmu", 0, false)
VQ_PLAIN_CODEC_ENTRY(g711aCodec, speechCodec, "pcma", 8, false)
VQ_PLAIN_CODEC_ENTRY(evrcCodec, speechCodec, "evrc", 103, true)
VQ_PLAIN_CODEC_ENTRY(g718Codec, speechCodec, "g718", 114, true)
VQ_PLAIN_CODEC_ENTRY(g7221Codec, speechCodec, "g7221", 110, true)
VQ_PLAIN_CODEC_ENTRY(g7231Codec, speechCodec, "g723", 4, false)
VQ_PLAIN_CODEC_ENTRY(g728Codec, speechCodec, "g728", 15, false)
VQ_PLAIN_CODEC_ENTRY(g729Codec, speechCodec, "g729", 18, false)
VQ_PLAIN_CODEC_ENTRY(gsmFrCodec, speechCodec, "gsm", 3, false)
VQ_PLAIN_CODEC_ENTRY(gsmEfrCodec, speechCodec, "gsm-efr", 107, false)
VQ_PLAIN_CODEC_ENTRY(speexCodec, speechCodec, "speex", 100, true)
VQ_PLAIN_CODEC_ENTRY(isacCodec, speechCodec, "isac", 118, true)
VQ_PLAIN_CODEC_ENTRY(lpcCodec, speechCodec, "lpc", 7, false)
VQ_PLAIN_CODEC_ENTRY(lpc10Codec, speechCodec, "lpc10", 106, true)
VQ_PLAIN_CODEC_ENTRY(aacCodec, speechCodec, "mp4v-latm", 113, true)
VQ_PLAIN_CODEC_ENTRY(mpaCodec, speechCodec, "mpa", 14, true)
VQ_PLAIN_CODEC_ENTRY(rtaCodec, speechCodec, "x-msrta", 112, true)
VQ_PLAIN_CODEC_ENTRY(silkCodec, speechCodec, "silk", 115, true)
VQ_PLAIN_CODEC_ENTRY(h261Codec, videoCodec, "h261", 31, false)
VQ_PLAIN_CODEC_ENTRY(h263Codec, videoCodec, "h263", 34, false)
VQ_PLAIN_CODEC_ENTRY(h264Codec, videoCodec, "h264", 99, true)
VQ_PLAIN_CODEC_ENTRY(h265Codec, videoCodec, "h265", 120, true)
VQ_PLAIN_CODEC_ENTRY(MPVCodec, videoCodec, "mpv", 32, false)
VQ_PLAIN_CODEC_ENTRY(MP4VCodec, videoCodec, "mp4v-es", 102, true)
VQ_PLAIN_CODEC_ENTRY(theoraCodec, videoCodec, "theora", 98, true)
VQ_PLAIN_CODEC_ENTRY(VP8Codec, videoCodec, "vp8", 116, true)

#undef VQ_PLAIN_CODEC_ENTRY

// ---- AMR and AMR-WB ---------------------------------------------------------------------------------

rtpElement::amrCodec::amrCodec() : amrCodec("amr", false) {
    setClassDefaults(96, true);
}

rtpElement::amrCodec::amrCodec(const std::string& entryName, bool wideband) : speechCodec(entryName) {
    setPacketDurations({20, 40, 60, 80, 100, 120, 140, 160, 180, 200});
    if (wideband) {
        setTransmissionRates({"6.6 Kbps", "8.85 Kbps", "12.65 Kbps", "14.25 Kbps", "15.85 Kbps", "18.25 Kbps",
                              "19.85 Kbps", "23.05 Kbps", "23.85 Kbps"});
        setSupportedRates({16000});
        maxSamplingRate = 16000;
        samplingRate = 16000;
    } else {
        setTransmissionRates({"4.75 Kbps", "5.15 Kbps", "5.90 Kbps", "6.70 Kbps", "7.40 Kbps", "7.95 Kbps",
                              "10.20 Kbps", "12.20 Kbps"});
    }
    for (const char* name : {"RFC4867_Support", "Bandwidth_Efficient", "Any_Rate", "Reorder", "Robust_Sorting"})
        declare(name, kind::boolean);
}

bool rtpElement::amrCodec::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "RFC4867_Support") return storeFlag(value, rfc4867Support);
    if (paramName == "Bandwidth_Efficient") return storeFlag(value, bandwidthEfficient);
    if (paramName == "Any_Rate") return storeFlag(value, anyRate);
    if (paramName == "Reorder") return storeFlag(value, reorder);
    if (paramName == "Robust_Sorting") return storeFlag(value, robustSorting);
    return speechCodec::setParameter(paramName, value);
}

bool rtpElement::amrCodec::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "RFC4867_Support") value = flagText(rfc4867Support);
    else if (paramName == "Bandwidth_Efficient") value = flagText(bandwidthEfficient);
    else if (paramName == "Any_Rate") value = flagText(anyRate);
    else if (paramName == "Reorder") value = flagText(reorder);
    else if (paramName == "Robust_Sorting") value = flagText(robustSorting);
    else return speechCodec::getParameter(paramName, value);
    return true;
}

rtpElement::amrWbCodec::amrWbCodec() : amrCodec("amr-wb", true) {
    setClassDefaults(111, true);
}

// ---- EVS ----------------------------------------------------------------------------------------------

namespace {

constexpr size_t evsRateSlots = 22;
constexpr int32_t evsVbrRate = 11;
constexpr int32_t evs13k2Rate = 3;
constexpr int32_t evsFirstIoRate = 13, evsLastIoRate = 21;
constexpr int32_t evsFecOffsets[4] = {2, 3, 5, 7};

} // namespace

rtpElement::evsCodec::evsCodec() : speechCodec("evs") {
    setClassDefaults(119, true);
    setSupportedRates({8000, 16000, 32000, 48000});
    samplingRate = 8000;
    maxSamplingRate = 48000;
    setPacketDurations({20, 40, 60});
    transmissionRate = 5;
    setBitRateChoices(true);
    declare("Channels", kind::count);
    declare("Compact_Format", kind::boolean);
    declare("Channel-Aware_Mode", kind::boolean);
    declare("FEC_Indicator", kind::boolean);
    paramRef offset = declare("FEC_Offset", kind::choice);
    for (const char* choice : {"2", "3", "5", "7"}) offset->addChoice(choice);
    declare("Enforce_Remote_CMR", kind::boolean);
    declare("Primary_Mode", kind::boolean);
    paramRef cmrParam = declare("CMR", kind::choice);
    for (const char* choice : {"Disabled (-1)", "Optional (0)", "Present (1)"}) cmrParam->addChoice(choice);
}

void rtpElement::evsCodec::setBitRateChoices(bool primary) {
    if (choicesBuilt && primary == primaryMode) return;
    choicesBuilt = true;
    primaryMode = primary;
    std::vector<std::string> texts(evsRateSlots, "noShow");
    if (primary) {
        const char* rates[] = {"7.2 Kbps", "8 Kbps",   "9.6 Kbps", "13.2 Kbps", "16.4 Kbps",
                               "24.4 Kbps", "32 Kbps", "48 Kbps",  "64 Kbps",   "96 Kbps",
                               "128 Kbps", "5.9 Kbps (VBR)"};
        for (size_t i = 0; i < std::size(rates); ++i) texts[i] = rates[i];
        if (transmissionRate > evsVbrRate) transmissionRate = 5;
    } else {
        const char* rates[] = {"6.6", "8.85", "12.65", "14.25", "15.85", "18.25", "19.85", "23.05", "23.85"};
        for (size_t i = 0; i < std::size(rates); ++i)
            texts[size_t(evsFirstIoRate) + i] = std::string(rates[i]) + " Kbps (AMR-WB IO)";
        if (transmissionRate < evsFirstIoRate || transmissionRate > evsLastIoRate) transmissionRate = evsFirstIoRate;
    }
    setTransmissionRates(std::move(texts));
}

bool rtpElement::evsCodec::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Transmission_Rate") {
        int32_t n = 0;
        if (!storeNumber(value, n) || n < 0 || size_t(n) >= evsRateSlots) return false;
        if (n == evsVbrRate) {
            // The variable rate runs only compact, with DTX, on one channel and without CMR.
            compactFormat = true;
            dtx = true;
            channels = 1;
            cmr = -1;
            enforceRemoteCmr = false;
        }
        return speechCodec::setParameter(paramName, value);
    }
    if (paramName == "Channels") return storeNumber(value, channels);
    if (paramName == "Compact_Format") return storeFlag(value, compactFormat);
    if (paramName == "Channel-Aware_Mode") return storeFlag(value, channelAwareMode);
    if (paramName == "FEC_Indicator") return storeFlag(value, fecIndicator);
    if (paramName == "Enforce_Remote_CMR") return storeFlag(value, enforceRemoteCmr);
    if (paramName == "FEC_Offset") {
        int32_t index = 0;
        if (!readIndex(value, std::size(evsFecOffsets), index)) return false;
        fecOffset = evsFecOffsets[index];
        return true;
    }
    if (paramName == "CMR") {
        int32_t index = 0;
        if (!readIndex(value, 3, index)) return false;
        cmr = index - 1;
        return true;
    }
    if (paramName == "Primary_Mode") {
        bool primary = false;
        if (!storeFlag(value, primary)) return false;
        setBitRateChoices(primary);
        return true;
    }
    return speechCodec::setParameter(paramName, value);
}

bool rtpElement::evsCodec::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Channels") value = std::to_string(channels);
    else if (paramName == "Compact_Format") value = flagText(compactFormat);
    else if (paramName == "Channel-Aware_Mode") value = flagText(channelAwareMode);
    else if (paramName == "FEC_Indicator") value = flagText(fecIndicator);
    else if (paramName == "Enforce_Remote_CMR") value = flagText(enforceRemoteCmr);
    else if (paramName == "Primary_Mode") value = flagText(primaryMode);
    else if (paramName == "CMR") value = std::to_string(cmr + 1);
    else if (paramName == "FEC_Offset") {
        for (size_t i = 0; i < std::size(evsFecOffsets); ++i)
            if (evsFecOffsets[i] == fecOffset) value = std::to_string(i);
    } else {
        return speechCodec::getParameter(paramName, value);
    }
    return true;
}

bool rtpElement::evsCodec::pushesChoiceText(const std::string& paramName) {
    return paramName == "FEC_Offset" || speechCodec::pushesChoiceText(paramName);
}

bool rtpElement::evsCodec::isParameterEnabled(const initParam& parameter) {
    const std::string& paramName = parameter.name;
    const bool at13k2 = primaryMode && transmissionRate == evs13k2Rate;
    if (paramName == "Channel-Aware_Mode") return at13k2;
    if (paramName == "FEC_Indicator" || paramName == "FEC_Offset") return at13k2 && channelAwareMode;
    if (paramName == "Compact_Format" || paramName == "DTX" || paramName == "Channels" || paramName == "CMR" ||
        paramName == "Enforce_Remote_CMR")
        return transmissionRate != evsVbrRate && speechCodec::isParameterEnabled(parameter);
    return speechCodec::isParameterEnabled(parameter);
}

// ---- G.722, G.726, iLBC, Opus ---------------------------------------------------------------------------

rtpElement::g722Codec::g722Codec() : speechCodec("g722") {
    setClassDefaults(9, false);
    setSupportedRates({16000});
    samplingRate = 16000;
}

bool rtpElement::g722Codec::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Sampling_Rate") {
        samplingRate = 16000;
        return true;
    }
    return speechCodec::setParameter(paramName, value);
}

bool rtpElement::g722Codec::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Sampling_Rate") {
        samplingRate = 16000;
        value = "16000";
        return true;
    }
    return speechCodec::getParameter(paramName, value);
}

rtpElement::g726Codec::g726Codec() : speechCodec("g726") {
    setClassDefaults(110, false);
    setTransmissionRates({"16 Kbps", "24 Kbps", "32 Kbps", "40 Kbps"});
    transmissionRate = 2;
    declare("AAL2", kind::boolean);
}

bool rtpElement::g726Codec::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "AAL2") return storeFlag(value, aal2);
    return speechCodec::setParameter(paramName, value);
}

bool rtpElement::g726Codec::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "AAL2") {
        value = flagText(aal2);
        return true;
    }
    return speechCodec::getParameter(paramName, value);
}

rtpElement::ilbcCodec::ilbcCodec() : speechCodec("iLBC") {
    setClassDefaults(97, false);
    setPacketDurations({20, 30});
    removeParameter("Transmission_Rate");
}

rtpElement::opusCodec::opusCodec() : speechCodec("opus") {
    setClassDefaults(117, true);
    setSupportedRates({8000, 16000, 24000, 48000});
    samplingRate = 8000;
    maxSamplingRate = 48000;
    removeParameter("Transmission_Rate");
}

} // namespace vq
