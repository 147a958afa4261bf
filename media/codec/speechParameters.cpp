// The run-time parameters of the speech codec classes: each reads and drives one setting of the
// codec's engine, listed after the common lines in a fixed order.
#include "core/protocol.h"
#include "media/codec/codecCatalogue.h"

#include <utility>
#include <vector>

namespace vq {
namespace {

using ownLine = std::pair<const char*, int64_t>;

// The common listing, then the class's own lines in their order.
std::string listWith(baseCodec& codec, protocol& layer, const std::vector<ownLine>& own)
{
    std::string text = codec.baseCodec::get(layer);
    const std::string prefix = "set " + layer.getId() + " codec " + codec.getName() + " ";
    for (const auto& [name, value] : own) {
        if (!text.empty())
            text += '\n';
        text += prefix + name + " " + std::to_string(value);
    }
    return text;
}

// A flag that only the exact text "1" switches on.
bool one(const std::string& value) { return value == "1"; }

bool inRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

} // namespace

std::string g722::get(protocol& layer)
{
    return listWith(*this, layer, {{"QMF", engine ? engine->GetQMF() : 0}});
}

bool g722::set(const std::string& name, const std::string& value)
{
    if (name == "QMF") {
        if (!engine)
            return false;
        engine->SetQMF(one(value) ? 1 : 0);
        return true;
    }
    return baseCodec::set(name, value);
}

std::string g726::get(protocol& layer)
{
    return listWith(*this, layer,
                    {{"Compression_Rate", engine ? engine->GetCompressionRate() : 0},
                     {"AAL2", engine && engine->GetAAL2() ? 1 : 0}});
}

bool g726::set(const std::string& name, const std::string& value)
{
    if (name == "Compression_Rate" || name == "Transmission_Rate") {
        const int64_t index = codecNumber(value);
        // Four rates: 16, 24, 32 and 40 kbit/s.
        if (!engine || !inRange(index, 0, 3))
            return false;
        engine->SetCompressionRate(int(index));
        return true;
    }
    if (name == "AAL2") {
        if (!engine)
            return false;
        engine->SetAAL2(one(value));
        return true;
    }
    return baseCodec::set(name, value);
}

bool g726::buildMedia(rtp& layer, codecMediaOffer& offer)
{
    const int32_t saved = samplingRate;
    const int rate = engine ? engine->GetCompressionRate() : 3;
    samplingRate = rate == 0 ? 16 : rate == 1 ? 24 : rate == 3 ? 40 : 32;
    rtpmapVariant = engine && engine->GetAAL2() ? 1 : 0;
    const bool built = speechCodec::buildMedia(layer, offer);
    samplingRate = saved;
    return built;
}

std::string g729::get(protocol& layer)
{
    return listWith(*this, layer,
                    {{"Annex_D", engine ? engine->GetAnnexD() : 0}, {"Annex_E", engine ? engine->GetAnnexE() : 0}});
}

bool g729::set(const std::string& name, const std::string& value)
{
    if (name == "Annex_D" || name == "Annex_E") {
        if (!engine)
            return false;
        if (name == "Annex_D")
            engine->SetAnnexD(one(value) ? 1 : 0);
        else
            engine->SetAnnexE(one(value) ? 1 : 0);
        return true;
    }
    return baseCodec::set(name, value);
}

std::string g7231::get(protocol& layer)
{
    return listWith(*this, layer, {{"Compression_Rate", engine ? engine->GetCompressionRate() : 0}});
}

bool g7231::set(const std::string& name, const std::string& value)
{
    if (name == "Compression_Rate") {
        const int64_t index = codecNumber(value);
        if (!engine || !inRange(index, 0, 1))
            return false;
        engine->SetCompressionRate(int(index));
        return true;
    }
    return baseCodec::set(name, value);
}

std::string g7221::get(protocol& layer)
{
    return listWith(*this, layer, {{"Compression_Rate", engine ? engine->GetCompressionRate() : 0}});
}

bool g7221::set(const std::string& name, const std::string& value)
{
    if (name == "Compression_Rate") {
        if (!engine)
            return false;
        engine->SetCompressionRate(int(codecNumber(value)));
        return true;
    }
    return baseCodec::set(name, value);
}

std::string g728::get(protocol& layer)
{
    return listWith(*this, layer, {{"Compression_Rate", engine ? engine->GetCompressionRate() : 0}});
}

bool g728::set(const std::string& name, const std::string& value)
{
    if (name == "Compression_Rate") {
        if (!engine)
            return false;
        engine->SetCompressionRate(int(codecNumber(value)));
        return true;
    }
    return baseCodec::set(name, value);
}

std::string opus::get(protocol& layer)
{
    return listWith(*this, layer, {{"DTX", engine && engine->GetDTX() ? 1 : 0}});
}

bool opus::set(const std::string& name, const std::string& value)
{
    if (name == "Sampling_Rate" && !engine)
        return baseCodec::set(name, value);
    if (name == "DTX" || name == "Sampling_Rate") {
        if (!engine)
            return false;
        if (name == "DTX")
            engine->SetDTX(one(value));
        else {
            // Opus codes at these rates only; the engine would refuse any other at its start.
            const int64_t rate = codecNumber(value);
            if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000)
                return false;
            engine->SetSampleRate(uint32_t(rate));
            samplingRate = int32_t(engine->GetSampleRate());
        }
        return true;
    }
    return baseCodec::set(name, value);
}

