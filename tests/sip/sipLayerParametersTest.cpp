// The sip layer's parameters: the listing with its defaults and line ends, the set keys and their
// refusals, and the listing read back through set changing nothing.
#include "sipLayerTestUtil.h"

#include "applayers/stun.h"
#include "core/util/secretMask.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <utility>

using namespace vq;
using namespace vq::siplayertest;

namespace {

// The lines of a listing after the base lines, as key and value words.
std::vector<std::pair<std::string, std::string>> sipRows(sip& layer, const std::string& listing)
{
    std::vector<std::pair<std::string, std::string>> rows;
    const std::string prefix = "set " + layer.getId() + " ";
    std::istringstream in(listing);
    bool started = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = line.substr(prefix.size());
        const size_t blank = rest.find(' ');
        const std::string key = rest.substr(0, blank);
        started = started || key == "Refer_URL";
        if (started)
            rows.emplace_back(key, blank == std::string::npos ? std::string("<none>") : rest.substr(blank + 1));
    }
    return rows;
}

// The value word of a listed line as the agent's command reader hands it to set: quotes and
// escapes removed; list entries joined by ",".
std::string commandValue(const std::string& word)
{
    std::string out;
    bool inQuotes = false;
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (inQuotes && c == '\\' && i + 1 < word.size())
            out += word[++i];
        else if (c == '"')
            inQuotes = !inQuotes;
        else
            out += c;
    }
    return out;
}

struct initialisedStack {
    initialisedStack() { EXPECT_TRUE(s.layer.init()); }
    std::vector<std::pair<std::string, std::string>> rows() { return sipRows(s.layer, s.layer.get()); }
    std::string value(const std::string& key)
    {
        for (const auto& [k, v] : rows())
            if (k == key)
                return v;
        return "<absent>";
    }
    layerStack s;
};

} // namespace

TEST(SipLayerParametersTest, WithoutEndpointOnlyTheLayerFieldsAreListedAndSet)
{
    layerStack s;
    std::string listing = s.layer.get();
    ASSERT_EQ(listing.back(), '\n');
    EXPECT_EQ(sipRows(s.layer, listing),
              (std::vector<std::pair<std::string, std::string>>{{"Refer_URL", ""}, {"Message_Mode", "0"}}));
    EXPECT_TRUE(s.layer.set("Refer_URL", "sip:carol@192.0.2.1"));
    EXPECT_TRUE(s.layer.set("Message_Mode", "7"));
    EXPECT_FALSE(s.layer.set("Register_Forever", "1"));
    EXPECT_FALSE(s.layer.set("Uri_Mode", "1"));
    EXPECT_EQ(sipRows(s.layer, s.layer.get()), (std::vector<std::pair<std::string, std::string>>{
                                                   {"Refer_URL", "sip:carol@192.0.2.1"}, {"Message_Mode", "1"}}));

    ASSERT_TRUE(s.layer.init());
    EXPECT_TRUE(s.layer.set("Register_Forever", "1"));
    ASSERT_TRUE(s.layer.close());
    listing = s.layer.get();
    EXPECT_EQ(listing.back(), '\n');
    EXPECT_EQ(sipRows(s.layer, listing).size(), 2u);
}

// An agent named "Bench Agent" version 2.5 for the layers of one test.
struct namedAgent {
    namedAgent()
    {
        protocol::agentHooks hooks;
        hooks.productName = [](server*) { return std::string("Bench Agent"); };
        hooks.productVersion = [](server*) { return std::string("2.5"); };
        protocol::setAgentHooks(hooks);
    }
    ~namedAgent() { protocol::setAgentHooks({}); }
    int token = 0;
    server* agent() { return reinterpret_cast<server*>(&token); }
};

