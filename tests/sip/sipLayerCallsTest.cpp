// The sip layer's commands on stand-in transports: the one-word form and its split, message
// replacements, held messages read as hexadecimal, and ending a call by its handle.
#include "sipLayerTestUtil.h"

#include "sip/stack/SipConnection.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace vq;
using namespace vq::siplayertest;

namespace {

std::string upperHandle(uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", handle);
    return text;
}

std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace

TEST(SipLayerCallsTest, OneWordCommandsAreSplitByTheFirstNameFound)
{
    struct row {
        const char* word;
        std::vector<std::string> words;
    };
    const row rows[] = {
        {"Bye 0000002A", {"Bye", "0000002A"}},
        {"Bye", {"Bye", ""}},
        {"Get_Header_Info 80000001 Via", {"Get_Header_Info", "80000001", "Via"}},
        {"Set_Header_Value 80000001 2 To: <sip:a@b>", {"Set_Header_Value", "80000001", "2", "To: <sip:a@b>"}},
        {"Insert_Header 80000001", {"Insert_Header", "80000001"}},
        {"Send_Message 80000001", {"Send_Message", "80000001"}},
        {"Info 0000002A hello text/plain", {"Info", "0000002A hello text/plain"}},
        {"Register sip:alice@192.0.2.1", {"Register sip:alice@192.0.2.1"}},
    };
    for (const row& r : rows)
        EXPECT_EQ(sip::splitCommand(r.word), r.words) << r.word;
}

TEST(SipLayerCallsTest, WithoutEndpointEveryCommandIsTheBaseLayers)
{
    layerStack s;
    std::string result;
    EXPECT_FALSE(s.layer.query({"Bye", "0000002A"}, result));
    EXPECT_FALSE(s.layer.query({"UpdateSdp"}, result));
}

TEST(SipLayerCallsTest, ByeEndsTheNamedCallAndRefusesUnknownHandles)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    SipConnection* call = s.layer.placeCall("sip:bob@192.0.2.20:5070");
    ASSERT_NE(call, nullptr);
    const std::string handle = upperHandle(call->GetHandle());
    std::string result;
    EXPECT_FALSE(s.layer.query({"Bye", "7FFFFFF0"}, result));
    EXPECT_FALSE(s.layer.query({"Bye xyz"}, result));
    EXPECT_TRUE(s.layer.query({"Bye " + handle}, result));
    EXPECT_EQ(result, "terminating " + handle);
    result.clear();
    EXPECT_TRUE(s.layer.query({"Bye", "call_established " + handle + " (0)"}, result));
    EXPECT_EQ(result, "terminating " + handle);
}

TEST(SipLayerCallsTest, GetMsgGivesTheHeldMessageAsHexadecimal)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    ASSERT_TRUE(s.layer.set("Message_Mode", "1"));
    ASSERT_NE(s.layer.placeCall("sip:bob@192.0.2.20:5070"), nullptr);
    ASSERT_TRUE(waitUntil([&] { return s.layer.getLastHeldOutgoing() != 0; }));
    const uint32_t m = s.layer.getLastHeldOutgoing();
    std::string result;
    ASSERT_TRUE(s.layer.query({"Get_Msg " + upperHandle(m)}, result));
    const std::string text = fromHex(result);
    EXPECT_EQ(text, s.layer.getEndpoint()->GetHeldText(m));
    EXPECT_EQ(text.compare(0, 7, "INVITE "), 0);
    EXPECT_FALSE(s.layer.query({"Get_Msg", upperHandle(m + 1)}, result));
}

TEST(SipLayerCallsTest, MessageReplacementsAreAddedAndRemovedByTheirText)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    const std::string rule = "1|0|add|X-Bench|on||";
    std::string result;
    ASSERT_TRUE(s.layer.query({"Set_Message_Replacement " + rule}, result));
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(s.layer.getEndpoint()->GetReplacements().size(), 1u);
    // Several words are not the one-word form.
    result.clear();
    EXPECT_FALSE(s.layer.query({"Set_Message_Replacement", rule}, result));
    ASSERT_TRUE(s.layer.query({"Unset_Message_Replacement " + rule}, result));
    EXPECT_TRUE(s.layer.getEndpoint()->GetReplacements().empty());
    // Fewer than seven fields is no replacement.
    EXPECT_FALSE(s.layer.query({"Set_Message_Replacement 1|0|add"}, result));
}
