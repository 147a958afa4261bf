// The codec configuration entries of an rtp element: the class table, the values the entries
// take and refuse, the values they push (choice texts for rates and durations), and the codecs
// whose parameters go beyond the speech and video defaults (EVS, AMR, G.722, G.726, iLBC, Opus).
#include "fakeLink.h"

#include "elements/media/codecConfig.h"
#include "elements/media/rtpElement.h"

#include <gtest/gtest.h>

#include <memory>

namespace vq::test {
namespace {

using entryRef = std::shared_ptr<rtpElement::codecConfig>;

std::string valueOf(networkElement& e, const std::string& name) {
    std::string value = "<none>";
    e.getParameter(name, value);
    return value;
}

bool enabled(networkElement& e, const std::string& name) {
    return e.isParameterEnabled(networkElement::initParam(name, 0, nullptr, nullptr, false, false, false));
}

// What the rtp element sends for the parameter: the value, or its choice text.
std::string pushed(rtpElement::codecConfig& entry, const std::string& name) {
    networkElement::paramRef p = entry.findParameter(name);
    if (!p) return "<no row>";
    return entry.pushedValue(*p, valueOf(entry, name));
}

struct entryFixture {
    rtpElement rtp{nullptr, "r1", 0};
    rtpElement::codecConfig& operator[](const std::string& name) {
        entryRef e = rtp.findCodecConfig(name);
        EXPECT_NE(e, nullptr) << name;
        return *e;
    }
};

TEST(codecEntries, theMapHoldsOneEntryPerClassInByteOrder) {
    entryFixture f;
    struct row {
        const char* name;
        bool speech;
        int payloadType;
        const char* dynamic;
    };
    const row table[] = {
        {"amr", true, 96, "1"},        {"amr-wb", true, 111, "1"},  {"evrc", true, 103, "1"},
        {"evs", true, 119, "1"},       {"g718", true, 114, "1"},    {"g722", true, 9, "0"},
        {"g7221", true, 110, "1"},     {"g723", true, 4, "0"},      {"g726", true, 110, "0"},
        {"g728", true, 15, "0"},       {"g729", true, 18, "0"},     {"gsm", true, 3, "0"},
        {"gsm-efr", true, 107, "0"},   {"h261", false, 31, "0"},    {"h263", false, 34, "0"},
        {"h264", false, 99, "1"},      {"h265", false, 120, "1"},   {"iLBC", true, 97, "0"},
        {"isac", true, 118, "1"},      {"lpc", true, 7, "0"},       {"lpc10", true, 106, "1"},
        {"mp4v-es", false, 102, "1"},  {"mp4v-latm", true, 113, "1"}, {"mpa", true, 14, "1"},
        {"mpv", false, 32, "0"},       {"opus", true, 117, "1"},    {"pcma", true, 8, "0"},
        {"pcmu", true, 0, "0"},        {"silk", true, 115, "1"},    {"speex", true, 100, "1"},
        {"theora", false, 98, "1"},    {"vp8", false, 116, "1"},    {"x-msrta", true, 112, "1"},
    };
    ASSERT_EQ(f.rtp.getCodecMap().size(), std::size(table));
    size_t i = 0;
    for (const auto& [name, entry] : f.rtp.getCodecMap()) {
        const row& r = table[i++];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(name, r.name);
        EXPECT_EQ(entry->getTypeKey(), r.name);
        EXPECT_EQ(entry->isSpeech(), r.speech);
        EXPECT_EQ(valueOf(*entry, "Payload_Type_RX"), std::to_string(r.payloadType));
        EXPECT_EQ(valueOf(*entry, "Payload_Type_TX"), std::to_string(r.payloadType));
        EXPECT_EQ(valueOf(*entry, "Allow_Dynamic_PT"), r.dynamic);
        // None of the element base's parameters.
        EXPECT_EQ(entry->findParameter("Name"), nullptr);
        EXPECT_EQ(entry->getParameterList().front()->name, "Payload_Type_RX");
        EXPECT_FALSE(entry->setParameter("Debug_Log_Level", "1"));
        EXPECT_EQ(valueOf(*entry, "Max_Instances"), "<none>");
        if (!r.speech) {
            EXPECT_EQ(valueOf(*entry, "Width"), "176");
            EXPECT_EQ(valueOf(*entry, "Height"), "144");
        }
    }
    EXPECT_EQ(f.rtp.getCodecObject("telephone-event"), nullptr);
    EXPECT_EQ(f.rtp.getCodecObject("pcmu"), f.rtp.findCodecConfig("pcmu").get());
}

TEST(codecEntries, valuesTakenAndRefused) {
    entryFixture f;
    struct entry {
        const char* codec;
        const char* name;
        const char* value;
        bool taken;
        const char* reads;
    };
    for (const entry& e : {
             entry{"pcmu", "Payload_Type_RX", "127", true, "127"},
             entry{"pcmu", "Payload_Type_RX", "128", false, "127"},   // not cut to 0
             entry{"pcmu", "Payload_Type_TX", "-1", false, "0"},
             entry{"pcmu", "Payload_Type_TX", "9x", false, "0"},
             entry{"pcmu", "Enabled", "0", true, "0"},
             entry{"pcmu", "Enabled", "7", true, "1"},
             entry{"pcmu", "Offer", "yes", false, "1"},
             entry{"pcmu", "Encoded_Data_Filename", "a b.bin", true, "a b.bin"},
             entry{"pcmu", "Encoded_Data_Filename", "x\ny", false, "a b.bin"},
             // A rate above the maximum is dropped, the value still handled.
             entry{"pcmu", "Sampling_Rate", "16000", true, "0"},
             entry{"pcmu", "Sampling_Rate", "8000", true, "8000"},
             entry{"pcmu", "Sampling_Rate", "0", true, "0"},
             entry{"pcmu", "Sampling_Rate", "-5", false, "0"},
             // An index or one of the durations.
             entry{"pcmu", "Packet_Duration", "1", true, "1"},
             entry{"pcmu", "Packet_Duration", "40", true, "40"},
             entry{"pcmu", "Packet_Duration", "2", false, "40"},
             entry{"pcmu", "Packet_Duration", "30", false, "40"},
             entry{"pcmu", "Transmission_Rate", "0", true, "0"},
             entry{"pcmu", "Transmission_Rate", "1", false, "0"},
             entry{"pcmu", "DTX", "1", true, "1"},
             entry{"pcmu", "Width", "10", false, "<none>"},
             entry{"pcmu", "Unknown", "1", false, "<none>"},
             entry{"h264", "Width", "352", true, "352"},
             entry{"h264", "Height", "x", false, "144"},
             entry{"h264", "Sampling_Rate", "8000", false, "<none>"},
             entry{"amr", "Transmission_Rate", "7", true, "7"},
             entry{"amr", "Transmission_Rate", "8", false, "7"},
             entry{"amr-wb", "Transmission_Rate", "8", true, "8"},
             entry{"amr-wb", "Sampling_Rate", "16000", true, "16000"},
             entry{"amr", "Reorder", "0", true, "0"},
             entry{"amr-wb", "Robust_Sorting", "1", true, "1"},
             entry{"g726", "Transmission_Rate", "3", true, "3"},
             entry{"g726", "AAL2", "1", true, "1"},
             entry{"g722", "Sampling_Rate", "8000", true, "16000"},
             entry{"opus", "Sampling_Rate", "48000", true, "48000"},
             entry{"iLBC", "Packet_Duration", "30", true, "30"},
             entry{"evs", "FEC_Offset", "4", false, "1"},
             entry{"evs", "FEC_Offset", "3", true, "3"},
             entry{"evs", "CMR", "0", true, "0"},
             entry{"evs", "CMR", "3", false, "0"},
             entry{"evs", "Channels", "2", true, "2"},
             entry{"evs", "Transmission_Rate", "22", false, "5"},
         }) {
        SCOPED_TRACE(std::string(e.codec) + " " + e.name + "=" + e.value);
        EXPECT_EQ(f[e.codec].setParameter(e.name, e.value), e.taken);
        EXPECT_EQ(valueOf(f[e.codec], e.name), e.reads);
    }
}

TEST(codecEntries, choiceParametersPushTheirTextWhereTheAgentWantsIt) {
    entryFixture f;
    struct entry {
        const char* codec;
        const char* set;     // "Name=value" first, or empty
        const char* name;
        const char* sent;
    };
    for (const entry& e : {
             entry{"pcmu", "", "Sampling_Rate", "8000"},
             entry{"pcmu", "", "Packet_Duration", "20"},
             entry{"pcmu", "Packet_Duration=1", "Packet_Duration", "40"},
             entry{"pcmu", "Packet_Duration=40", "Packet_Duration", "40"},
             entry{"amr", "", "Transmission_Rate", "0"},
             entry{"amr", "", "Packet_Duration", "20"},
             entry{"amr", "Packet_Duration=9", "Packet_Duration", "200"},
             entry{"amr", "Transmission_Rate=6", "Transmission_Rate", "6"},   // the index
             entry{"amr-wb", "", "Sampling_Rate", "16000"},
             entry{"g722", "", "Sampling_Rate", "16000"},
             entry{"g726", "", "Transmission_Rate", "2"},
             entry{"opus", "Sampling_Rate=3", "Sampling_Rate", "48000"},
             entry{"opus", "Sampling_Rate=24000", "Sampling_Rate", "24000"},
             entry{"evs", "", "Sampling_Rate", "8000"},    // the constructor's literal rate
             entry{"evs", "", "FEC_Offset", "3"},
             entry{"evs", "FEC_Offset=3", "FEC_Offset", "7"},
             entry{"evs", "", "CMR", "2"},
             entry{"evs", "", "Transmission_Rate", "5"},
             entry{"h264", "", "Width", "176"},
         }) {
        SCOPED_TRACE(std::string(e.codec) + " " + e.set + " " + e.name);
        const std::string set = e.set;
        if (!set.empty()) {
            ASSERT_TRUE(f[e.codec].setParameter(set.substr(0, set.find('=')), set.substr(set.find('=') + 1)));
        }
        EXPECT_EQ(pushed(f[e.codec], e.name), e.sent);
    }
}

TEST(codecEntries, speechDefaultsAndRowsOfEachCodec) {
    entryFixture f;
    auto& pcmu = f["pcmu"];
    for (auto [name, value] : {std::pair{"Payload_Type_RX", "0"}, {"Enabled", "1"}, {"Offer", "1"},
                               {"Sampling_Rate", "0"}, {"Packet_Duration", "0"}, {"DTX", "0"},
                               {"Transmission_Rate", "0"}, {"Save_Encoded_Data", "0"}, {"Encoded_Data_Filename", ""}})
        EXPECT_EQ(valueOf(pcmu, name), value) << name;

    auto names = [](networkElement& e) {
        std::vector<std::string> list;
        for (const auto& p : e.getParameterList()) list.push_back(p->name);
        return list;
    };
    const std::vector<std::string> common = {"Payload_Type_RX", "Payload_Type_TX", "Enabled", "Offer",
                                             "Save_Encoded_Data", "Encoded_Data_Filename", "Allow_Dynamic_PT"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = common;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    EXPECT_EQ(names(pcmu), with({"Sampling_Rate", "Packet_Duration", "Transmission_Rate", "DTX"}));
    EXPECT_EQ(names(f["h263"]), with({"Width", "Height"}));
    EXPECT_EQ(names(f["iLBC"]), with({"Sampling_Rate", "Packet_Duration", "DTX"}));
    EXPECT_EQ(names(f["opus"]), with({"Sampling_Rate", "Packet_Duration", "DTX"}));
    EXPECT_EQ(names(f["g726"]), with({"Sampling_Rate", "Packet_Duration", "Transmission_Rate", "DTX", "AAL2"}));
    EXPECT_EQ(names(f["amr-wb"]), with({"Sampling_Rate", "Packet_Duration", "Transmission_Rate", "DTX",
                                        "RFC4867_Support", "Bandwidth_Efficient", "Any_Rate", "Reorder",
                                        "Robust_Sorting"}));
    EXPECT_EQ(names(f["evs"]),
              with({"Sampling_Rate", "Packet_Duration", "Transmission_Rate", "DTX", "Channels", "Compact_Format",
                    "Channel-Aware_Mode", "FEC_Indicator", "FEC_Offset", "Enforce_Remote_CMR", "Primary_Mode", "CMR"}));

    EXPECT_EQ(f["amr"].findParameter("Packet_Duration")->choices.size(), 10u);
    EXPECT_EQ(f["amr"].findParameter("Transmission_Rate")->choices.front(), "4.75 Kbps");
    EXPECT_EQ(f["amr-wb"].findParameter("Transmission_Rate")->choices.back(), "23.85 Kbps");
    EXPECT_EQ(f["g726"].findParameter("Transmission_Rate")->choices,
              (std::vector<std::string>{"16 Kbps", "24 Kbps", "32 Kbps", "40 Kbps"}));
    EXPECT_EQ(valueOf(f["amr"], "RFC4867_Support"), "1");
    EXPECT_EQ(valueOf(f["amr"], "Reorder"), "1");
    EXPECT_EQ(valueOf(f["g726"], "Transmission_Rate"), "2");

    // The file name row follows its switch.
    EXPECT_FALSE(enabled(pcmu, "Encoded_Data_Filename"));
    ASSERT_TRUE(pcmu.setParameter("Save_Encoded_Data", "1"));
    EXPECT_TRUE(enabled(pcmu, "Encoded_Data_Filename"));
    EXPECT_TRUE(enabled(pcmu, "Payload_Type_RX"));
}

TEST(codecEntries, evsBitRateFamiliesKeepTheirIndexes) {
    entryFixture f;
    auto& evs = dynamic_cast<rtpElement::evsCodec&>(f["evs"]);
    for (auto [name, value] : {std::pair{"Transmission_Rate", "5"}, {"Primary_Mode", "1"}, {"FEC_Offset", "1"},
                               {"CMR", "2"}, {"Sampling_Rate", "8000"}, {"Channels", "1"}})
        EXPECT_EQ(valueOf(evs, name), value) << name;
    const auto& choices = evs.findParameter("Transmission_Rate")->choices;
    ASSERT_EQ(choices.size(), 22u);
    EXPECT_EQ(choices[3], "13.2 Kbps");
    EXPECT_EQ(choices[11], "5.9 Kbps (VBR)");
    EXPECT_EQ(choices[12], "noShow");
    EXPECT_EQ(choices[13], "noShow");

    ASSERT_TRUE(evs.setParameter("Primary_Mode", "0"));
    EXPECT_EQ(valueOf(evs, "Transmission_Rate"), "13");
    EXPECT_EQ(choices[5], "noShow");
    EXPECT_EQ(choices[13], "6.6 Kbps (AMR-WB IO)");
    EXPECT_EQ(choices[21], "23.85 Kbps (AMR-WB IO)");
    ASSERT_TRUE(evs.setParameter("Transmission_Rate", "20"));
    ASSERT_TRUE(evs.setParameter("Primary_Mode", "0"));   // no change: the rate stays
    EXPECT_EQ(valueOf(evs, "Transmission_Rate"), "20");
    ASSERT_TRUE(evs.setParameter("Primary_Mode", "1"));
    EXPECT_EQ(valueOf(evs, "Transmission_Rate"), "5");
    EXPECT_EQ(choices[13], "noShow");
    ASSERT_TRUE(evs.setParameter("Transmission_Rate", "7"));
    ASSERT_TRUE(evs.setParameter("Primary_Mode", "1"));
    EXPECT_EQ(valueOf(evs, "Transmission_Rate"), "7");
}

TEST(codecEntries, evsVariableRateAndChannelAwareRules) {
    entryFixture f;
    auto& evs = f["evs"];
    const char* const vbrBound[] = {"Compact_Format", "DTX", "Channels", "CMR", "Enforce_Remote_CMR"};
    ASSERT_TRUE(evs.setParameter("Channels", "2"));
    ASSERT_TRUE(evs.setParameter("Enforce_Remote_CMR", "1"));
    for (const char* name : vbrBound) EXPECT_TRUE(enabled(evs, name)) << name;

    ASSERT_TRUE(evs.setParameter("Transmission_Rate", "11"));
    for (auto [name, value] : {std::pair{"DTX", "1"}, {"Compact_Format", "1"}, {"Channels", "1"}, {"CMR", "0"},
                               {"Enforce_Remote_CMR", "0"}, {"Transmission_Rate", "11"}})
        EXPECT_EQ(valueOf(evs, name), value) << name;
    for (const char* name : vbrBound) EXPECT_FALSE(enabled(evs, name)) << name;
    EXPECT_TRUE(enabled(evs, "Packet_Duration"));

    // Channel-aware mode only at 13.2 kbps in primary mode; its FEC rows also need it on.
    struct step {
        const char* rate;
        const char* primary;
        const char* aware;
        bool awareRow, fecRows;
    };
    for (const step& s : {step{"3", "1", "0", true, false}, step{"3", "1", "1", true, true},
                          step{"4", "1", "1", false, false}, step{"13", "0", "1", false, false}}) {
        SCOPED_TRACE(std::string(s.rate) + "/" + s.primary + "/" + s.aware);
        ASSERT_TRUE(evs.setParameter("Primary_Mode", s.primary));
        ASSERT_TRUE(evs.setParameter("Transmission_Rate", s.rate));
        ASSERT_TRUE(evs.setParameter("Channel-Aware_Mode", s.aware));
        EXPECT_EQ(enabled(evs, "Channel-Aware_Mode"), s.awareRow);
        EXPECT_EQ(enabled(evs, "FEC_Indicator"), s.fecRows);
        EXPECT_EQ(enabled(evs, "FEC_Offset"), s.fecRows);
    }
}

} // namespace
} // namespace vq::test