TEST(SipLayerParametersTest, AFreshLayerListsEveryDefaultInOrder)
{
    namedAgent named;
    layerStack s;
    s.layer.setAgentServer(named.agent());
    ASSERT_TRUE(s.layer.init());
    const std::string username = "\"Bench_Agent\"";
    const std::string server = "\"Bench Agent v2.5\"";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Refer_URL", ""},
        {"Message_Mode", "0"},
        {"Answer_With_Ringing", "1"},
        {"100_Reliability", "0"},
        {"Auto_Answer", "1"},
        {"Authorization_Username", "\"\""},
        {"Username", username},
        {"Authorization_Password", "\"\""},
        {"Allow_events_Msg_Wait", "0"},
        {"Allow_Events_Presence", "0"},
        {"Allow_Events_SIP", "0"},
        {"Allow_Registrations", "0"},
        {"Display_Name", "\"\""},
        {"Do_Not_Disturb", "0"},
        {"Escape_Request", "1"},
        {"Force_Registration", "20"},
        {"Force_Registration_Flag", "0"},
        {"Fancy_SDP", "0"},
        {"Force_Authenticationon_Client_Registration", "0"},
        {"History_Info", "0"},
        {"Media_Anchor", "0"},
        {"ICE_Support", "0"},
        {"Registration_Db", "\"\""},
        {"Ignore_Payload_Type_Zero", "0"},
        {"Include_Display_Name_In_Contact", "0"},
        {"Includer_Port", "1"},
        {"Include_User_Type", "0"},
        {"Keepalive_Include_User_Part", "1"},
        {"Match_Payload_Type", "0"},
        {"Moved_Temporarily", "0"},
        {"Moved_Temporarily_URL", "\"\""},
        {"Msg_Method", "1"},
        {"P-Access_Network_Info_Support", "0"},
        {"P-Asserted_Identity_Support", "0"},
        {"P-Call_Id_Support", "0"},
        {"POC_Enabled", "0"},
        {"P-Preferred_Identity_Support", "0"},
        {"Register_Forever", "0"},
        {"Registration_Expires", "3600"},
        {"Registration_Expires_Flag", "1"},
        {"Return_to_Original_Port", "0"},
        {"VoLTE", "0"},
        {"R_Instance", "1"},
        {"Sdp_In_180_Ringing", "0"},
        {"SDP_Mimic", "0"},
        {"Send_Connection_Parameter_At_Session_Level", "1"},
        {"Send_Route_When_Needed", "1"},
        {"Server_Version", server},
        {"Session_Name", username},
        {"Skip_1xx", "0"},
        {"Symmetric_RFC2833", "1"},
        {"Terminate_All_Calls_When_Deactivating", "0"},
        {"Use_Compressed_Headers", "0"},
        {"Use_Original_SDP", "0"},
        {"Realm", ""},
        {"Use_Qop_Single_Quote", "0"},
        {"Username", username},
    };
    const std::string listing = s.layer.get();
    EXPECT_EQ(sipRows(s.layer, listing), expected);
    // The closing user name line has no line feed; the one before it ends the options.
    const std::string tail = "set " + s.layer.getId() + " Use_Qop_Single_Quote 0\nset " + s.layer.getId() +
                             " Username " + username;
    EXPECT_EQ(listing.substr(listing.size() - tail.size()), tail);
    // An empty text that is listed as plain text leaves the line ending in the blank.
    EXPECT_NE(listing.find(" Realm \n"), std::string::npos);

    // Without a user name the listing ends with the last option line.
    ASSERT_TRUE(s.layer.set("Username", ""));
    const std::string shorter = s.layer.get();
    EXPECT_EQ(shorter.substr(shorter.size() - 23), " Use_Qop_Single_Quote 0");
}

