// The sip layer's commands on stand-in transports: the one-word form and its split, message
// replacements, held messages read as hexadecimal, ending a call by its handle, and the call,
// registration, subscription and publication commands.
#include "sipLayerTestUtil.h"

#include "sip/layer/sipMediaBinding.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <thread>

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

// A received message held in message mode: a line without a header name between its headers is
// left out, never glued onto the header before it; a line starting with a blank continues it.
TEST(SipLayerCallsTest, AHeldMessageKeepsEachHeaderApartFromALineWithoutAName)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    ASSERT_TRUE(s.layer.set("Message_Mode", "1"));
    std::string text = request("OPTIONS", "msgmode-stray-1");
    const size_t at = text.find("Call-ID:");
    text.insert(at, "Subject: one\r\n two\r\nnot a header line\r\n");
    s.receive(text);
    std::string m;
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& e : s.events())
            if (const size_t found = e.find("sip_message "); found != std::string::npos)
                m = e.substr(found + 12, 8);
        return !m.empty();
    }));
    auto ask = [&](std::vector<std::string> words) {
        std::string out;
        return s.layer.query(words, out) ? out : std::string("<false>");
    };
    const int headers = std::atoi(ask({"Msg_Header_Count " + m}).c_str());
    std::map<std::string, std::string> values;
    for (int i = 0; i < headers; ++i)
        values[ask({"Get_Header_Info " + m + " " + std::to_string(i)})] = ask({"Get_Header_Value " + m + " " + std::to_string(i)});
    EXPECT_EQ(values["Subject"], "one two");
    EXPECT_EQ(values["To"], "<sip:ua@192.0.2.10:5060>");
    EXPECT_EQ(values["Call-ID"], "msgmode-stray-1");
    const std::string held = s.layer.getEndpoint()->GetHeldText(localSipEndPoint::ReadHandle(m));
    EXPECT_EQ(held.find("not a header"), std::string::npos) << held;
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

namespace {

// An rtp layer stand-in: builds a PCMU list on 192.0.2.10:40000 (a video one an H.264 list on
// port 40002; the first layer's list has every attached stand-in's entry) and records the media
// calls.
class standInRtp : public protocol, public sipMediaBinding {
public:
    explicit standInRtp(std::string type = "audio", bool withAlaw = false)
        : protocol("rtp"), type(std::move(type)), withAlaw(withAlaw)
    {
    }
    std::string getMediaType() override { return type; }
    void enableCodecs(bool on) override { record(std::string("enableCodecs ") + (on ? "1" : "0")); }
    MediaDescription* buildSessionDescription(const std::vector<protocol*>& layers, bool&) override
    {
        record("build " + std::to_string(layers.size()));
        MediaDescription* list = nullptr;
        for (protocol* layer : layers)
            if (auto* standIn = dynamic_cast<standInRtp*>(layer))
                list = standIn->type == "video"
                           ? new MediaDescription("H264/90000", "video", "RTP/AVP", 0, 96, "192.0.2.10", 40002,
                                                  "", list)
                           : new MediaDescription("PCMU", "audio", "RTP/AVP", 20, 0, "192.0.2.10", 40000, "", list);
        for (protocol* layer : layers)
            if (auto* standIn = dynamic_cast<standInRtp*>(layer); standIn && standIn->withAlaw)
                list = new MediaDescription("PCMA", "audio", "RTP/AVP", 20, 8, "192.0.2.10", 40000, "", list);
        return list;
    }
    bool newMedia(const mediaStart& s) override
    {
        std::string codecs;
        for (const std::string& c : s.codecNames)
            codecs += c + ",";
        record("newMedia " + s.localAddress + ":" + s.localPort + "/" + s.remoteAddress + ":" + s.remotePort + " " +
               (s.outgoing ? "out" : "in") + " " + codecs + " " + s.session + (s.receiveOnly ? " recvonly" : ""));
        return true;
    }
    void endMedia(const std::string& la, const std::string& lp, const std::string& ra, const std::string& rp,
                  const std::string& session) override
    {
        record("endMedia " + la + ":" + lp + "/" + ra + ":" + rp + " " + session);
    }
    bool linkStreams(MediaDescription* first, const std::string& firstSession, MediaDescription* second,
                     const std::string& secondSession) override
    {
        record("link " + std::to_string(first->GetPort()) + "/" + firstSession + " " +
               std::to_string(second->GetPort()) + "/" + secondSession);
        return true;
    }
    void clearStreamBuffer() override { record("clear"); }

    std::vector<std::string> calls()
    {
        std::lock_guard g(mutex);
        return seen;
    }

private:
    void record(const std::string& text)
    {
        std::lock_guard g(mutex);
        seen.push_back(text);
    }
    std::string type;
    bool withAlaw;
    std::mutex mutex;
    std::vector<std::string> seen;
};

const char* const peerSdp = "v=0\r\n"
                            "o=peer 1 1 IN IP4 192.0.2.20\r\n"
                            "s=-\r\n"
                            "c=IN IP4 192.0.2.20\r\n"
                            "t=0 0\r\n"
                            "m=audio 6000 RTP/AVP 0\r\n"
                            "a=rtpmap:0 PCMU/8000\r\n";


} // namespace

// The value of a header line of a message text (empty without it).
std::string headerOf(const std::string& text, const std::string& name)
{
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
}

// The peer's answer to a request that the layer sent.
std::string answer(const std::string& request, const std::string& status, const std::string& body = "")
{
    std::string text = "SIP/2.0 " + status + "\r\n"
                       "Via: " + headerOf(request, "Via") + "\r\n"
                       "From: " + headerOf(request, "From") + "\r\n"
                       "To: " + headerOf(request, "To") +
                       (headerOf(request, "To").find("tag=") == std::string::npos ? ";tag=callee1" : "") + "\r\n"
                       "Call-ID: " + headerOf(request, "Call-ID") + "\r\n"
                       "CSeq: " + headerOf(request, "CSeq") + "\r\n"
                       "Contact: <sip:bob@192.0.2.20:5070>\r\n";
    if (!body.empty())
        text += "Content-Type: application/sdp\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SipLayerCallsTest, APlacedCallReportsItsProgressAndItsMediaStartAndEnd)
{
    layerStack s;
    standInRtp media;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    ASSERT_EQ(result.substr(0, 7), "called ");
    const std::string h = result.substr(7, 8);
    EXPECT_EQ(result, "called " + h + " (sip:bob@192.0.2.20:5070) () () ()");
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    // The offer is the list that the rtp layer built.
    EXPECT_NE(invite.text.find("m=audio 40000 RTP/AVP 0"), std::string::npos) << invite.text;

    s.receive(answer(invite.text, "180 Ringing"));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("ringtone " + h + " ()") == 2; }));
    EXPECT_EQ(s.countEvents("reply180 " + h + " ()"), 2u);
    s.receive(answer(invite.text, "200 OK", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("invite_ack " + h + " (0)") == 2; }));
    EXPECT_TRUE(s.sentStarting("ACK "));
    EXPECT_EQ(s.countEvents("call_established " + h + " (0)"), 2u);   // layer and peer event
    EXPECT_EQ(s.countEvents("new_media " + h + " (192.0.2.10:40000/192.0.2.20:6000)"), 1u);
    ASSERT_TRUE(s.layer.getStats(result, "Last_Session"));
    EXPECT_EQ(result, "s:" + h);
    std::string lower = h;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> calls = media.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "newMedia 192.0.2.10:40000/192.0.2.20:6000 out PCMU, " + lower),
              calls.end());

    // Hold and restore offer the media again with the direction changed.
    s.transport.clear();
    ASSERT_TRUE(s.layer.query({"OnHold " + h}, result));
    EXPECT_EQ(result, "onhold " + h);
    EXPECT_EQ(s.countEvents("onhold " + h + " ()"), 2u);
    sentPacket reinvite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &reinvite); }));
    EXPECT_NE(reinvite.text.find("a=sendonly"), std::string::npos) << reinvite.text;
    s.receive(answer(reinvite.text, "200 OK", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
    s.transport.clear();
    ASSERT_TRUE(s.layer.query({"Restore_Media", h}, result));
    EXPECT_EQ(result, "onhold " + h);
    EXPECT_EQ(s.countEvents("restore_media " + h + " ()"), 2u);
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &reinvite); }));
    EXPECT_EQ(reinvite.text.find("a=sendonly"), std::string::npos) << reinvite.text;
    s.receive(answer(reinvite.text, "200 OK", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
    s.transport.clear();

    // The call ends by command; the answer to the BYE ends the media.
    ASSERT_TRUE(s.layer.query({"Bye call_established " + h + " (0)"}, result));
    EXPECT_EQ(result, "terminating " + h);
    sentPacket bye;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("BYE ", &bye); }));
    s.receive(answer(bye.text, "200 OK"));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("call_terminated " + h + " ()") >= 2; }));
    // Before each start of media (the call and the two re-offers), on restore, and at the end.
    EXPECT_EQ(s.countEvents("end_media " + h + " (192.0.2.10:40000/192.0.2.20:6000)"), 5u);
    EXPECT_EQ(s.countEvents("call_established " + h), 2u);   // once, however often media start
    calls = media.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "endMedia 192.0.2.10:40000/192.0.2.20:6000 " + lower),
              calls.end());
}