bool opus::reset()
{
    if (!engine)
        return true;
    const bool wasActive = engine->IsActive();
    stop();
    if (wasActive)
        start();
    return true;
}

void opus::processSdp(const std::string& fmtp, const std::string&, uint8_t)
{
    if (!engine)
        return;
    engine->ProcessSDP(fmtp.c_str());
    samplingRate = int32_t(engine->GetSampleRate());
}

std::string opus::getFmtp(uint8_t)
{
    return engine ? opusFmtpString(int(engine->GetSampleRate()), engine->GetDTX()) : std::string();
}

std::string isac::get(protocol& layer)
{
    return listWith(*this, layer, {{"Sample_Rate", engine ? engine->GetSampleRate() : 0}});
}

bool isac::set(const std::string& name, const std::string& value)
{
    // A rate the engine refuses goes on to the common names, which do not know it either.
    if (name == "Sample_Rate" && engine && engine->SetSampleRate(int(codecNumber(value))))
        return true;
    return baseCodec::set(name, value);
}

std::string mpa::get(protocol& layer)
{
    return listWith(*this, layer,
                    {{"MP3", engine && engine->GetMP3() ? 1 : 0},
                     {"RFC3119", engine && engine->GetRFC3119() ? 1 : 0},
                     {"Include_Fragmentation_Header", engine && engine->GetFragmentationHeader() ? 1 : 0}});
}

bool mpa::set(const std::string& name, const std::string& value)
{
    if (name == "MP3" || name == "RFC3119" || name == "Include_Fragmentation_Header") {
        if (!engine)
            return false;
        if (name == "MP3")
            engine->SetMP3(one(value));
        else if (name == "RFC3119")
            engine->SetRFC3119(one(value));
        else
            engine->SetFragmentationHeader(one(value));
        return true;
    }
    return baseCodec::set(name, value);
}

// ---- AMR family -----------------------------------------------------------------------------

std::string amrFamilyCodec::get(protocol& layer)
{
    GSMAMRRTPStack* e = engine.get();
    return listWith(*this, layer,
                    {{"RFC4867_Support", e && e->GetRFC4867Support() ? 1 : 0},
                     {"Bandwidth_Efficient", e && e->GetBandwidthEfficient() ? 1 : 0},
                     {"Any_Rate", e && e->GetAnyRate() ? 1 : 0},
                     {"Reorder", e && e->GetReorder() ? 1 : 0},
                     {"Transmission_Rate", e ? e->GetTransmissionRate() : 0},
                     {"Robust_Sorting", e && e->GetRobustSorting() ? 1 : 0}});
}

bool amrFamilyCodec::set(const std::string& name, const std::string& value)
{
    static const char* const flags[] = {"RFC4867_Support", "Bandwidth_Efficient", "Any_Rate", "Reorder",
                                        "Robust_Sorting"};
    const int64_t number = codecNumber(value);
    for (const char* flag : flags) {
        if (name != flag)
            continue;
        if (!engine)
            return false;
        const bool on = number != 0;
        if (name == "RFC4867_Support")
            engine->SetRFC4867Support(on);
        else if (name == "Bandwidth_Efficient")
            engine->SetBandwidthEfficient(on);
        else if (name == "Any_Rate")
            engine->SetAnyRate(on);
        else if (name == "Reorder")
            engine->SetReorder(on);
        else
            engine->SetRobustSorting(on);
        return true;
    }
    if (name == "Transmission_Rate") {
        // AMR modes 0 to 7, AMR-WB modes 0 to 8.
        if (!engine || !inRange(number, 0, wideBand ? 8 : 7))
            return false;
        engine->SetTransmissionRate(int(number));
        engine->SetModeSet(int(number));
        return true;
    }
    return baseCodec::set(name, value);
}

bool amrFamilyCodec::createStack()
{
    if (!speechCodec::createStack())
        return false;
    engine->SetRFC4867Support(true);
    engine->SetReorder(true);
    samplingRate = int32_t(engine->GetSampleRate());
    return true;
}

void amrFamilyCodec::processSdp(const std::string& fmtp, const std::string&, uint8_t)
{
    if (engine)
        engine->ProcessSDP(fmtp.c_str());
}

std::string amrFamilyCodec::getFmtp(uint8_t)
{
    if (!engine)
        return std::string();
    return amrFmtpString(engine->GetBandwidthEfficient(), engine->GetRobustSorting(), engine->GetTransmissionRate());
}

