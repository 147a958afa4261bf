#include "media/codec/baseCodec.h"

#include "core/protocol.h"
#include "core/util/files.h"
#include "core/util/safePath.h"
#include "media/layers/rtp.h"

#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

namespace vq {

int64_t codecNumber(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > (int64_t(1) << 40))
            break; // far beyond any parameter; stops the overflow
    }
    return negative ? -value : value;
}

baseCodec::baseCodec(uint8_t payloadType, std::string codecName, int32_t id)
    : baseObject(std::move(codecName)), payloadTypeRx(payloadType), payloadTypeTx(payloadType), codecId(id)
{
    // A fresh name for the encoded-data file, and no file yet: the engine makes it when it saves
    // encoded data. A codec that never does leaves nothing behind, however its process ends.
    encodedDataTmpFilename = makeTempFileName();
    if (!encodedDataTmpFilename.empty())
        ::unlink(encodedDataTmpFilename.c_str());
    rateList = {8000, 16000, 32000, 48000};
    workBuffer = std::make_unique_for_overwrite<uint8_t[]>(CODEC_WORK_BUFFER_SIZE);
}

// The encoded-data file stays for whoever wants it; an empty one that the engine opened and never
// wrote into goes.
baseCodec::~baseCodec()
{
    struct stat st {};
    if (!encodedDataTmpFilename.empty() && ::lstat(encodedDataTmpFilename.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == 0)
        ::unlink(encodedDataTmpFilename.c_str());
}

std::string baseCodec::get(protocol& layer)
{
    const std::string prefix = "set " + layer.getId() + " codec " + getName() + " ";
    std::string text;
    auto line = [&](const char* key, const std::string& value, bool last = false) {
        text += prefix + key + " " + value;
        if (!last)
            text += '\n';
    };
    line("Enabled", enabled ? "1" : "0");
    line("Offer", offer ? "1" : "0");
    line("Save_Encoded_Data", saveEncodedData ? "1" : "0");
    line("Encoded_Data_Filename", encodedDataFilename);
    line("Encoded_Data_TmpFilename", encodedDataTmpFilename);
    line("Sampling_Rate", std::to_string(samplingRate));
    line("Packet_Duration", std::to_string(packetDuration));
    line("Payload_Type_RX", std::to_string(payloadTypeRx));
    line("Payload_Type_TX", std::to_string(payloadTypeTx));
    line("Allow_Dynamic_PT", allowDynamicPt ? "1" : "0", true);
    return text;
}

bool baseCodec::set(const std::string& name, const std::string& value)
{
    if (name == "Enabled")
        enabled = codecNumber(value) != 0;
    else if (name == "Offer")
        offer = codecNumber(value) != 0;
    else if (name == "Save_Encoded_Data")
        saveEncodedData = codecNumber(value) != 0;
    else if (name == "Encoded_Data_Filename") {
        // A name from the controller: it must lead inside the home or the private temporary
        // folder (empty: none).
        std::string resolved, error;
        if (!value.empty() && !resolveSafePath(value, resolved, error))
            return false;
        encodedDataFilename = value;
    }
    else if (name == "Sampling_Rate")
        setSamplingRate(static_cast<uint32_t>(codecNumber(value)));
    else if (name == "Packet_Duration") {
        const int64_t ms = codecNumber(value);
        if (ms <= 0 || ms > maxPacketDuration)
            return false;
        packetDuration = static_cast<int32_t>(ms);
        applyPacketDuration();
    } else if (name == "Activate")
        start();
    else if (name == "Payload_Type_RX")
        payloadTypeRx = static_cast<uint8_t>(codecNumber(value) & 0xFF);
    else if (name == "Payload_Type_TX")
        payloadTypeTx = static_cast<uint8_t>(codecNumber(value) & 0xFF);
    else if (name == "Allow_Dynamic_PT")
        allowDynamicPt = codecNumber(value) != 0;
    else
        return false;
    return true;
}

bool baseCodec::fillMediaOffer(rtp& layer, codecMediaOffer& offer, int32_t rtpmapIndex, uint8_t variant,
                               bool lowercase, const std::string& media, int32_t packetTime)
{
    std::string address, port;
    int addressRange = 0, addressSkip = 0, portRange = 1, portSkip = 1;
    if (!layer.getL3L4Add(address, addressRange, addressSkip, port, portRange, portSkip))
        return false;
    offer.mimeLowercase = lowercase;
    offer.rtpmapIndex = rtpmapIndex;
    offer.rate = samplingRate;
    offer.variant = variant;
    offer.mediaType = media;
    offer.profile = layer.isNegotiateSrtp() ? "RTP/SAVP" : "RTP/AVP";
    offer.packetTime = packetTime;
    offer.payloadType = payloadTypeRx;
    offer.address = address;
    offer.port = int32_t(codecNumber(port));
    offer.fmtp = getFmtp(1);
    offer.portStep = portSkip;
    offer.portCount = portRange;
    offer.crypto.clear();
    layer.buildCryptoAttribute(media, offer.crypto);
    return true;
}

void baseCodec::setSamplingRate(uint32_t value)
{
    if (value < rateList.size())
        samplingRate = rateList[value];
    else if (value < static_cast<uint32_t>(maxSamplingRate))
        samplingRate = static_cast<int32_t>(value);
}

} // namespace vq