// A call placed from a layer with an audio and a video rtp layer and answered with video only;
// the dialog's handle once media started on the video leg.
std::string videoOnlyCall(layerStack& s, standInRtp& audio, standInRtp& video)
{
    s.layer.addRtp(&audio);
    s.layer.addRtp(&video);
    EXPECT_TRUE(s.layer.init());
    std::string result;
    EXPECT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    const std::string h = result.substr(7, 8);
    sentPacket invite;
    EXPECT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    EXPECT_NE(invite.text.find("m=video 40002 RTP/AVP 96"), std::string::npos) << invite.text;
    EXPECT_NE(invite.text.find("m=audio 40000 RTP/AVP 0"), std::string::npos) << invite.text;
    const std::string videoOnly = "v=0\r\n"
                                  "o=peer 1 1 IN IP4 192.0.2.20\r\n"
                                  "s=-\r\n"
                                  "c=IN IP4 192.0.2.20\r\n"
                                  "t=0 0\r\n"
                                  "m=video 6002 RTP/AVP 96\r\n"
                                  "a=rtpmap:96 H264/90000\r\n";
    s.receive(answer(invite.text, "200 OK", videoOnly));
    EXPECT_TRUE(waitUntil([&] { return s.countEvents("new_media " + h + " (192.0.2.10:40002/192.0.2.20:6002)") == 1; }));
    return h;
}

// A call answered with video only starts media on the video layer alone: the audio layer's
// buffer, which holds what is queued for the audio calls in progress, is left as it is.
TEST(SipLayerCallsTest, AVideoOnlyCallClearsOnlyTheVideoLayersBuffer)
{
    layerStack s;
    standInRtp audio, video("video");
    videoOnlyCall(s, audio, video);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<std::string> audioCalls = audio.calls(), videoCalls = video.calls();
    EXPECT_EQ(std::count(videoCalls.begin(), videoCalls.end(), "clear"), 1);
    EXPECT_EQ(std::count(audioCalls.begin(), audioCalls.end(), "clear"), 0);
}

// Media start only on the layers a call has media on: a video-only call starts the video layer's
// leg and leaves the audio layer (and the players above it) untold; the audio layer still gets
// its "new_media" and "end_media" events.
TEST(SipLayerCallsTest, AVideoOnlyCallStartsMediaOnTheVideoLayerAlone)
{
    layerStack s;
    standInRtp audio, video("video");
    const std::string h = videoOnlyCall(s, audio, video);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(s.countEvents("new_media " + h + " (:/:)"), 1u);
    auto started = [](const std::vector<std::string>& calls) {
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("newMedia ", 0) == 0; });
    };
    EXPECT_EQ(started(audio.calls()), 0);
    const std::vector<std::string> videoCalls = video.calls();
    ASSERT_EQ(started(videoCalls), 1);
    EXPECT_NE(std::find_if(videoCalls.begin(), videoCalls.end(),
                           [](const std::string& c) { return c.rfind("newMedia 192.0.2.10:40002/192.0.2.20:6002 ", 0) == 0; }),
              videoCalls.end());
}

TEST(SipLayerCallsTest, CommandsOnAnUnknownDialogFailAndHoldNeedsAMediaList)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    std::string result;
    for (const char* command : {"Answer_Call", "Cancel", "Terminate", "Options", "OnHold", "Restore_Media", "Refer"})
        EXPECT_FALSE(s.layer.query({command, "7FFFFFF0", "sip:carol@192.0.2.1"}, result)) << command;
    SipConnection* call = s.layer.placeCall("sip:bob@192.0.2.20:5070");
    ASSERT_NE(call, nullptr);
    const std::string h = upperHandle(call->GetHandle());
    // Refer needs a target; a placed call has not rung, so it cannot be answered.
    EXPECT_FALSE(s.layer.query({"Refer", h}, result));
    EXPECT_FALSE(s.layer.query({"Answer_Call", h}, result));
    ASSERT_TRUE(s.layer.query({"Options " + h}, result));
    EXPECT_EQ(result, "options " + h);
    ASSERT_TRUE(s.layer.query({"Invite", h}, result));
    EXPECT_EQ(result, "reinvite " + h + " 0");
    ASSERT_TRUE(s.layer.query({"Invite sip:carol@192.0.2.20"}, result));
    EXPECT_EQ(result.substr(0, 7), "called ");
    EXPECT_EQ(result.substr(15), " (sip:carol@192.0.2.20) () () ()");
}

TEST(SipLayerCallsTest, HeldMessagesAreReadAndEditedWithinTheirCapacity)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    ASSERT_TRUE(s.layer.set("Message_Mode", "1"));
    std::string result;
    ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    ASSERT_EQ(result.substr(0, 9), "msg-mode ");
    const std::string m = result.substr(result.size() - 8);
    EXPECT_EQ(result, "msg-mode " + result.substr(9, 8) + " (sip:bob@192.0.2.20:5070) " + m);
    EXPECT_TRUE(s.transport.packets().empty());   // held, not sent

    auto ask = [&](std::vector<std::string> words) {
        std::string out;
        return s.layer.query(words, out) ? out : std::string("<false>");
    };
    EXPECT_EQ(ask({"Msg_Response_Code " + m}), "-1");
    EXPECT_EQ(ask({"Is_Msg_Request " + m}), "true");
    EXPECT_EQ(ask({"Is_Msg_Response " + m}), "false");
    EXPECT_EQ(ask({"Msg_Request_Method " + m}), "INVITE");
    EXPECT_EQ(ask({"Msg_Url " + m}), "sip:bob@192.0.2.20:5070");
    EXPECT_EQ(ask({"Msg_Protocol " + m}), "SIP/2.0");
    EXPECT_EQ(ask({"Msg_Response_Info " + m}), "<false>");
    EXPECT_EQ(ask({"Msg_Body_Count " + m}), "1");
    EXPECT_EQ(ask({"Get_Body_Type " + m + " 0"}), "application/sdp");
    EXPECT_EQ(ask({"Get_Body_Type " + m + " 1"}), "<false>");
    EXPECT_EQ(ask({"Get_Body_Type " + m + " -1"}), "<false>");
    const int headers = std::atoi(ask({"Msg_Header_Count " + m}).c_str());
    ASSERT_GT(headers, 3);
    EXPECT_EQ(ask({"Get_Header_Info " + m + " " + std::to_string(headers)}), "<false>");
    EXPECT_EQ(ask({"Get_Header_Info " + m + " 0"}), "Via");

    // Edits: a value with a line end or over a line's capacity is refused, never cut.
    EXPECT_EQ(ask({"Set_Header_Value", m, "0", "SIP/2.0/UDP 192.0.2.10:5060\r\nX-Injected: 1"}), "<false>");
    EXPECT_EQ(ask({"Set_Header_Value", m, "0", std::string(XP_TEXT_MAX, 'v')}), "<false>");
    EXPECT_EQ(ask({"Insert_Header", m, "0", "X-Bench: one"}), "X-Bench: one");
    EXPECT_EQ(ask({"Get_Header_Value " + m + " 1"}), "one");
    EXPECT_EQ(ask({"Set_Header_Value", m, "1", "two"}), "two");
    EXPECT_EQ(ask({"Set_Body_Value", m, "0", "v=0\r\n"}), "v=0\r\n");
    std::string before = s.layer.getEndpoint()->GetHeldText(localSipEndPoint::ReadHandle(m));
    EXPECT_NE(before.find("\r\nX-Bench: two\r\n"), std::string::npos) << before;
    EXPECT_EQ(ask({"Remove_Header " + m + " 1"}), "ok");
    before = s.layer.getEndpoint()->GetHeldText(localSipEndPoint::ReadHandle(m));
    EXPECT_EQ(before.find("X-Bench"), std::string::npos);

    // Sent as held: exactly the text that Get_Msg shows.
    const std::string hex = ask({"Get_Msg " + m});
    std::string sent;
    EXPECT_TRUE(waitUntil([&] { return (sent = ask({"Send_Message " + m})) != "<false>"; })) << "never sent";
    EXPECT_EQ(sent, result.substr(9, 8) + " " + m);
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    EXPECT_EQ(invite.text, fromHex(hex));
    EXPECT_EQ(ask({"Get_Msg " + m}), "<false>");   // no longer held
}

namespace {

// A call from the peer to the layer with a PCMU offer; the handle of its call_ringing event.
std::string ringingCall(layerStack& s, const std::string& callId)
{
    std::string invite = request("INVITE", callId, peerSdp, "application/sdp");
    s.receive(invite);
    std::string h;
    waitUntil([&] {
        for (const std::string& e : s.events())
            if (const size_t at = e.find("call_ringing "); at != std::string::npos)
                h = e.substr(at + 13, 8);
        return !h.empty();
    });
    return h;
}

// The first packet sent since the last clear whose text contains the given part.
std::string sentWith(layerStack& s, const std::string& part)
{
    std::string found;
    waitUntil([&] {
        for (const sentPacket& p : s.transport.packets())
            if (p.text.find(part) != std::string::npos) {
                found = p.text;
                return true;
            }
        return false;
    });
    return found;
}

// The version of the o= line of a message's SDP body.
std::string sdpVersion(const std::string& text)
{
    const size_t o = text.find("\r\no=");
    if (o == std::string::npos)
        return std::string();
    std::istringstream line(text.substr(o + 4, text.find("\r\n", o + 4) - o - 4));
    std::string user, session, version;
    line >> user >> session >> version;
    return version;
}

} // namespace