TEST(SipLayerParametersTest, SetKeysChangeWhatIsListed)
{
    struct row {
        std::vector<std::pair<std::string, std::string>> sets;
        const char* key;   // the listed key looked at
        const char* listed;
    };
    const row rows[] = {
        {{{"Auto_Answer", "true"}}, "Auto_Answer", "0"},
        {{{"Auto_Answer", "0"}, {"Auto_Answer", "2"}}, "Auto_Answer", "1"},
        {{{"Skip_1xx", "-1"}}, "Skip_1xx", "1"},
        {{{"Force_Registration", "60"}}, "Force_Registration", "60"},
        {{{"Registration_Expires", "600"}}, "Registration_Expires", "600"},
        {{{"VoLTE", "1"}, {"VoLTE", "0"}}, "100_Reliability", "1"},
        {{{"Sdp_In_180_Ringing", "1"}, {"VoLTE", "1"}, {"VoLTE", "0"}}, "Sdp_In_180_Ringing", "0"},
        {{{"P-Asserted_Identity_Support", "1"}}, "P-Preferred_Identity_Support", "0"},
        {{{"Authorization_Username", "alice@example.org"}, {"Username", "SameAsAuthorizationUsername"}},
         "Username",
         "\"alice\""},
        {{{"Authorization_Username", "bob"}, {"Display_Name", "sameasauthorizationusername"}}, "Display_Name", "\"bob\""},
        {{{"Diversion_Header", "a,,b,"}}, "Diversion_Header", "\"a\",\"\",\"b\",\"\""},
        {{{"Diversion_Header", "a,b"}, {"Diversion_Header", ""}}, "Diversion_Header", "<absent>"},
        {{{"Authorization_Password", "s3cret"}}, "Password", "\"s3cret\""},
        {{{"Password", ""}}, "Password", "<absent>"},
        {{{"Realm", "example.org"}}, "Realm", "example.org"},
        {{{"Display_Name", "say \"hi\" \\ bye"}}, "Display_Name", "\"say \\\"hi\\\" \\\\ bye\""},
        {{{"AKAOP_Support", "00112233445566778899aabbccddeeff"}}, "AKAOP_Support", "\"00112233445566778899aabbccddeeff\""},
    };
    for (const row& r : rows) {
        initialisedStack t;
        std::string what;
        for (const auto& [k, v] : r.sets) {
            EXPECT_TRUE(t.s.layer.set(k, v)) << k << "=" << v;
            what += k + "=" + v + " ";
        }
        EXPECT_EQ(t.value(r.key), r.listed) << what;
    }
}

TEST(SipLayerParametersTest, RefusedValuesChangeNothing)
{
    struct row {
        const char* key;
        std::string value;
    };
    const std::string tooLong(SIP_TEXT_MAX + 1, 'x');
    const row rows[] = {
        {"Uri_Mode", "5"},
        {"Uri_Mode", "-1"},
        {"Registration_Expires", "-5"},
        {"Force_Registration", "-1"},
        {"Authorization_Username", tooLong},
        {"Username", tooLong},
        {"Realm", tooLong},
        {"Diversion_Header", "a," + tooLong},
        {"STUN_Support", "nosuchlayer"},
        {"Not_A_Key", "1"},
    };
    for (const row& r : rows) {
        initialisedStack t;
        const std::string before = t.s.layer.get();
        EXPECT_FALSE(t.s.layer.set(r.key, r.value)) << r.key;
        EXPECT_EQ(t.s.layer.get(), before) << r.key;
    }
    initialisedStack t;
    ASSERT_TRUE(t.s.layer.set("Uri_Mode", "2"));
    EXPECT_STREQ(t.s.layer.getEndpoint()->GetUriScheme(), "tel:");
    EXPECT_FALSE(t.s.layer.set("Uri_Mode", "3"));
    EXPECT_STREQ(t.s.layer.getEndpoint()->GetUriScheme(), "tel:");
}

TEST(SipLayerParametersTest, AnySetSwitchesEventsBackOn)
{
    initialisedStack t;
    ASSERT_TRUE(t.s.layer.set("No_Events", "1"));
    EXPECT_NE(t.s.layer.get().find(" No_Events 1"), std::string::npos);
    EXPECT_FALSE(t.s.layer.set("Not_A_Key", "1"));
    EXPECT_NE(t.s.layer.get().find(" No_Events 0"), std::string::npos);
}

// Set on an initialised layer, the choice holds from the next call on (the endpoint reads it at
// each call) and survives the next initialisation.
TEST(SipLayerParametersTest, AnsweringWithRingingHoldsFromTheNextCall)
{
    initialisedStack t;
    ASSERT_TRUE(t.s.layer.set("Answer_With_Ringing", "0"));
    EXPECT_EQ(t.value("Answer_With_Ringing"), "0");
    EXPECT_FALSE(t.s.layer.getEndpoint()->GetRingingAnswer());
    ASSERT_TRUE(t.s.layer.set("Register_Forever", "1"));
    ASSERT_TRUE(t.s.layer.init());
    EXPECT_FALSE(t.s.layer.getEndpoint()->GetRingingAnswer());
    EXPECT_EQ(t.value("Register_Forever"), "0");
    ASSERT_TRUE(t.s.layer.set("Answer_With_Ringing", "1"));
    EXPECT_TRUE(t.s.layer.getEndpoint()->GetRingingAnswer());
}