bool gsmefr::createStack()
{
    if (!speechCodec::createStack())
        return false;
    engine->SetRFC4867Support(true);
    engine->SetReorder(true);
    engine->SetEFR(true);
    samplingRate = int32_t(engine->GetSampleRate());
    return true;
}

// ---- EVS ------------------------------------------------------------------------------------

std::string evs::get(protocol& layer)
{
    EVSRTPStack* e = engine.get();
    std::vector<ownLine> own;
    own.push_back({"Compression_Rate", e ? e->GetRate() : 0});
    own.push_back({"Transmission_Rate", e ? e->GetRate() : 0});
    own.push_back({"Channel-Aware_Mode", e && e->GetChannelAwareMode() ? 1 : 0});
    if (e) {
        own.push_back({"FEC_Indicator", e->GetFECIndicator() ? 1 : 0});
        own.push_back({"FEC_Offset", e->GetFECOffset()});
    }
    own.push_back({"Compact_Format", e && e->GetCompactFormat() ? 1 : 0});
    own.push_back({"Channels", e ? e->GetChannels() : 0});
    own.push_back({"CMR", !e ? 0 : e->GetCMR() == -1 ? 0 : e->GetCMR() == 0 ? 1 : 2});
    if (e)
        own.push_back({"Primary_Mode", e->GetAMRWBIO() ? 0 : 1});
    own.push_back({"Enforce_Remote_CMR", e && e->GetEnforceRemoteCMR() ? 1 : 0});
    own.push_back({"DTX", e && e->GetDTX() ? 1 : 0});
    return listWith(*this, layer, own);
}

bool evs::set(const std::string& name, const std::string& value)
{
    static const char* const names[] = {"Compression_Rate", "Transmission_Rate", "Sampling", "Sampling_Rate",
                                        "CMR", "Primary_Mode", "Enforce_Remote_CMR", "Compact_Format",
                                        "Channels", "Channel-Aware_Mode", "FEC_Indicator", "FEC_Offset", "DTX"};
    bool own = false;
    for (const char* n : names)
        own = own || name == n;
    if (!own)
        return baseCodec::set(name, value);
    if (!engine)
        return false;
    const int64_t v = codecNumber(value);
    const bool flag = v != 0;
    auto wideBand = [this] {
        engine->SetSampleRate(16000);
        engine->SetBandwidthFromRate();
        samplingRate = int32_t(engine->GetSampleRate());
    };
    if (name == "Compression_Rate" || name == "Transmission_Rate") {
        int index;
        if (v > 23) {
            // A bit rate in bit/s; one outside the table takes the highest AMR-WB IO mode.
            index = evsRateIndex(int(v > 1000000 ? 0 : v));
            if (index >= 13) {
                engine->SetAMRWBIO(true);
                wideBand();
            } else {
                engine->SetAMRWBIO(false);
                if (index >= 6)
                    wideBand();
            }
        } else {
            // A rate index; 23 and negative values are none.
            if (!inRange(v, 0, 22))
                return false;
            index = int(v);
        }
        engine->SetRate(index);
    } else if (name == "Sampling" || name == "Sampling_Rate") {
        if (v <= 0 || v > 48000)
            return false;
        engine->SetSampleRate(uint32_t(v));
        engine->SetBandwidthFromRate();
        samplingRate = int32_t(engine->GetSampleRate());
    } else if (name == "CMR")
        engine->SetCMR(v == 0 ? -1 : v == 1 ? 0 : 1);
    else if (name == "Primary_Mode")
        engine->SetAMRWBIO(v == 0);
    else if (name == "Enforce_Remote_CMR")
        engine->SetEnforceRemoteCMR(flag);
    else if (name == "Compact_Format")
        engine->SetCompactFormat(flag);
    else if (name == "Channels")
        engine->SetChannels(int(v));
    else if (name == "Channel-Aware_Mode")
        engine->SetChannelAwareMode(flag);
    else if (name == "FEC_Indicator")
        engine->SetFECIndicator(flag);
    else if (name == "FEC_Offset")
        engine->SetFECOffset(int(v));
    else
        engine->SetDTX(flag);
    return true;
}

bool evs::createStack()
{
    if (!speechCodec::createStack())
        return false;
    samplingRate = int32_t(engine->GetSampleRate());
    return true;
}

void evs::processSdp(const std::string& fmtp, const std::string& encoding, uint8_t)
{
    if (!engine)
        return;
    engine->ProcessSDP(fmtp.c_str(), encoding.c_str());
    samplingRate = int32_t(engine->GetSampleRate());
}

std::string evs::getFmtp(uint8_t side)
{
    if (!engine)
        return std::string();
    return evsFmtpString(engine->GetRate(), engine->GetBandwidth(), engine->GetDTX(), engine->GetAMRWBIO(),
                         !engine->GetCompactFormat(), engine->GetCMR(), side != 0);
}

} // namespace vq