// Without auto-answer a call rings until the command answers or declines it; the decline is the
// final answer the layer gives calls it turns away.
TEST(SipLayerCallsTest, ARingingCallIsAnsweredOrRejectedByCommand)
{
    const struct {
        const char* command;
        const char* result;
        const char* answer;
    } cases[] = {
        {"Answer_Call", "answering ", "SIP/2.0 200 OK\r\n"},
        {"Reject_Call", "rejecting ", "SIP/2.0 404 Decline\r\n"},
    };
    for (const auto& c : cases) {
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        ASSERT_TRUE(s.layer.set("Auto_Answer", "0"));
        const std::string h = ringingCall(s, std::string("ring-") + c.command);
        ASSERT_FALSE(h.empty()) << c.command;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 180 "); }));
        EXPECT_FALSE(s.sentStarting("SIP/2.0 200 ")) << "the call rings until the command";
        std::string result;
        EXPECT_FALSE(s.layer.query({c.command, "7FFFFFF0"}, result)) << c.command;
        ASSERT_TRUE(s.layer.query({c.command, h}, result)) << c.command;
        EXPECT_EQ(result, c.result + h);
        const std::string sent = sentWith(s, c.answer);
        ASSERT_FALSE(sent.empty()) << c.command;
        EXPECT_EQ(sent.find("application/sdp") != std::string::npos, std::string(c.command) == "Answer_Call")
            << sent;
    }
}

// The receive path holds the transaction table while it waits for the processing lock; an answer
// given meanwhile waits for the table instead of turning the call away.
TEST(SipLayerCallsTest, AnAnswerGivenWhileTheReceivePathHoldsTheTableStillAnswers)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    ASSERT_TRUE(s.layer.set("Auto_Answer", "0"));
    const std::string h = ringingCall(s, "ring-busy-table");
    ASSERT_FALSE(h.empty());
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 180 "); }));
    std::shared_ptr<localSipEndPoint> ep = s.layer.getEndpoint();
    ASSERT_TRUE(ep);
    std::atomic<bool> holding{false};
    std::thread receivePath([&] {
        LockHold table(ep->GetTableLock());
        holding = true;
        // Longer than the endpoint's own threads wait for the table.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ep->LockProcessing(-1);
        ep->UnlockProcessing();
    });
    ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
    std::string result;
    const bool answered = s.layer.query({"Answer_Call", h}, result);
    receivePath.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(result, "answering " + h);
    EXPECT_FALSE(sentWith(s, "SIP/2.0 200 OK\r\n").empty());
}

// On an established call each command sends its request with what the command names.
TEST(SipLayerCallsTest, CommandsOnAnEstablishedCallSendTheirRequests)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    const std::string h = result.substr(7, 8);
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    s.receive(answer(invite.text, "200 OK", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("call_established " + h) > 0; }));
    const std::string firstVersion = sdpVersion(invite.text);
    ASSERT_FALSE(firstVersion.empty()) << invite.text;

    const struct {
        std::vector<std::string> words;
        std::string result, startLine;
        std::vector<std::string> parts;   // each in the request sent
    } cases[] = {
        {{"Refer", h, "sip:carol@192.0.2.1"}, "refer " + h + " ()", "REFER ", {"Refer-To: "}},
        {{"Info", h, "hello", "text/plain"},
         "sending info " + h,
         "INFO ",
         {"Content-Type: text/plain\r\n", "\r\n\r\nhello"}},
        {{"Message", h, "hi there", "text/plain"}, "sending message " + h, "INFO ", {"\r\n\r\nhi there"}},
        {{"Reconfig " + h}, "reconfig " + h + " 0", "INVITE ", {"m=audio 40000 RTP/AVP 0"}},
    };
    for (const auto& c : cases) {
        s.transport.clear();
        ASSERT_TRUE(s.layer.query(c.words, result)) << c.words[0];
        EXPECT_EQ(result, c.result);
        sentPacket sent;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting(c.startLine, &sent); })) << c.words[0];
        for (const std::string& part : c.parts)
            EXPECT_NE(sent.text.find(part), std::string::npos) << c.words[0] << "\n" << sent.text;
        if (c.words[0] == "Refer") {
            EXPECT_NE(headerOf(sent.text, "Refer-To").find("carol"), std::string::npos) << sent.text;
        }
        if (c.words[0].rfind("Reconfig", 0) == 0) {
            EXPECT_EQ(sdpVersion(sent.text), std::to_string(std::stoll(firstVersion) + 1)) << sent.text;
        }
        // Answered, so that the next request of the dialog can go.
        s.receive(answer(sent.text, c.startLine == "REFER " ? "202 Accepted" : "200 OK",
                         c.startLine == "INVITE " ? peerSdp : ""));
        if (c.startLine == "INVITE ") {
            ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
        }
    }
}

// New dialogs for a subscription and a publication carry their event, accept and body texts.
TEST(SipLayerCallsTest, SubscribeAndPublishOpenDialogsOfTheirOwn)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    std::string result;
    // Three words are not a subscription for the layer.
    EXPECT_FALSE(s.layer.query({"Subscribe", "sip:bob@192.0.2.20:5080", "presence"}, result));
    ASSERT_TRUE(
        s.layer.query({"Subscribe", "sip:bob@192.0.2.20:5080", "presence", "application/pidf+xml"}, result));
    ASSERT_EQ(result.substr(0, 12), "subscribing ");
    EXPECT_EQ(result.substr(20), " (sip:bob@192.0.2.20:5080)");
    sentPacket sent;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SUBSCRIBE sip:bob@192.0.2.20:5080", &sent); }));
    EXPECT_EQ(headerOf(sent.text, "Event"), "presence") << sent.text;
    EXPECT_EQ(headerOf(sent.text, "Accept"), "application/pidf+xml") << sent.text;

    ASSERT_TRUE(s.layer.query({"Publish", "sip:bob@192.0.2.20:5080", "text/plain", "open"}, result));
    ASSERT_EQ(result.substr(0, 8), "publish ");
    EXPECT_EQ(result.substr(16), " (sip:bob@192.0.2.20:5080)");
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("PUBLISH sip:bob@192.0.2.20:5080", &sent); }));
    EXPECT_EQ(headerOf(sent.text, "Content-Type"), "text/plain") << sent.text;
    EXPECT_EQ(sent.text.substr(sent.text.size() - 4), "open") << sent.text;
}

// A placed call that rings is cancelled by command.
TEST(SipLayerCallsTest, ARingingPlacedCallIsCancelled)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    const std::string h = result.substr(7, 8);
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    s.receive(answer(invite.text, "180 Ringing"));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("ringtone " + h) > 0; }));
    ASSERT_TRUE(s.layer.query({"Cancel", h}, result));
    EXPECT_EQ(result, "terminating " + h);
    sentPacket cancel;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("CANCEL ", &cancel); }));
    EXPECT_EQ(headerOf(cancel.text, "Call-ID"), headerOf(invite.text, "Call-ID"));
    EXPECT_EQ(headerOf(cancel.text, "CSeq"), headerOf(invite.text, "CSeq").substr(0, 2) + "CANCEL");
}

// A request a command makes enters the endpoint's table without waiting for a pass of its queue:
// with the queue ticking once a second, calls placed one after the other each leave at the next
// sending tick, so they all leave within fewer queue ticks than there are calls.
TEST(SipLayerCallsTest, ACommandsRequestLeavesWithoutWaitingForTheQueuesTick)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    s.layer.getEndpoint()->GetQueue()->SetTimerRate(1);
    // The rate holds from the queue's next tick on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    constexpr int calls = 6;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        std::string result;
        const std::string user = "user" + std::to_string(i);
        ASSERT_TRUE(s.layer.query({"Invite sip:" + user + "@192.0.2.20:5070"}, result));
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE sip:" + user + "@"); }, 10000)) << user;
    }
    // Each call waiting for a queue tick of its own would take at least this long.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(calls - 1));
}

// Register names the registration dialog; its 200 raises "registered", and the withdrawal by
// any dialog's handle sends Expires 0 and raises "unregistered" on its 200.
TEST(SipLayerCallsTest, RegisterAndCancelRegistrationRaiseTheirEvents)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Register", "sip:alice@192.0.2.20:5070"}, result));
    ASSERT_EQ(result.substr(0, 12), "registering ");
    const std::string r = result.substr(12, 8);
    EXPECT_EQ(result, "registering " + r + " (sip:alice@192.0.2.20:5070)");
    sentPacket reg;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("REGISTER ", &reg); }));
    std::string ok = answer(reg.text, "200 OK");
    ok.insert(ok.find("Content-Length"), "Expires: 600\r\n");
    s.receive(ok);
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("registered " + r + " ()") == 1; }));

    s.transport.clear();
    std::thread withdraw([&] {
        std::string out;
        EXPECT_TRUE(s.layer.query({"Cancel_Registration", r}, out));
        EXPECT_EQ(out, "unregistering " + r);
    });
    sentPacket unreg;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("REGISTER ", &unreg); }));
    EXPECT_EQ(headerOf(unreg.text, "Expires"), "0") << unreg.text;
    s.receive(answer(unreg.text, "200 OK"));
    withdraw.join();
    EXPECT_TRUE(waitUntil([&] { return s.countEvents("unregistered " + r + " ()") == 1; }));
    EXPECT_FALSE(s.layer.query({"Cancel_Registration", "7FFFFFF0"}, result));
}

// A Contact without a user part and with parameters inside its brackets (as sipp writes it) is
// the remote target of the BYE: its request line keeps host and port.
TEST(SipLayerCallsTest, AByeGoesToAContactWithoutUserPart)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    const std::string h = result.substr(7, 8);
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    std::string ok = answer(invite.text, "200 OK", peerSdp);
    ok.replace(ok.find("Contact: <sip:bob@192.0.2.20:5070>") + 9, 25, "<sip:192.0.2.20:5072;transport=UDP>");
    s.receive(ok);
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("call_established " + h) > 0; }));
    ASSERT_TRUE(s.layer.query({"Bye", h}, result));
    sentPacket bye;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("BYE ", &bye); }));
    EXPECT_EQ(bye.text.substr(0, bye.text.find("\r\n")), "BYE sip:192.0.2.20:5072;transport=UDP SIP/2.0");
}