TEST(SipLayerParametersTest, RegistrarAnchorsMediaOnlyWithAnRtpLayer)
{
    for (const bool withRtp : {false, true}) {
        initialisedStack t;
        standInLayer media("rtp");
        if (withRtp)
            t.s.layer.addRtp(&media);
        ASSERT_TRUE(t.s.layer.set("Allow_Registrations", "1"));
        EXPECT_EQ(t.value("Media_Anchor"), withRtp ? "1" : "0");
        ASSERT_TRUE(t.s.layer.set("Allow_Registrations", "0"));
        EXPECT_EQ(t.value("Media_Anchor"), withRtp ? "1" : "0");
    }
}

TEST(SipLayerParametersTest, StunSupportNamesAStunLayerAndForgetsItWhenItGoes)
{
    initialisedStack t;
    EXPECT_FALSE(t.s.layer.set("STUN_Support", std::to_string(t.s.transport.getInstanceId())));
    EXPECT_EQ(t.value("STUN_Support"), "<absent>");
    auto layer = std::make_unique<stun>();
    ASSERT_TRUE(t.s.layer.set("STUN_Support", std::to_string(layer->getInstanceId())));
    EXPECT_EQ(t.value("STUN_Support"), layer->getId());
    EXPECT_EQ(t.s.layer.getStunLayer(), layer.get());
    EXPECT_NE(t.s.layer.getEndpoint()->GetStunStack(), nullptr);
    layer.reset();
    EXPECT_EQ(t.s.layer.getStunLayer(), nullptr);
    EXPECT_EQ(t.value("STUN_Support"), "<absent>");
    // The endpoint's stack asks for the layer each time: nothing dangles.
    std::string address = "192.0.2.10";
    int port = 5060;
    EXPECT_FALSE(t.s.layer.getEndpoint()->GetStunStack()->TranslateAddress(address, port, nullptr, 0));
}

TEST(SipLayerParametersTest, TheListingReadBackChangesNothing)
{
    initialisedStack t;
    const std::pair<const char*, const char*> changes[] = {
        {"Authorization_Username", "alice"},
        {"Authorization_Password", "s3 \"cr\\et"},
        {"Registration_Expires", "600"},
        {"Diversion_Header", "sip:a@192.0.2.1,,sip:b@192.0.2.2"},
        {"Realm", "example.org"},
        {"Refer_URL", "sip:carol@192.0.2.1"},
        {"Message_Mode", "1"},
        {"VoLTE", "1"},
        {"AKAOP_Support", "op"},
        {"P-Preferred_Identity_Uri", "sip:me@192.0.2.10"},
        {"Moved_Temporarily_URL", "sip:elsewhere@192.0.2.3"},
        {"Answer_With_Ringing", "0"},
        {"Display_Name", "A \"B\""},
    };
    for (const auto& [k, v] : changes)
        ASSERT_TRUE(t.s.layer.set(k, v)) << k;
    const std::string before = t.s.layer.get();
    for (const auto& [key, value] : t.rows())
        EXPECT_TRUE(t.s.layer.set(key, commandValue(value))) << key;
    EXPECT_EQ(t.s.layer.get(), before);
}

TEST(SipLayerParametersTest, SecretKeysAreMaskedInLogs)
{
    for (const char* key : {"Authorization_Password", "Password", "AKAOP_Support", "Registration_Db"})
        EXPECT_EQ(maskSecretText(std::string("set s1 ") + key + " \"s3cret\""), std::string("set s1 ") + key + " ********")
            << key;
    EXPECT_EQ(maskSecretText("set s1 Authorization_Username \"alice\""), "set s1 Authorization_Username \"alice\"");
}