// A call the layer answered by itself and then ends by command: the BYE's request line names
// the caller's Contact.
TEST(SipLayerCallsTest, AnAnsweredCallsByeGoesToTheCallersContact)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    const std::string h = ringingCall(s, "answered-bye");
    ASSERT_FALSE(h.empty());
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 "); }));
    s.receive(request("ACK", "answered-bye", "", "text/plain", "x"));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("call_established " + h) > 0; }));
    std::string result;
    ASSERT_TRUE(s.layer.query({"Bye", h}, result));
    sentPacket bye;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("BYE ", &bye); }));
    EXPECT_EQ(bye.text.substr(0, bye.text.find("\r\n")), "BYE sip:peer@192.0.2.20:5070 SIP/2.0");
}

// A BYE asked for just before the layer goes is on the wire when closing or releasing the
// endpoint returns: the endpoint's last pass sends what was queued instead of dropping it.
TEST(SipLayerCallsTest, AByeQueuedJustBeforeTheEndpointGoesIsSentOnTheWayOut)
{
    const struct {
        const char* how;
        void (*end)(sip&);
    } cases[] = {
        {"close", [](sip& layer) { layer.close(); }},
        {"release", [](sip& layer) { layer.releaseEndpoint(); }},
    };
    for (const auto& c : cases) {
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        std::string result;
        ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
        const std::string h = result.substr(7, 8);
        sentPacket invite;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); })) << c.how;
        s.receive(answer(invite.text, "200 OK", peerSdp));
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); })) << c.how;
        s.transport.clear();
        ASSERT_TRUE(s.layer.query({"Bye", h}, result)) << c.how;
        c.end(s.layer);
        sentPacket bye;
        ASSERT_TRUE(s.sentStarting("BYE ", &bye)) << c.how;
        EXPECT_EQ(headerOf(bye.text, "Call-ID"), headerOf(invite.text, "Call-ID")) << c.how;
        EXPECT_EQ(s.transport.packets().size(), 1u) << c.how;
    }
}

// A call the registrar relays with its media anchored on the layer's media: both legs lie on the
// one port of the rtp layer, so the link names the two legs by their dialogs, once both have
// their media.
// Pairs of relayed calls whose legs never both answer do not pile up: the oldest go first.
TEST(SipLayerCallsTest, AnchoredPairsThatAreNeverLinkedAreBounded)
{
    layerStack s;
    struct freeList {
        void operator()(MediaDescription* m) const { MediaDescription::DeleteWholeList(m); }
    };
    using ownedList = std::unique_ptr<MediaDescription, freeList>;
    auto list = [](int port) {
        const std::string text = "v=0\r\no=peer 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n"
                                 "m=audio " + std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        return ownedList(parseSdp(text.c_str()));
    };
    std::vector<std::pair<ownedList, ownedList>> pairs;
    for (int i = 0; i < 300; ++i) {
        pairs.emplace_back(list(10000 + 4 * i), list(10002 + 4 * i));
        ASSERT_TRUE(s.layer.addAnchoredMedia(pairs.back().first.get(), pairs.back().second.get())) << i;
    }
    EXPECT_FALSE(s.layer.addAnchoredMedia(pairs.back().first.get(), pairs.back().second.get()));
    EXPECT_FALSE(s.layer.removeAnchoredMedia(pairs.front().first.get(), pairs.front().second.get()));
    EXPECT_TRUE(s.layer.removeAnchoredMedia(pairs[44].second.get(), pairs[44].first.get()));
    EXPECT_FALSE(s.layer.removeAnchoredMedia(pairs[43].first.get(), pairs[43].second.get()));
    EXPECT_TRUE(s.layer.removeAnchoredMedia(pairs.back().first.get(), pairs.back().second.get()));
}

TEST(SipLayerCallsTest, ARelayedCallsLegsAreLinkedByTheirDialogs)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    ASSERT_TRUE(s.layer.set("Allow_Registrations", "1"));
    auto ep = s.layer.getEndpoint();
    ASSERT_TRUE(ep->GetMediaAnchor());
    s.receive("REGISTER sip:192.0.2.10:5060 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.20:5080;branch=z9hG4bK-reg1\r\n"
              "From: <sip:bob@192.0.2.10:5060>;tag=reg1\r\n"
              "To: <sip:bob@192.0.2.10:5060>\r\n"
              "Call-ID: reg1\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Contact: <sip:bob@192.0.2.20:5080>\r\n"
              "Expires: 600\r\n"
              "Content-Length: 0\r\n\r\n",
              "5080");
    ASSERT_TRUE(waitUntil([&] { return ep->CountBindings() == 1; }));
    std::string invite = request("INVITE", "relay1", peerSdp, "application/sdp");
    invite.replace(invite.find("sip:ua@"), 7, "sip:bob@");
    invite.replace(invite.find("<sip:ua@"), 8, "<sip:bob@");
    s.receive(invite);
    sentPacket relayed;
    ASSERT_TRUE(waitUntil([&] {
        for (const sentPacket& p : s.transport.packets())
            if (p.port == "5080" && p.text.compare(0, 7, "INVITE ") == 0) {
                relayed = p;
                return true;
            }
        return false;
    }));
    std::string calleeSdp = peerSdp;
    calleeSdp.replace(calleeSdp.find("6000"), 4, "6010");
    s.receive(answer(relayed.text, "200 OK", calleeSdp), "5080");
    auto recorded = [&](const std::string& start) {
        std::vector<std::string> out;
        for (const std::string& c : media.calls())
            if (c.compare(0, start.size(), start) == 0)
                out.push_back(c);
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return !recorded("link ").empty(); })) << s.transport.packets().size();
    // Each leg started its media under its own dialog; the link names both.
    std::set<std::string> legs;
    for (const std::string& c : recorded("newMedia "))
        legs.insert(c.substr(c.rfind(' ') + 1));
    ASSERT_EQ(legs.size(), 2u);
    const std::vector<std::string> links = recorded("link ");
    ASSERT_EQ(links.size(), 1u);
    const std::string link = links[0];
    const std::string first = link.substr(5, link.find(' ', 5) - 5), second = link.substr(link.find(' ', 5) + 1);
    EXPECT_EQ(first.substr(0, 6), "40000/");
    EXPECT_EQ(second.substr(0, 6), "40000/");
    EXPECT_EQ((std::set<std::string>{first.substr(6), second.substr(6)}), legs) << link;
}

// A BYE whose 200 was lost comes again after its call has gone from the table: the copy of the
// 200 kept for it answers it (RFC 3261 §17.2), however many other final answers were kept since
// (600 OPTIONS between them; a store bounded by count let the first ones fall out and the repeat
// was refused 481).
TEST(SipLayerCallsTest, ARepeatedByeIsAnsweredFromItsKeptAnswerAfterManyOtherCallsEnded)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    auto ep = s.layer.getEndpoint();
    s.receive(request("INVITE", "kept-bye", peerSdp, "application/sdp"));
    sentPacket ok;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 ", &ok); }));
    const size_t tagAt = ok.text.find(";tag=", ok.text.find("\nTo:"));
    ASSERT_NE(tagAt, std::string::npos) << ok.text;
    const std::string tag = ok.text.substr(tagAt + 5, ok.text.find_first_of(";>\r\n", tagAt + 5) - tagAt - 5);
    s.receive(request("ACK", "kept-bye", "", "text/plain", tag));
    std::string bye = request("BYE", "kept-bye", "", "text/plain", tag);
    bye.replace(bye.find("CSeq: 1 BYE"), 11, "CSeq: 2 BYE");
    bye.replace(bye.find("branch=z9hG4bK-kept-bye"), 23, "branch=z9hG4bK-kept-bye2");
    auto byeAnswers = [&](const std::string& start) {
        size_t n = 0;
        for (const sentPacket& p : s.transport.packets())
            n += p.text.compare(0, start.size(), start) == 0 && p.text.find("CSeq: 2 BYE") != std::string::npos;
        return n;
    };
    s.receive(bye);
    ASSERT_TRUE(waitUntil([&] { return byeAnswers("SIP/2.0 200 ") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return ep->CountConnections() == 0; }));
    constexpr int others = 600;
    for (int i = 0; i < others; ++i)
        s.receive(request("OPTIONS", "kept-options-" + std::to_string(i)));
    ASSERT_TRUE(waitUntil(
        [&] {
            size_t answered = 0;
            for (const sentPacket& p : s.transport.packets())
                answered += p.text.compare(0, 12, "SIP/2.0 200 ") == 0 && p.text.find("OPTIONS") != std::string::npos;
            return answered >= size_t(others) && ep->CountConnections() == 0;
        },
        20000))
        << ep->CountConnections() << " dialogs left";
    s.receive(bye);
    ASSERT_TRUE(waitUntil([&] { return byeAnswers("SIP/2.0 200 ") + byeAnswers("SIP/2.0 481 ") > 1; }));
    EXPECT_EQ(byeAnswers("SIP/2.0 200 "), 2u);
    EXPECT_EQ(byeAnswers("SIP/2.0 481 "), 0u);
}

// The answers to a received request leave as the queue takes it, not with the burst of the
// endpoint's next tick: with the endpoint's ticks switched off, an auto-answered INVITE still gets its
// 100, 180 and 200, in that order, and its BYE its 200.
TEST(SipLayerCallsTest, AnswersToARequestLeaveWithoutWaitingForTheEndpointsTick)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    s.layer.getEndpoint()->SetTickEnabled(false);
    s.receive(request("INVITE", "no-tick", peerSdp, "application/sdp"));
    sentPacket ok;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 ", &ok); }, 10000));
    std::vector<std::string> starts;
    for (const sentPacket& p : s.transport.packets())
        starts.push_back(p.text.substr(0, 12));
    EXPECT_EQ(starts, (std::vector<std::string>{"SIP/2.0 100 ", "SIP/2.0 180 ", "SIP/2.0 200 "}));
    const size_t tagAt = ok.text.find(";tag=", ok.text.find("\nTo:"));
    ASSERT_NE(tagAt, std::string::npos) << ok.text;
    const std::string tag = ok.text.substr(tagAt + 5, ok.text.find_first_of(";>\r\n", tagAt + 5) - tagAt - 5);
    s.receive(request("ACK", "no-tick", "", "text/plain", tag));
    std::string bye = request("BYE", "no-tick", "", "text/plain", tag);
    bye.replace(bye.find("CSeq: 1 BYE"), 11, "CSeq: 2 BYE");
    s.receive(bye);
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const sentPacket& p : s.transport.packets())
                if (p.text.compare(0, 12, "SIP/2.0 200 ") == 0 && p.text.find("CSeq: 2 BYE") != std::string::npos)
                    return true;
            return false;
        },
        10000));
}

namespace {

// A call established with a route set: placed by the layer (the 200 carries the Record-Route
// lines) or answered by it (the INVITE carries them), the peer's Contact as given. The handle.
std::string routedCall(layerStack& s, bool placed, const std::vector<std::string>& recordRoutes,
                       const std::string& contact)
{
    std::string lines;
    for (const std::string& r : recordRoutes)
        lines += "Record-Route: " + r + "\r\n";
    std::string result, h;
    if (placed) {
        EXPECT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
        h = result.substr(7, 8);
        sentPacket invite;
        EXPECT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
        std::string ok = answer(invite.text, "200 OK", peerSdp);
        const size_t at = ok.find("Contact: ");
        ok.replace(at, ok.find("\r\n", at) - at, "Contact: " + contact);
        ok.insert(at, lines);
        s.receive(ok);
    } else {
        std::string invite = request("INVITE", "routed-call", peerSdp, "application/sdp");
        const size_t at = invite.find("Contact: ");
        invite.replace(at, invite.find("\r\n", at) - at, "Contact: " + contact);
        invite.insert(at, lines);
        s.receive(invite);
        EXPECT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 "); }));
        s.receive(request("ACK", "routed-call", "", "text/plain", "x"));
    }
    EXPECT_TRUE(waitUntil([&] {
        for (const std::string& e : s.events())
            if (const size_t at = e.find("call_established "); at != std::string::npos)
                h = e.substr(at + 17, 8);
        return !h.empty();
    }));
    return h;
}

} // namespace

// Inside a call with a loose route set every request the layer sends (the ACK, the re-INVITE of
// a hold and its ACK, the BYE) goes to the first route's address with the route set in its
// Route header, and names the remote target whole, its parameters included: as the caller and
// as the callee.
TEST(SipLayerCallsTest, RequestsInsideARoutedCallGoToTheFirstRouteAndNameTheWholeRemoteTarget)
{
    const struct {
        const char* name;
        bool placed;
        std::vector<std::string> recordRoutes;
        std::string firstHop, route, contact, target;
    } rows[] = {
        {"placed", true, {"<sip:192.0.2.30:5090;lr>"}, "192.0.2.30:5090", "<sip:192.0.2.30:5090;lr>",
         "<sip:bob@192.0.2.20:5070;line=y7>", "sip:bob@192.0.2.20:5070;line=y7"},
        // The proxy nearest the callee records first: it is the first route of the callee's requests.
        {"answered", false, {"<sip:192.0.2.31:5092;lr>", "<sip:192.0.2.30:5090;lr>"}, "192.0.2.31:5092",
         "<sip:192.0.2.31:5092;lr>, <sip:192.0.2.30:5090;lr>",
         "<sip:peer@192.0.2.20:5070;line=x42;transport=udp>", "sip:peer@192.0.2.20:5070;line=x42;transport=udp"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        const std::string h = routedCall(s, r.placed, r.recordRoutes, r.contact);
        ASSERT_FALSE(h.empty());
        auto routed = [&](const std::string& start, const std::string& what, bool namesTarget) {
            sentPacket p;
            EXPECT_TRUE(waitUntil([&] { return s.sentStarting(start, &p); })) << what;
            EXPECT_EQ(p.destination + ":" + p.port, r.firstHop) << what;
            EXPECT_EQ(headerOf(p.text, "Route"), r.route) << what << "\n" << p.text;
            if (namesTarget) {
                EXPECT_EQ(p.text.substr(0, p.text.find("\r\n")), start + r.target + " SIP/2.0") << what;
            }
            return p;
        };
        if (r.placed)
            routed("ACK ", "ACK of the call", false);
        s.transport.clear();
        std::string result;
        ASSERT_TRUE(s.layer.query({"OnHold " + h}, result));
        const sentPacket hold = routed("INVITE ", "hold", true);
        std::string ok = answer(hold.text, "200 OK", peerSdp);
        ok.replace(ok.find("Contact: <sip:bob@192.0.2.20:5070>") + 9, 25, r.contact);
        s.transport.clear();
        s.receive(ok);
        routed("ACK ", "ACK of the hold", false);
        s.transport.clear();
        ASSERT_TRUE(s.layer.query({"Bye", h}, result));
        routed("BYE ", "BYE", true);
    }
}

// Crossing re-INVITEs: while the layer's own waits for its answer, the peer's gets 491 and
// the call stays; after the peer's 491 the layer acknowledges it and sends its re-INVITE again
// once RFC 3261 §14.1's wait (2.1 s at least for the side that made the Call-ID) is over.
TEST(SipLayerCallsTest, CrossingReInvitesAreRefusedWith491AndOursGoesAgainAfterTheWait)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    const std::string h = routedCall(s, true, {}, "<sip:bob@192.0.2.20:5070>");
    ASSERT_FALSE(h.empty());
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
    s.transport.clear();
    std::string result;
    ASSERT_TRUE(s.layer.query({"OnHold " + h}, result));
    EXPECT_EQ(result, "onhold " + h);
    sentPacket ours;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &ours); }));
    const std::string body = peerSdp;
    const std::string theirs = "INVITE sip:ua@192.0.2.10:5060 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bK-glare\r\n"
                               "From: " + headerOf(ours.text, "To") + "\r\n"
                               "To: " + headerOf(ours.text, "From") + "\r\n"
                               "Call-ID: " + headerOf(ours.text, "Call-ID") + "\r\n"
                               "CSeq: 7 INVITE\r\n"
                               "Contact: <sip:bob@192.0.2.20:5070>\r\n"
                               "Max-Forwards: 70\r\n"
                               "Content-Type: application/sdp\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    s.receive(theirs);
    sentPacket pending;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 491 Request Pending", &pending); }));
    EXPECT_EQ(headerOf(pending.text, "CSeq"), "7 INVITE");
    EXPECT_FALSE(s.sentStarting("SIP/2.0 200 "));
    std::string ack = theirs.substr(0, theirs.find("Content-Type"));
    ack.replace(0, 6, "ACK");
    ack.replace(ack.find("CSeq: 7 INVITE"), 14, "CSeq: 7 ACK");
    s.receive(ack + "Content-Length: 0\r\n\r\n");

    s.transport.clear();
    s.receive(answer(ours.text, "491 Request Pending"));
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
    const auto refused = std::chrono::steady_clock::now();
    sentPacket again;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &again); }, 15000)) << "no second re-INVITE";
    EXPECT_GE(std::chrono::steady_clock::now() - refused, std::chrono::milliseconds(2100));
    EXPECT_NE(again.text.find("a=sendonly"), std::string::npos) << again.text;
    EXPECT_GT(std::stoi(headerOf(again.text, "CSeq")), std::stoi(headerOf(ours.text, "CSeq")));
    s.receive(answer(again.text, "200 OK", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
    EXPECT_EQ(s.countEvents("call_terminated"), 0u);
}

namespace {

// The m= lines of a message's SDP body, one a line.
std::string mediaLines(const std::string& text)
{
    std::string lines;
    for (size_t at = text.find("\r\nm="); at != std::string::npos; at = text.find("\r\nm=", at + 2))
        lines += text.substr(at + 2, text.find("\r\n", at + 2) - at - 2) + "\n";
    return lines;
}

} // namespace

// An audio-only layer answers an offer of audio and video with one m= line per offered line, in
// the offer's order, the video refused with port 0, whichever comes first; of two audio lines the
// first it can take is answered and the other refused, and the call's media go to the line
// answered.
TEST(SipLayerCallsTest, TheAnswerHasOneMediaLinePerOfferedLineInTheOffersOrder)
{
    const std::string head = "v=0\r\no=peer 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n";
    const std::string audio = "m=audio 6000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const std::string video = "m=video 6002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    const std::string secondAudio = "m=audio 6004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const std::string alawAudio = "m=audio 6006 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
    const struct {
        const char* name;
        std::string offer, lines, remote;
    } rows[] = {
        {"audio-first", head + audio + video, "m=audio 40000 RTP/AVP 0\nm=video 0 RTP/AVP 96\n", "6000"},
        {"video-first", head + video + audio, "m=video 0 RTP/AVP 96\nm=audio 40000 RTP/AVP 0\n", "6000"},
        {"audio-only", head + audio, "m=audio 40000 RTP/AVP 0\n", "6000"},
        {"two-audio", head + audio + secondAudio, "m=audio 40000 RTP/AVP 0\nm=audio 0 RTP/AVP 0\n", "6000"},
        {"two-audio-first-unusable", head + alawAudio + audio, "m=audio 0 RTP/AVP 8\nm=audio 40000 RTP/AVP 0\n",
         "6000"},
        // A disabled stream stays disabled; the live one after it is the one answered.
        {"two-audio-first-disabled", head + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n" + secondAudio,
         "m=audio 0 RTP/AVP 0\nm=audio 40000 RTP/AVP 0\n", "6004"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        s.receive(request("INVITE", std::string("lines-") + r.name, r.offer, "application/sdp"));
        sentPacket ok;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 ", &ok); }));
        EXPECT_EQ(mediaLines(ok.text), r.lines) << ok.text;
        std::string started;
        for (const std::string& c : media.calls())
            if (c.rfind("newMedia ", 0) == 0)
                started += c + "\n";
        EXPECT_NE(started.find("/192.0.2.20:" + r.remote + " "), std::string::npos) << started;
        EXPECT_EQ(started.find("/192.0.2.20:0 "), std::string::npos) << started;
        for (const std::string& e : s.events())
            EXPECT_EQ(e.find(":0)"), std::string::npos) << e;
    }
}

namespace {

size_t countCalls(standInRtp& media, const std::string& start)
{
    size_t n = 0;
    for (const std::string& c : media.calls())
        n += c.compare(0, start.size(), start) == 0;
    return n;
}

// The To tag of the layer's 200 to an INVITE.
std::string answeredTag(const sentPacket& ok)
{
    const size_t at = ok.text.find(";tag=", ok.text.find("\nTo:"));
    return at == std::string::npos ? std::string()
                                   : ok.text.substr(at + 5, ok.text.find_first_of(";>\r\n", at + 5) - at - 5);
}

} // namespace

// A re-INVITE that makes the stream inactive is answered inactive and the call's media stop
// (RFC 3264 §6.1): nothing starts them again until a later offer does.
TEST(SipLayerCallsTest, AnInactiveReOfferIsAnsweredInactiveAndStopsTheMedia)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    s.receive(request("INVITE", "inactive", peerSdp, "application/sdp"));
    sentPacket ok;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 ", &ok); }));
    const std::string tag = answeredTag(ok);
    s.receive(request("ACK", "inactive", "", "text/plain", tag));
    ASSERT_TRUE(waitUntil([&] { return countCalls(media, "newMedia ") == 1; }));
    std::string inactive = std::string(peerSdp) + "a=inactive\r\n";
    inactive.replace(inactive.find("o=peer 1 1"), 10, "o=peer 1 2");
    std::string reinvite = request("INVITE", "inactive", inactive, "application/sdp", tag);
    reinvite.replace(reinvite.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
    reinvite.replace(reinvite.find("branch=z9hG4bK-inactive"), 23, "branch=z9hG4bK-inactive2");
    s.transport.clear();
    const size_t endsBefore = countCalls(media, "endMedia ");
    s.receive(reinvite);
    sentPacket answered;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 ", &answered); }));
    EXPECT_NE(answered.text.find("\r\na=inactive\r\n"), std::string::npos) << answered.text;
    EXPECT_EQ(answered.text.find("a=sendrecv"), std::string::npos) << answered.text;
    EXPECT_TRUE(waitUntil([&] { return countCalls(media, "endMedia ") > endsBefore; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countCalls(media, "newMedia "), 1u);
}

// A delayed offer: an INVITE without SDP gets the layer's offer in its 200 and the answer comes
// in the ACK; the call's media start from that answer and the events are raised then.
TEST(SipLayerCallsTest, ADelayedOffersAnswerInTheAckStartsTheMedia)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    s.receive(request("INVITE", "delayed"));
    sentPacket ok;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200 ", &ok); }));
    EXPECT_NE(ok.text.find("m=audio 40000 RTP/AVP 0"), std::string::npos) << ok.text;
    s.receive(request("ACK", "delayed", peerSdp, "application/sdp", answeredTag(ok)));
    std::string h;
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& e : s.events())
            if (const size_t at = e.find("call_established "); at != std::string::npos)
                h = e.substr(at + 17, 8);
        return !h.empty();
    }));
    EXPECT_TRUE(waitUntil([&] { return s.countEvents("new_media " + h + " (192.0.2.10:40000/192.0.2.20:6000)") == 1; }));
    EXPECT_TRUE(waitUntil([&] { return countCalls(media, "newMedia 192.0.2.10:40000/192.0.2.20:6000 in") == 1; }));
}

// A forked INVITE answered by two branches: the call stays with the first 200; the second
// branch's 200 is acknowledged (again when it is repeated) and its dialog ended with one BYE,
// whose answer leaves the call as it is (RFC 3261 §13.2.2.4).
TEST(SipLayerCallsTest, TheSecondBranchOfAForkedCallIsAcknowledgedAndEnded)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    const std::string h = result.substr(7, 8);
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    s.receive(answer(invite.text, "200 OK", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("call_established " + h) > 0; }));
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
    std::string second = answer(invite.text, "200 OK", peerSdp);
    second.replace(second.find(";tag=callee1"), 12, ";tag=callee2");
    second.replace(second.find("Contact: <sip:bob@192.0.2.20:5070>"), 34, "Contact: <sip:bob2@192.0.2.20:5072>");
    s.transport.clear();
    s.receive(second, "5072");
    sentPacket ack, bye;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK ", &ack); }));
    EXPECT_NE(headerOf(ack.text, "To").find("tag=callee2"), std::string::npos) << ack.text;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("BYE ", &bye); }));
    EXPECT_EQ(bye.text.substr(0, bye.text.find("\r\n")), "BYE sip:bob2@192.0.2.20:5072 SIP/2.0");
    EXPECT_NE(headerOf(bye.text, "To").find("tag=callee2"), std::string::npos) << bye.text;
    EXPECT_EQ(bye.destination + ":" + bye.port, "192.0.2.20:5072");
    std::string byeOk = answer(bye.text, "200 OK");
    s.receive(byeOk, "5072");
    // The repeated 200 gets its ACK again, not a second BYE.
    s.transport.clear();
    s.receive(second, "5072");
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(s.sentStarting("BYE "));
    EXPECT_EQ(s.countEvents("call_terminated"), 0u);
    // The call still ends with its own BYE to the first branch.
    ASSERT_TRUE(s.layer.query({"Bye", h}, result));
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("BYE ", &bye); }));
    EXPECT_NE(headerOf(bye.text, "To").find("tag=callee1"), std::string::npos) << bye.text;
}

// A request that requires an extension the layer lacks gets 420 naming it in Unsupported, and
// the call it would open is not set up; one requiring only what the layer supports is answered.
TEST(SipLayerCallsTest, ARequestRequiringAnUnknownExtensionGets420)
{
    const struct {
        const char* name;
        std::string require, start, unsupported;
    } rows[] = {
        {"unknown", "Require: foo, timer\r\n", "SIP/2.0 420 Bad Extension", "foo"},
        {"two-unknown", "Require: foo,bar\r\n", "SIP/2.0 420 Bad Extension", "foo, bar"},
        {"supported", "Require: timer\r\n", "SIP/2.0 200 ", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        std::string invite = request("INVITE", std::string("require-") + r.name, peerSdp, "application/sdp");
        invite.insert(invite.find("Max-Forwards"), r.require);
        s.receive(invite);
        sentPacket answered;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting(r.start, &answered); })) << r.start;
        EXPECT_EQ(headerOf(answered.text, "Unsupported"), r.unsupported) << answered.text;
        if (!r.unsupported.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(s.countEvents("call_ringing"), 0u);
            EXPECT_FALSE(s.sentStarting("SIP/2.0 200 "));
        }
    }
}

// A call the layer refuses before it rings (an offer it cannot use, 488) ends without
// "call_terminated": it never rang nor was set up.
TEST(SipLayerCallsTest, OnlyACallThatRangEndsWithCallTerminated)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    const std::string unusable = "v=0\r\no=peer 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n"
                                 "m=audio 6000 RTP/AVP 97\r\na=rtpmap:97 nosuchcodec/8000\r\n";
    s.receive(request("INVITE", "refused-488", unusable, "application/sdp"));
    sentPacket refused;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 488 ", &refused); }));
    s.receive(request("ACK", "refused-488", "", "text/plain", answeredTag(refused)));
    ASSERT_TRUE(waitUntil([&] { return s.layer.getEndpoint()->CountConnections() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.countEvents("call_terminated"), 0u);
    EXPECT_EQ(s.countEvents("call_ringing"), 0u);
}

// A transfer the layer carries out (it calls the target once the transferor has left) reports
// its progress in NOTIFYs: the first keeps the subscription active, the last (the target
// answered) ends it (RFC 3515 §2.4.7).
TEST(SipLayerCallsTest, TheLastNotifyOfATransferEndsItsSubscription)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    const std::string h = routedCall(s, false, {}, "<sip:peer@192.0.2.20:5070>");
    ASSERT_FALSE(h.empty());
    sentPacket ok;
    ASSERT_TRUE(s.sentStarting("SIP/2.0 200 ", &ok));
    std::string refer = request("REFER", "routed-call", "", "text/plain", answeredTag(ok));
    refer.replace(refer.find("CSeq: 1 REFER"), 13, "CSeq: 2 REFER");
    refer.replace(refer.find("branch=z9hG4bK-routed-call"), 26, "branch=z9hG4bK-routed-refer");
    refer.insert(refer.find("Max-Forwards"), "Refer-To: <sip:target@192.0.2.20:5099>\r\n");
    s.transport.clear();
    s.receive(refer);
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 202 "); }));
    sentPacket trying;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("NOTIFY ", &trying); }));
    EXPECT_EQ(headerOf(trying.text, "Subscription-State").substr(0, 6), "active") << trying.text;
    s.receive(answer(trying.text, "200 OK"));
    // The transferor leaves; the layer then calls the target.
    std::string bye = request("BYE", "routed-call", "", "text/plain", answeredTag(ok));
    bye.replace(bye.find("CSeq: 1 BYE"), 11, "CSeq: 3 BYE");
    bye.replace(bye.find("branch=z9hG4bK-routed-call"), 26, "branch=z9hG4bK-routed-bye");
    s.receive(bye);
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE sip:target@", &invite); }));
    s.transport.clear();
    s.receive(answer(invite.text, "200 OK", peerSdp), "5099");
    sentPacket last;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("NOTIFY ", &last); }));
    EXPECT_NE(last.text.find("SIP/2.0 200 OK"), std::string::npos) << last.text;
    EXPECT_EQ(headerOf(last.text, "Subscription-State"), "terminated;reason=noresource") << last.text;
}

// A video-only call ends without touching the audio layer's legs: the audio layer, which the
// call has no media on, is never told to end media (an empty address would end all its legs).
TEST(SipLayerCallsTest, EndingAVideoOnlyCallLeavesTheAudioLayersLegsAlone)
{
    layerStack s;
    standInRtp audio, video("video");
    const std::string h = videoOnlyCall(s, audio, video);
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Bye", h}, result));
    sentPacket bye;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("BYE ", &bye); }));
    s.receive(answer(bye.text, "200 OK"));
    ASSERT_TRUE(waitUntil([&] { return s.countEvents("call_terminated " + h) > 0; }));
    EXPECT_EQ(countCalls(audio, "endMedia "), 0u);
    EXPECT_GT(countCalls(video, "endMedia 192.0.2.10:40002/192.0.2.20:6002"), 0u);
}

namespace {

const std::string offerHead = "v=0\r\no=peer 1 1 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n";

// An established call the peer placed with peerSdp, and re-INVITEs on it.
struct answeredCall {
    explicit answeredCall(standInRtp& media, const std::string& callId, const std::string& offer = peerSdp)
        : callId(callId)
    {
        s.layer.addRtp(&media);
        if (!s.layer.init())
            return;
        s.receive(request("INVITE", callId, offer, "application/sdp"));
        sentPacket ok;
        if (!waitUntil([&] { return s.sentStarting("SIP/2.0 200 ", &ok); }))
            return;
        tag = answeredTag(ok);
        s.receive(request("ACK", callId, "", "text/plain", tag));
        established = waitUntil([&] { return countCalls(media, "newMedia ") == 1; });
    }
    // Sends a re-INVITE with the SDP body (its o= version made new) and gives the final answer.
    std::string reinvite(std::string sdp)
    {
        ++cseq;
        sdp.replace(sdp.find("o=peer 1 1"), 10, "o=peer 1 " + std::to_string(cseq));
        std::string text = request("INVITE", callId, sdp, "application/sdp", tag);
        text.replace(text.find("CSeq: 1 INVITE"), 14, "CSeq: " + std::to_string(cseq) + " INVITE");
        text.replace(text.find("branch=z9hG4bK-" + callId), 15 + callId.size(),
                     "branch=z9hG4bK-" + callId + "-" + std::to_string(cseq));
        s.transport.clear();
        s.receive(text);
        sentPacket final;
        if (!waitUntil([&] { return s.sentStarting("SIP/2.0 2", &final) || s.sentStarting("SIP/2.0 4", &final); }))
            return std::string();
        if (final.text.rfind("SIP/2.0 2", 0) == 0) {
            std::string ack = request("ACK", callId, "", "text/plain", tag);
            ack.replace(ack.find("CSeq: 1 ACK"), 11, "CSeq: " + std::to_string(cseq) + " ACK");
            s.receive(ack);
        }
        return final.text;
    }
    layerStack s;
    std::string callId, tag;
    int cseq = 1;
    bool established = false;
};

std::string newMediaCalls(standInRtp& media)
{
    std::string started;
    for (const std::string& c : media.calls())
        if (c.rfind("newMedia ", 0) == 0)
            started += c + "\n";
    return started;
}

} // namespace

// A stream answered with port 0 is refused (RFC 3264 §6): nothing is sent to it, and with no
// other stream of the type the call has no media of that type.
TEST(SipLayerCallsTest, AStreamAnsweredWithPortZeroGetsNoMedia)
{
    const struct {
        const char* name;
        std::string answer, remote;
    } rows[] = {
        {"only-stream-refused", offerHead + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", ""},
        {"refused-then-live",
         offerHead + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=audio 6004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
         "6004"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        std::string result;
        ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
        const std::string h = result.substr(7, 8);
        sentPacket invite;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
        s.receive(answer(invite.text, "200 OK", r.answer));
        ASSERT_TRUE(waitUntil([&] { return s.countEvents("call_established " + h) > 0; }));
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("ACK "); }));
        if (!r.remote.empty())
            EXPECT_TRUE(waitUntil([&] { return newMediaCalls(media).find("/192.0.2.20:" + r.remote + " ") != std::string::npos; }))
                << newMediaCalls(media);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(newMediaCalls(media).find(":0 "), std::string::npos) << newMediaCalls(media);
        if (r.remote.empty())
            EXPECT_EQ(newMediaCalls(media), "");
        for (const std::string& e : s.events())
            EXPECT_EQ(e.find(":0)"), std::string::npos) << e;
    }
}

// A stream the local side only receives on (the peer's offer or answer is a=sendonly) gets
// nothing sent on it (RFC 3264 §6.1); a later sendrecv offer sends again.
TEST(SipLayerCallsTest, AStreamAgreedReceiveOnlySendsNothingUntilASendrecvOffer)
{
    const std::string sendonly = std::string(peerSdp) + "a=sendonly\r\n";
    {
        SCOPED_TRACE("offered sendonly");
        standInRtp media;
        answeredCall call(media, "recvonly-offer", sendonly);
        ASSERT_TRUE(call.established);
        EXPECT_NE(newMediaCalls(media).find(" recvonly\n"), std::string::npos) << newMediaCalls(media);
        const std::string ok = call.reinvite(std::string(peerSdp) + "a=sendrecv\r\n");
        ASSERT_EQ(ok.rfind("SIP/2.0 200 ", 0), 0u) << ok;
        ASSERT_TRUE(waitUntil([&] { return countCalls(media, "newMedia ") == 2; })) << newMediaCalls(media);
        EXPECT_EQ(media.calls().back().find("recvonly"), std::string::npos);
    }
    {
        SCOPED_TRACE("held by a sendonly re-offer");
        standInRtp media;
        answeredCall call(media, "recvonly-hold");
        ASSERT_TRUE(call.established);
        EXPECT_EQ(newMediaCalls(media).find("recvonly"), std::string::npos) << newMediaCalls(media);
        const std::string ok = call.reinvite(sendonly);
        ASSERT_EQ(ok.rfind("SIP/2.0 200 ", 0), 0u) << ok;
        EXPECT_NE(ok.find("a=recvonly"), std::string::npos) << ok;
        ASSERT_TRUE(waitUntil([&] { return countCalls(media, "newMedia ") == 2; })) << newMediaCalls(media);
        EXPECT_NE(newMediaCalls(media).rfind(" recvonly\n"), std::string::npos) << newMediaCalls(media);
    }
    {
        SCOPED_TRACE("answered sendonly");
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        std::string result;
        ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
        sentPacket invite;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
        s.receive(answer(invite.text, "200 OK", sendonly));
        ASSERT_TRUE(waitUntil([&] { return countCalls(media, "newMedia ") == 1; }));
        EXPECT_NE(newMediaCalls(media).find(" recvonly\n"), std::string::npos) << newMediaCalls(media);
    }
}

// A re-offer is answered with formats it offered only; with none in common its stream is refused,
// and a re-INVITE whose every stream is refused gets 488 and leaves the call as it was.
TEST(SipLayerCallsTest, AReOfferIsAnsweredWithItsOwnFormatsOrRefusedWith488)
{
    standInRtp media("audio", true);
    answeredCall call(media, "reoffer-formats",
                      offerHead + "m=audio 6000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n");
    ASSERT_TRUE(call.established);
    const std::string g722 = call.reinvite(offerHead + "m=audio 6000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n");
    EXPECT_EQ(g722.rfind("SIP/2.0 488 ", 0), 0u) << g722;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countCalls(media, "newMedia "), 1u) << newMediaCalls(media);
    const std::string alaw = call.reinvite(offerHead + "m=audio 6000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n");
    ASSERT_EQ(alaw.rfind("SIP/2.0 200 ", 0), 0u) << alaw;
    EXPECT_EQ(mediaLines(alaw), "m=audio 40000 RTP/AVP 8\n") << alaw;
}
namespace {

// How many sent answers start with the status and name the CSeq given ("2 INFO").
size_t answersTo(layerStack& s, const std::string& status, const std::string& cseq)
{
    size_t n = 0;
    for (const sentPacket& p : s.transport.packets())
        n += p.text.compare(0, status.size(), status) == 0 && p.text.find("\r\nCSeq: " + cseq + "\r\n") != std::string::npos;
    return n;
}

// The first sent answer that starts with the status and names the CSeq; "" when none.
std::string answerTo(layerStack& s, const std::string& status, const std::string& cseq)
{
    for (const sentPacket& p : s.transport.packets())
        if (p.text.compare(0, status.size(), status) == 0 && p.text.find("\r\nCSeq: " + cseq + "\r\n") != std::string::npos)
            return p.text;
    return "";
}

// A request of the call "callId" with the CSeq number, its own branch and the extra headers.
std::string callRequest(const std::string& method, const std::string& callId, int cseq, const std::string& toTag,
                        const std::string& extra = "", const std::string& body = "",
                        const std::string& type = "application/sdp")
{
    std::string text = request(method, callId, body, type, toTag);
    text.replace(text.find("CSeq: 1 " + method), 8 + method.size(), "CSeq: " + std::to_string(cseq) + " " + method);
    text.replace(text.find("branch=z9hG4bK-" + callId), 15 + callId.size(),
                 "branch=z9hG4bK-" + callId + "-" + method + std::to_string(cseq));
    text.insert(text.find("Max-Forwards:"), extra);
    return text;
}

std::string toTagOf(const std::string& answer)
{
    const size_t at = answer.find(";tag=", answer.find("\nTo:"));
    if (at == std::string::npos)
        return "";
    return answer.substr(at + 5, answer.find_first_of(";>\r\n", at + 5) - at - 5);
}

} // namespace

// An OPTIONS is answered with the methods we take and the bodies we read (RFC 3261 §11.2).
TEST(SipLayerCallsTest, TheOkToOptionsNamesTheBodiesWeRead)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    s.receive(request("OPTIONS", "opt-accept"));
    ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 200 ", "1 OPTIONS") == 1; }));
    const std::string ok = answerTo(s, "SIP/2.0 200 ", "1 OPTIONS");
    EXPECT_NE(ok.find("\r\nAccept: application/sdp\r\n"), std::string::npos) << ok;
    EXPECT_NE(ok.find("\r\nAllow: "), std::string::npos) << ok;
}

// A new INVITE the layer cannot take is refused with what it would take: a session interval under
// 90 s with 422 and Min-SE (RFC 4028 §8), a body other than SDP with 415 and Accept (RFC 3261
// §8.2.3). An INVITE without a body is a delayed offer and is answered with ours.
TEST(SipLayerCallsTest, AnInviteWithATooBriefIntervalOrABodyWeCannotReadIsRefused)
{
    const struct {
        const char* name;
        std::string extra, body, type;
        const char* status;
        const char* header;   // in the answer
    } cases[] = {
        {"interval 30 s", "Supported: timer\r\nSession-Expires: 30\r\n", peerSdp, "application/sdp",
         "SIP/2.0 422 Session Interval Too Small", "\r\nMin-SE: 90\r\n"},
        {"interval 89 s, compact", "k: timer\r\nx: 89;refresher=uac\r\n", peerSdp, "application/sdp",
         "SIP/2.0 422 Session Interval Too Small", "\r\nMin-SE: 90\r\n"},
        {"interval 90 s", "Supported: timer\r\nSession-Expires: 90\r\n", peerSdp, "application/sdp", "SIP/2.0 200 OK",
         "\r\nSession-Expires: 90"},
        {"plain text body", "", "hello", "text/plain", "SIP/2.0 415 Unsupported Media Type",
         "\r\nAccept: application/sdp\r\n"},
        {"no body", "", "", "application/sdp", "SIP/2.0 200 OK", "\r\nContent-Type: application/sdp\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        s.receive(callRequest("INVITE", "refuse", 1, "", c.extra, c.body, c.type));
        ASSERT_TRUE(waitUntil([&] {
            for (const sentPacket& p : s.transport.packets())
                if (p.text.compare(0, 9, "SIP/2.0 1") != 0 && p.text.compare(0, 8, "SIP/2.0 ") == 0)
                    return true;
            return false;
        }));
        const std::string answer = answerTo(s, "SIP/2.0 ", "1 INVITE");
        std::string final;
        for (const sentPacket& p : s.transport.packets())
            if (final.empty() && p.text.compare(0, 9, "SIP/2.0 1") != 0 && p.text.compare(0, 8, "SIP/2.0 ") == 0)
                final = p.text;
        EXPECT_EQ(final.substr(0, final.find("\r\n")), c.status) << final;
        EXPECT_NE(final.find(c.header), std::string::npos) << final;
    }
}

// Inside a dialog a request whose CSeq is below the last one the peer sent is refused with 500
// (RFC 3261 §12.2.2); one above it is taken.
TEST(SipLayerCallsTest, ARequestWithAnOlderCSeqInsideTheDialogGets500)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    s.receive(callRequest("INVITE", "order", 1, "", "", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 200 ", "1 INVITE") == 1; }));
    const std::string tag = toTagOf(answerTo(s, "SIP/2.0 200 ", "1 INVITE"));
    s.receive(callRequest("ACK", "order", 1, tag));
    s.receive(callRequest("OPTIONS", "order", 3, tag));
    ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 200 ", "3 OPTIONS") == 1; }));
    s.receive(callRequest("INFO", "order", 2, tag));
    ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 ", "2 INFO") == 1; }));
    EXPECT_EQ(answersTo(s, "SIP/2.0 500 ", "2 INFO"), 1u) << answerTo(s, "SIP/2.0 ", "2 INFO");
    s.receive(callRequest("INFO", "order", 4, tag));
    ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 ", "4 INFO") == 1; }));
    EXPECT_EQ(answersTo(s, "SIP/2.0 200 ", "4 INFO"), 1u) << answerTo(s, "SIP/2.0 ", "4 INFO");
}

// An UPDATE in the early dialog, while the INVITE's offer has no answer yet, gets 500 with a
// Retry-After of at most 10 s (RFC 3311 §5.2); the INVITE is still answered afterwards.
TEST(SipLayerCallsTest, AnUpdateInTheEarlyDialogIsRefusedWithRetryAfter)
{
    standInRtp media;
    layerStack s;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    ASSERT_TRUE(s.layer.set("Auto_Answer", "0"));
    s.receive(callRequest("INVITE", "early-up", 1, "", "", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 180 ", "1 INVITE") == 1; }));
    const std::string tag = toTagOf(answerTo(s, "SIP/2.0 180 ", "1 INVITE"));
    s.receive(callRequest("UPDATE", "early-up", 2, tag, "", peerSdp));
    ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 ", "2 UPDATE") == 1; }));
    const std::string answer = answerTo(s, "SIP/2.0 ", "2 UPDATE");
    EXPECT_EQ(answer.compare(0, 12, "SIP/2.0 500 "), 0) << answer;
    const size_t at = answer.find("\r\nRetry-After: ");
    ASSERT_NE(at, std::string::npos) << answer;
    const int seconds = std::atoi(answer.c_str() + at + 15);
    EXPECT_GE(seconds, 0);
    EXPECT_LE(seconds, 10);
    EXPECT_EQ(answersTo(s, "SIP/2.0 200 ", "1 INVITE"), 0u);
}

// A new INVITE's final refusal is sent again until its ACK comes (RFC 3261 §17.2.1), whatever
// refused it: the 420 of an extension we lack as the 488 of an offer we cannot take. The ACK
// ends the dialog.
TEST(SipLayerCallsTest, AnInvitesRefusalIsRepeatedUntilItsAck)
{
    const struct {
        const char* name;
        std::string extra, body;
        const char* status;
    } cases[] = {
        {"required extension", "Require: foo\r\n", peerSdp, "SIP/2.0 420 "},
        {"offer without common codec", "", std::string(peerSdp).replace(std::string(peerSdp).find("RTP/AVP 0"), 9,
                                                                         "RTP/AVP 99"),
         "SIP/2.0 488 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standInRtp media;
        layerStack s;
        s.layer.addRtp(&media);
        ASSERT_TRUE(s.layer.init());
        auto ep = s.layer.getEndpoint();
        s.receive(callRequest("INVITE", "refused", 1, "", c.extra, c.body));
        ASSERT_TRUE(waitUntil([&] { return answersTo(s, "SIP/2.0 ", "1 INVITE") >= 1; }));
        ASSERT_EQ(answerTo(s, "SIP/2.0 ", "1 INVITE").compare(0, 12, c.status), 0) << answerTo(s, "SIP/2.0 ", "1 INVITE");
        EXPECT_TRUE(waitUntil([&] { return answersTo(s, c.status, "1 INVITE") >= 2; }, 20000));
        const std::string tag = toTagOf(answerTo(s, c.status, "1 INVITE"));
        std::string ack = callRequest("ACK", "refused", 1, tag);
        ack.replace(ack.find("-ACK1"), 5, "-INVITE1");
        s.receive(ack);
        EXPECT_TRUE(waitUntil([&] { return ep->CountConnections() == 0; }));
    }
}

// Each repetition of the final refusal of our INVITE gets the ACK again (RFC 3261 §17.1.1.2):
// the first ACK may have been lost.
TEST(SipLayerCallsTest, EveryRepeatedRefusalOfOurInviteIsAcknowledged)
{
    layerStack s;
    standInRtp media;
    s.layer.addRtp(&media);
    ASSERT_TRUE(s.layer.init());
    std::string result;
    ASSERT_TRUE(s.layer.query({"Invite sip:bob@192.0.2.20:5070"}, result));
    sentPacket invite;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE ", &invite); }));
    auto acks = [&] {
        size_t n = 0;
        for (const sentPacket& p : s.transport.packets())
            n += p.text.compare(0, 4, "ACK ") == 0;
        return n;
    };
    const std::string busy = answer(invite.text, "486 Busy Here");
    s.receive(busy);
    ASSERT_TRUE(waitUntil([&] { return acks() == 1; }));
    s.receive(busy);
    EXPECT_TRUE(waitUntil([&] { return acks() == 2; }));
    s.receive(busy);
    EXPECT_TRUE(waitUntil([&] { return acks() == 3; }));
    sentPacket ack;
    ASSERT_TRUE(s.sentStarting("ACK ", &ack));
    EXPECT_NE(ack.text.find("\r\nCSeq: 1 ACK\r\n"), std::string::npos) << ack.text;
}
