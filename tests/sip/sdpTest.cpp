/*
 * Checks how lists of MediaDescription elements, one per media format, are written as SDP, read
 * from SDP text and negotiated against a peer's list. The tests build a list with add() or take
 * one from parseSdp(), hand it to a listHolder that frees it, and compare the written text or the
 * short strings of describe(). Negotiate() returns a further list that needs a holder of its own,
 * and it can also change both lists it works on, so checks on those come after it. Directions are
 * numbers: 0 sends and receives, 1 only receives, 2 only sends.
 */
#include "sip/stack/MediaDescription.h"
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vq;

namespace {

// Owns a list given by any element.
struct listHolder {
    // May be null, which stands for an empty list, as after a negotiation without common media.
    MediaDescription* list = nullptr;
    // Takes ownership, so a list may be in one holder only; a second holder on another element of
    // the same list would free it twice.
    explicit listHolder(MediaDescription* l) : list(l) {}
    ~listHolder() { MediaDescription::DeleteWholeList(list); }
    // Starts from First(), so the result is the whole list in order whichever element the holder
    // was given. A null list gives an empty vector. The pointers stay owned by the holder and end
    // with it.
    std::vector<MediaDescription*> items() const
    {
        std::vector<MediaDescription*> v;
        for (MediaDescription* e = list ? list->First() : nullptr; e; e = e->Next())
            v.push_back(e);
        return v;
    }
};

// The text must contain the blank line that ends the headers. Without it find() gives npos, npos +
// 4 wraps round to 3, and the result would be the text from its fourth character on; the caller
// tests for the blank line first.
std::string bodyOf(const std::string& message)
{
    std::string text = message;
    const size_t at = text.find("\r\n\r\n");
    return text.substr(at + 4);
}

MediaDescription* add(MediaDescription* last, const char* encoding, const char* type, int pt, int port = 4000,
                      const char* fmtp = "", int ptime = 20)
{
    return new MediaDescription(encoding, type, "RTP/AVP", ptime, pt, "10.0.0.5", port, fmtp, last);
}

// Gives one string per element, such as "audio 0 pcmu/8000", so that order, payload type and
// spelling are compared together. A null list gives an empty vector, which is why an expected
// answer of {} means that nothing was agreed.
std::vector<std::string> describe(const listHolder& h)
{
    std::vector<std::string> out;
    for (MediaDescription* e : h.items())
        out.push_back(e->GetMediaType() + " " + std::to_string(e->GetPayloadType()) + " " + e->GetEncodingName());
    return out;
}

} // namespace

// The writer is called on the tail, yet the text starts with payload type 0: it goes back to the
// first element itself. The result 1 counts m= sections, not formats. Direction and ptime lines
// come once, after the first format, while setup and rtcp-mux are repeated for the second; a=fmtp
// appears only for the format that has parameters.
TEST(SdpWriterTest, ExampleListIsWrittenLineForLine)
{
    XPEndPoint ep("sdp", 5060, 0, -1);
    MediaDescription* l = add(nullptr, "pcmu/8000", "audio", 0);
    l = add(l, "telephone-event/8000", "audio", 101, 4000, "0-15");
    listHolder h(l);
    std::string media;
    EXPECT_EQ(l->WriteSdpMedia(media, &ep), 1);
    EXPECT_EQ(media, "m=audio 4000 RTP/AVP 0 101\r\n"
                     "a=rtpmap:0 pcmu/8000\r\n"
                     "a=setup:passive\r\n"
                     "a=rtcp-mux\r\n"
                     "a=sendrecv\r\n"
                     "a=maxptime:20\r\n"
                     "a=ptime:20\r\n"
                     "a=rtpmap:101 telephone-event/8000\r\n"
                     "a=fmtp:101 0-15\r\n"
                     "a=setup:passive\r\n"
                     "a=rtcp-mux\r\n");
}

TEST(SdpWriterTest, SessionLinesAndMediaOptions)
{
    XPEndPoint ep("talk", 5060, 0, -1);
    ep.SetLocalInterface("127.0.0.1");
    // Puts the session id in brackets behind the name: "talk [1234]" here, "talk 1234" once it is
    // switched off below.
    ep.SetFancySdp(true);
    ep.SetUsername("alice");
    MediaDescription* l = add(nullptr, "pcmu/8000", "audio", 0);
    l = add(l, "h264/90000", "video", 96, 5000);
    // Added after the video element on purpose: the writer groups by media type, so payload type 8
    // joins 0 on the first m= line and the count stays at 2.
    l = add(l, "pcma/8000", "audio", 8);
    listHolder h(l);
    std::string session;
    writeSdpSession(session, &ep, l->First(), 1234, 1, false);
    EXPECT_EQ(session, "v=0\r\no=alice 1234 1 IN IP4 127.0.0.1\r\ns=talk [1234]\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n");
    std::string media;
    EXPECT_EQ(l->WriteSdpMedia(media, &ep), 2);
    EXPECT_EQ(media.find("m=audio 4000 RTP/AVP 0 8\r\n"), 0u);
    EXPECT_NE(media.find("m=video 5000 RTP/AVP 96\r\n"), std::string::npos);
    // The session part already carries the connection, so the sections must not repeat it.
    EXPECT_EQ(media.find("c="), std::string::npos);

    ep.SetFancySdp(false);
    // From here the connection line has to move out of the session part and into each checked
    // section.
    ep.SetSessionLevelConnection(false);
    l->SetListOnHold(true);
    // Session and media still hold the first text. The checks for absent lines pass only because
    // the writers replace the string's content instead of appending to it.
    writeSdpSession(session, &ep, l->First(), 1234, 2, false);
    EXPECT_NE(session.find("s=talk 1234\r\n"), std::string::npos);
    EXPECT_EQ(session.find("c="), std::string::npos);
    l->WriteSdpMedia(media, &ep);
    EXPECT_NE(media.find("m=audio 4000 RTP/AVP 0 8\r\nc=IN IP4 0.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(media.find("a=sendonly"), std::string::npos);
    EXPECT_EQ(media.find("a=sendrecv"), std::string::npos);
}

// The format on the m= line is the name t38, not a payload number. Values that were not set are
// written with defaults, such as version 0, whereas a parsed list reports a missing version as -1.
TEST(SdpWriterTest, T38WithoutValuesWritesTheDefaults)
{
    XPEndPoint ep("fax", 5060, 0, -1);
    listHolder h(new MediaDescription("t38", "image", "udptl", 0, 0, "10.0.0.5", 6000, "", nullptr));
    std::string media;
    h.list->WriteSdpMedia(media, &ep);
    EXPECT_EQ(media, "m=image 6000 udptl t38\r\na=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\n"
                     "a=T38FaxMaxBuffer:200\r\na=T38FaxMaxDatagram:72\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n"
                     "a=T38FaxRateManagement:transferredTCF\r\n");
}

// Each row names a data file and what every one of its elements must hold. The elements of one
// file share address, port, ptime and bandwidth, so these stand in the row and only payload type,
// name and fmtp are given per element.
TEST(SdpParserTest, RealPeerOffersGiveTheirElements)
{
    struct expect {
        int pt;
        const char* encoding;
        const char* fmtp;
    };
    struct row {
        const char* file;
        const char* address;
        int port;
        int ptime;
        int bandwidth;
        std::vector<expect> elements;
    } rows[] = {
        {"sippInvite.txt", "127.0.0.1", 6000, -1, 0, {{0, "PCMU/8000", ""}}},
        {"baresipInvite.txt", "192.0.2.2", 2382, 20, 0,
         {{0, "PCMU/8000", ""}, {8, "PCMA/8000", ""}, {101, "telephone-event/8000", "0-15"}}},
        {"ffmpeg.sdp", "127.0.0.1", 45080, -1, 352, {{97, "PCMU/44100/1", ""}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        std::string text = siptest::readData(r.file);
        // The invites have SIP headers in front of the SDP, a plain SDP file has none; bodyOf()
        // may only be used on the former.
        if (text.find("\r\n\r\n") != std::string::npos)
            text = bodyOf(text);
        listHolder h(parseSdp(text.c_str()));
        const auto items = h.items();
        // An assertion, not an expectation, because the loop indexes r.elements by the position in
        // items.
        ASSERT_EQ(items.size(), r.elements.size());
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i]->GetPayloadType(), r.elements[i].pt);
            EXPECT_EQ(items[i]->GetEncodingName(), r.elements[i].encoding);
            EXPECT_EQ(items[i]->GetFmtp(), r.elements[i].fmtp);
            EXPECT_EQ(items[i]->GetMediaType(), "audio");
            EXPECT_EQ(items[i]->GetTransport(), "RTP/AVP");
            EXPECT_EQ(items[i]->GetAddress(), r.address);
            EXPECT_EQ(items[i]->GetPort(), r.port);
            EXPECT_EQ(items[i]->GetPtime(), r.ptime);
            EXPECT_EQ(items[i]->GetBandwidth(), r.bandwidth);
            EXPECT_EQ(items[i]->GetDirection(), 0);
            EXPECT_FALSE(items[i]->IsOnHold());
        }
    }
}

// Session lines are defaults for the sections: the audio section overrides the address but
// inherits the crypto line, and the VP8 section inherits the address 0.0.0.0. What a section sets
// itself, such as sendonly or ptime 40, must not leak into an earlier one.
TEST(SdpParserTest, SectionsKeepTheirOwnAttributes)
{
    const char* sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:session\r\n"
                      "m=audio 4000 RTP/AVP 96 9 300\r\n"
                      "c=IN IP4 10.0.0.9\r\n"
                      "a=rtpmap:96 opus/48000/2\r\n"
                      "a=rtpmap:9 G722/8000\r\n"
                      "m=video 70000 RTP/AVP 97\r\n"
                      "a=rtpmap:97 H264/90000\r\n"
                      "m=video 5002 RTP/AVP 98\r\n"
                      "a=rtpmap:98 VP8/90000\r\n"
                      "a=sendonly\r\n"
                      "a=ptime:40\r\n"
                      "m=image 6000 udptl t38\r\n"
                      "a=T38FaxUdpEC:t38UDPFEC\r\n"
                      "a=T38FaxRateManagement:transferredTCF\r\n"
                      "a=T38MaxBitRate:9600\r\n";
    listHolder h(parseSdp(sdp));
    const auto items = h.items();
    // The payload type 300 and the stream on port 70000 are left out; the rest stays.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]->GetEncodingName(), "opus/48000/2");
    EXPECT_EQ(items[1]->GetEncodingName(), "G722/8000");
    // The section's own c= line wins over the session's 0.0.0.0.
    EXPECT_EQ(items[1]->GetAddress(), "10.0.0.9");
    EXPECT_EQ(items[1]->GetDirection(), 0); // the later section's sendonly is its own
    // -1 means that the section gave no ptime; the 40 belongs to the VP8 section.
    EXPECT_EQ(items[1]->GetPtime(), -1);
    // Inherited from the session part, and stored without the "a=crypto:" in front.
    EXPECT_EQ(items[1]->GetCrypto(), "1 AES_CM_128_HMAC_SHA1_80 inline:session");
    EXPECT_EQ(items[2]->GetEncodingName(), "VP8/90000");
    EXPECT_EQ(items[2]->GetDirection(), 2);
    EXPECT_EQ(items[2]->GetPtime(), 40);
    EXPECT_EQ(items[2]->GetAddress(), "0.0.0.0");
    EXPECT_EQ(items[3]->GetEncodingName(), "t38");
    // The T.38 names are read as numbers: t38UDPFEC gives 0 and transferredTCF gives 1.
    EXPECT_EQ(items[3]->GetT38UdpEc(), 0);
    EXPECT_EQ(items[3]->GetT38RateManagement(), 1);
    EXPECT_EQ(items[3]->GetT38MaxBitRate(), 9600);
    // Not offered, so it stays at -1; no default is put in while parsing.
    EXPECT_EQ(items[3]->GetT38FaxVersion(), -1);
    for (MediaDescription* e : items)
        EXPECT_TRUE(e->IsOnHold()); // the first c= line holds
    // Unusable input gives null rather than an empty list. The first text has an m= line but no
    // o=, s=, c= or t= line; the second is not SDP at all.
    EXPECT_EQ(parseSdp("v=0\r\nm=audio 4000 RTP/AVP 0\r\n"), nullptr);
    EXPECT_EQ(parseSdp("no sdp here"), nullptr);
}

// Both sides share four codecs and telephone-event, but the answer holds three codecs: gsm, the
// fourth in order, is dropped, while telephone-event does not use up one of the three places.
TEST(SdpNegotiationTest, AnswerRows)
{
    struct row {
        const char* name;
        // These are passed to Negotiate() in this order. With symmetric set, telephone-event is
        // answered under the peer's type 96 instead of the local 101; mimic changes only the
        // spelling of the names.
        bool mimic, matchPt, ignoreZero, symmetric;
        std::vector<std::string> answer;
    };
    const std::vector<row> rows = {
        {"three codecs and telephone-event, symmetric", false, false, false, true,
         {"audio 0 pcmu/8000", "audio 8 pcma/8000", "audio 18 g729/8000", "audio 96 telephone-event/8000"}},
        {"telephone-event keeps the local type", false, false, false, false,
         {"audio 0 pcmu/8000", "audio 8 pcma/8000", "audio 18 g729/8000", "audio 101 telephone-event/8000"}},
        {"mimic takes the remote names", true, false, false, true,
         {"audio 0 PCMU/8000", "audio 8 PCMA/8000", "audio 18 G729/8000", "audio 96 telephone-event/8000"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MediaDescription* local = add(nullptr, "pcmu/8000", "audio", 0);
        local = add(local, "pcma/8000", "audio", 8);
        local = add(local, "g729/8000", "audio", 18);
        local = add(local, "gsm/8000", "audio", 3);
        local = add(local, "telephone-event/8000", "audio", 101, 4000, "0-15");
        listHolder l(local);
        MediaDescription* remote = add(nullptr, "PCMU/8000", "audio", 0, 7000);
        remote = add(remote, "PCMA/8000", "audio", 8, 7000);
        remote = add(remote, "G729/8000", "audio", 18, 7000);
        remote = add(remote, "GSM/8000", "audio", 3, 7000);
        // The range 0-16 differs from the local 0-15, so that the mimic row can tell whose
        // parameters the answer took.
        remote = add(remote, "telephone-event/8000", "audio", 96, 7000, "0-16");
        listHolder rm(remote);
        // Both arguments are tails, and the answer still covers the lists from their first
        // elements. It is a separate list, so its holder frees it without touching the other two.
        listHolder answer(local->Negotiate(remote, r.mimic, r.matchPt, r.ignoreZero, r.symmetric));
        EXPECT_EQ(describe(answer), r.answer);
        if (r.mimic) {
            // Local fmtp, address and port with the remote names.
            EXPECT_EQ(answer.items().back()->GetFmtp(), "0-15");
            EXPECT_EQ(answer.items().back()->GetPort(), 4000);
        }
        // The local list follows the peer's numbering.
        EXPECT_EQ(local->FindByEncoding("telephone-event")->GetPayloadType(), r.symmetric ? 96 : 101);
    }
}

// Each row builds both lists from scratch and negotiates once. An empty expected answer means
// refusal: comfort noise, telephone events or an application stream cannot carry an answer by
// themselves or with an unsuitable codec.
TEST(SdpNegotiationTest, MatchingAndFilteringRules)
{
    struct row {
        const char* name;
        std::vector<std::tuple<const char*, const char*, int, int>> local, remote; // encoding, type, pt, port
        // With matchPt, equal names are not enough: PCMU as 0 against PCMU as 97 finds nothing.
        // With ignoreZero, a remote port of 0 no longer counts as a declined stream.
        bool matchPt, ignoreZero;
        std::vector<std::string> answer;
    };
    using e = std::tuple<const char*, const char*, int, int>;
    const std::vector<row> rows = {
        {"channels must agree", {e{"opus/48000", "audio", 111, 4000}}, {e{"opus/48000/2", "audio", 111, 7000}}, false,
         false, {}},
        {"codec family variants match", {e{"h263-1998/90000", "video", 96, 4000}, e{"pcmu/8000", "audio", 0, 4000}},
         {e{"H263-2000/90000", "video", 34, 7000}, e{"PCMU/8000", "audio", 0, 7000}}, false, false,
         {"video 34 h263-1998/90000", "audio 0 pcmu/8000"}},
        // The header-free EVRC entry receives RFC 3558's format too, and answers it by its name;
        // RFC 4788's compact bundle (EVRC1) is another format.
        {"RFC 3558 EVRC answered by the EVRC0 entry", {e{"evrc0/8000", "audio", 103, 4000}},
         {e{"EVRC/8000", "audio", 110, 7000}}, false, false, {"audio 110 EVRC/8000"}},
        {"EVRC-B likewise", {e{"evrcb0/8000", "audio", 103, 4000}}, {e{"EVRCB/8000", "audio", 111, 7000}}, false,
         false, {"audio 111 EVRCB/8000"}},
        {"EVRC1 is not EVRC0", {e{"evrc0/8000", "audio", 103, 4000}}, {e{"EVRC1/8000", "audio", 110, 7000}}, false,
         false, {}},
        {"port 0 declined", {e{"pcmu/8000", "audio", 0, 4000}}, {e{"PCMU/8000", "audio", 0, 0}}, false, false, {}},
        {"port 0 taken when ignored", {e{"pcmu/8000", "audio", 0, 4000}}, {e{"PCMU/8000", "audio", 0, 0}}, false,
         true, {"audio 0 pcmu/8000"}},
        {"payload type match only", {e{"pcmu/8000", "audio", 0, 4000}}, {e{"PCMU/8000", "audio", 97, 7000}}, true,
         false, {}},
        {"CN dropped without a narrowband codec", {e{"g729/8000", "audio", 18, 4000}, e{"cn/8000", "audio", 13, 4000}},
         {e{"G729/8000", "audio", 18, 7000}, e{"CN/8000", "audio", 13, 7000}}, false, false, {"audio 18 g729/8000"}},
        {"CN kept with PCMU", {e{"pcmu/8000", "audio", 0, 4000}, e{"cn/8000", "audio", 13, 4000}},
         {e{"PCMU/8000", "audio", 0, 7000}, e{"CN/8000", "audio", 13, 7000}}, false, false,
         {"audio 0 pcmu/8000", "audio 13 cn/8000"}},
        {"telephone-event alone is no answer", {e{"telephone-event/8000", "audio", 101, 4000}},
         {e{"telephone-event/8000", "audio", 101, 7000}}, false, false, {}},
        {"application only is no answer", {e{"fake", "application", 0, 4000}}, {e{"x", "application", 100, 7000}},
         false, false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MediaDescription* local = nullptr;
        for (auto [en, t, pt, port] : r.local)
            local = add(local, en, t, pt, port);
        MediaDescription* remote = nullptr;
        for (auto [en, t, pt, port] : r.remote)
            remote = add(remote, en, t, pt, port);
        listHolder l(local), rm(remote);
        // Symmetric is off, yet codecs still answer with the offer's payload type: h263-1998 is 96
        // locally and comes out as 34. The flag made its difference for telephone-event in the
        // rows of the test before.
        listHolder answer(local->Negotiate(remote, false, r.matchPt, r.ignoreZero, false));
        EXPECT_EQ(describe(answer), r.answer);
    }
}

// Sendonly from the peer must become receive-only in the answer. The second half uses the same
// remote list as the earlier media set to compare later offers against.
TEST(SdpNegotiationTest, DirectionIsMirroredAndMediaSetsCompare)
{
    MediaDescription* local = add(nullptr, "pcmu/8000", "audio", 0);
    listHolder l(local);
    MediaDescription* remote = add(nullptr, "PCMU/8000", "audio", 0, 7000);
    remote->SetDirection(2);
    listHolder rm(remote);
    listHolder answer(local->Negotiate(remote, false, false, false, false));
    ASSERT_EQ(answer.items().size(), 1u);
    EXPECT_EQ(answer.list->GetDirection(), 1);

    // A refresh (same codecs, other port) against a change of codec.
    listHolder refresh(add(nullptr, "PCMU/8000", "audio", 0, 9000));
    listHolder change(add(nullptr, "PCMA/8000", "audio", 8, 7000));
    // Port 9000 against 7000 does not count as a change; only the codecs decide.
    EXPECT_TRUE(remote->IsSameMediaSet(refresh.list, false));
    EXPECT_FALSE(remote->IsSameMediaSet(change.list, false));
    // A missing list is never the same set, and passing null is allowed.
    EXPECT_FALSE(remote->IsSameMediaSet(nullptr, false));
}

// Covers the small rules of single elements: names for codec numbers, lookup, port stepping,
// candidates and copying.
TEST(MediaDescriptionTest, CodecNamesPortsAndCandidates)
{
    char buffer[64];
    // The last number usually becomes the suffix behind the rate, here "/1", and 0 leaves it out,
    // as in "x-msrta/16000".
    EXPECT_STREQ(sdpCodecRtpmap(true, buffer, sizeof buffer, 37, 1, false), "evs/16000/1");
    // Opus is named with its two channels, as every Opus peer names it.
    EXPECT_STREQ(sdpCodecRtpmap(true, buffer, sizeof buffer, 34, 0, false), "opus/48000/2");
    EXPECT_STREQ(sdpCodecRtpmap(true, buffer, sizeof buffer, 100, 2, false), "telephone-event/2");
    EXPECT_STREQ(sdpCodecRtpmap(true, buffer, sizeof buffer, 29, 0, false), "x-msrta/16000");
    // With false as the first argument the name comes in capitals.
    EXPECT_STREQ(sdpCodecRtpmap(false, buffer, sizeof buffer, 2, 0, false), "ILBC/8000");
    // Here 32 goes into the name itself and not behind the rate.
    EXPECT_STREQ(sdpCodecRtpmap(true, buffer, sizeof buffer, 6, 32, true), "aal2-g726-32/8000");
    // A number without a name gives null, so callers have to check before using the result as a
    // string.
    EXPECT_EQ(sdpCodecRtpmap(true, buffer, sizeof buffer, 39, 0, false), nullptr);

    listHolder h(add(nullptr, "g726-32/8000", "video", 2, 10000));
    MediaDescription* e = h.list;
    // The name up to the slash must match as a whole: "g726" does not find "g726-32/8000", whereas
    // "telephone-event" finds "telephone-event/8000".
    EXPECT_EQ(e->FindByEncoding("g726"), nullptr);
    // Step 2 and count 3 give a ring of three ports from 10000: the calls lead to 10002 and 10004,
    // and the third wraps back to 10000. The argument 99 does not show in the result.
    e->SetPortStep(2);
    e->SetPortCount(3);
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i) {
        e->AdvancePort(99);
        ports.push_back(e->GetPort());
    }
    EXPECT_EQ(ports, (std::vector<int>{10002, 10004, 10000}));
    e->SetSilenceSupp(1);
    // The value set is not reported for this g726-32 element; the getter still gives -1.
    EXPECT_EQ(e->GetSilenceSupp(), -1);
    // The text starts with the component, without a foundation in front, so a "1" is added when it
    // is stored. Address and port are then read from the completed line.
    e->AddCandidate("1 udp 2130706431 192.0.2.1 5000 typ host");
    EXPECT_STREQ(e->GetCandidate(0), "1 1 udp 2130706431 192.0.2.1 5000 typ host");
    EXPECT_EQ(e->GetCandidateAddress(0), "192.0.2.1");
    EXPECT_EQ(e->GetCandidatePort(0), 5000);
    // With the one above that makes 151 additions. Those beyond MD_MAX_CANDIDATES are dropped
    // without disturbing the count.
    for (int i = 0; i < 150; ++i)
        e->AddCandidate("x");
    EXPECT_EQ(e->GetCandidateCount(), MD_MAX_CANDIDATES);
    e->SetSetup(2);
    // The clone is not part of the holder's list and needs its own owner. Its candidates come
    // along, but its setup reads 1 after 2 was set on the source.
    std::unique_ptr<MediaDescription> copy(e->Clone());
    EXPECT_EQ(copy->GetSetup(), 1);
    EXPECT_EQ(copy->GetCandidateCount(), MD_MAX_CANDIDATES);
}

// Offered crypto attributes: the first one we can take is answered with its tag, suite and
// session parameters and our own key; an offer of suites we lack leaves no common media.
TEST(SdpNegotiationTest, SecureMediaAnswersAnOfferedCryptoLine)
{
    // Both keys are 40 base64 characters, which is 30 octets: the 16-octet key and 14-octet salt
    // of the AES_CM_128 suites.
    const std::string theirs = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    const std::string ours = "4fl6DT4Bi+DWT6MsBt5BOQ7Gda1Jiv7rtpYLOqvm";
    struct row {
        const char* name;
        std::string cryptoLines;
        const char* answered; // the answer's crypto up to the key; null: no answer
    };
    const row rows[] = {
        {"the 32-bit suite under tag 2 after an unknown one",
         "a=crypto:1 AEAD_AES_256_GCM inline:" + theirs + theirs + "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" +
             theirs + "\r\n",
         "2 AES_CM_128_HMAC_SHA1_32 inline:"},
        {"the first of two usable lines",
         "a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:" + theirs + " UNENCRYPTED_SRTCP\r\na=crypto:6 "
             "AES_CM_128_HMAC_SHA1_32 inline:" + theirs + "\r\n",
         "5 AES_CM_128_HMAC_SHA1_80 inline:"},
        {"only unknown suites", "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + theirs + theirs + "\r\n", nullptr},
        // A key with an MKI: our packets carry none (our key announces none), theirs are read
        // with theirs; an MKI part that cannot be read leaves no common media (488).
        {"a key with a lifetime and an MKI", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + theirs + "|2^20|1:4\r\n",
         "1 AES_CM_128_HMAC_SHA1_80 inline:"},
        {"an MKI of no octets", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + theirs + "|2^20|1:0\r\n", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                                "m=audio 7000 RTP/SAVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                                "a=rtpmap:101 telephone-event/8000\r\n" + r.cryptoLines;
        listHolder remote(parseSdp(sdp.c_str()));
        // Even lines with unknown suites leave both elements in the parsed list. The refusal has
        // to come from Negotiate(), not from the parser.
        ASSERT_EQ(remote.items().size(), 2u);
        // Built by hand because add() fixes the transport to RTP/AVP, while this offer is
        // RTP/SAVP.
        MediaDescription* local = new MediaDescription("pcmu/8000", "audio", "RTP/SAVP", 20, 0, "10.0.0.5", 4000, "",
                                                       nullptr);
        local = new MediaDescription("telephone-event/8000", "audio", "RTP/SAVP", 20, 101, "10.0.0.5", 4000, "0-15",
                                     local);
        // Each local element carries the same line under tag 1, so an answer with tag 2 or 5
        // proves that the tag was taken from the offer.
        for (MediaDescription* e = local->First(); e; e = e->Next())
            e->SetCrypto(("1 AES_CM_128_HMAC_SHA1_80 inline:" + ours).c_str());
        listHolder l(local);
        listHolder answer(local->Negotiate(remote.list, false, false, false, true));
        if (!r.answered) {
            EXPECT_EQ(answer.list, nullptr);
            continue;
        }
        ASSERT_EQ(describe(answer), (std::vector<std::string>{"audio 0 pcmu/8000", "audio 101 telephone-event/8000"}));
        // The row with tag 5 is the one whose offer carries UNENCRYPTED_SRTCP, and the answer must
        // repeat it behind our key. Any new row with a tag starting with 5 would need that
        // parameter too.
        const bool srtcpOff = std::string(r.answered)[0] == '5';
        const std::string expected = r.answered + ours + (srtcpOff ? " UNENCRYPTED_SRTCP" : "");
        // Both elements are checked, since telephone-event must be answered with the same crypto
        // line as the codec beside it.
        for (MediaDescription* e : answer.items())
            EXPECT_EQ(e->GetCrypto(), expected);
        // The media start with the offered line the answer took.
        EXPECT_EQ(remote.list->First()->GetCrypto().substr(0, 2), std::string(r.answered).substr(0, 2));
        // The local list keeps its own offer for the next one.
        EXPECT_EQ(local->First()->GetCrypto(), "1 AES_CM_128_HMAC_SHA1_80 inline:" + ours);
    }
}

// Formats the local side only decodes (iLBC over a decoder alone): the answer takes them behind a
// format that sends, or alone as receive-only; an offer that will not send (recvonly) has nothing
// to answer them with. The result carries no mark, so that it is written as it is.
TEST(SdpNegotiationTest, DecodeOnlyFormatsAreAnsweredReceiveOnlyOrBehindOneThatSends)
{
    struct row {
        const char* name;
        std::vector<std::pair<const char*, int>> offer;   // encoding, payload type
        int offerDirection;
        std::vector<std::string> answer;
        // Checked per answered element, so it has no effect in the row with an empty answer.
        int answerDirection;
    };
    // PCMU leads even where iLBC was offered first, because it is the format that can send.
    // Against a recvonly offer the shared PCMU gives direction 2 with iLBC still listed behind it,
    // while iLBC alone leaves nothing to send and so no answer.
    const std::vector<row> rows = {
        {"alone: receive-only", {{"iLBC/8000", 97}}, 0, {"audio 97 ilbc/8000"}, 1},
        {"alone beside events: receive-only", {{"iLBC/8000", 97}, {"telephone-event/8000", 101}}, 0,
         {"audio 97 ilbc/8000", "audio 101 telephone-event/8000"}, 1},
        {"a sendonly offer: receive-only as ever", {{"iLBC/8000", 97}}, 2, {"audio 97 ilbc/8000"}, 1},
        {"a recvonly offer cannot take it", {{"iLBC/8000", 97}}, 1, {}, 0},
        {"PCMU shared leads", {{"iLBC/8000", 97}, {"PCMU/8000", 0}}, 0, {"audio 0 pcmu/8000", "audio 97 ilbc/8000"},
         0},
        {"PCMU shared, recvonly offer", {{"iLBC/8000", 97}, {"PCMU/8000", 0}}, 1,
         {"audio 0 pcmu/8000", "audio 97 ilbc/8000"}, 2},
        {"nothing decode-only offered", {{"PCMU/8000", 0}}, 0, {"audio 0 pcmu/8000"}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MediaDescription* local = add(nullptr, "ilbc/8000", "audio", 97);
        // Marks only the iLBC element; the two added after it remain formats that send.
        local->SetDecodeOnly(true);
        local = add(local, "pcmu/8000", "audio", 0);
        local = add(local, "telephone-event/8000", "audio", 101, 4000, "0-15");
        listHolder l(local);
        MediaDescription* remote = nullptr;
        for (const auto& [encoding, pt] : r.offer) {
            remote = add(remote, encoding, "audio", pt, 7000);
            // Set on every offered element, as the direction belongs to the element and not to the
            // list.
            remote->SetDirection(r.offerDirection);
        }
        listHolder rm(remote);
        listHolder answer(local->Negotiate(remote, false, false, false, false));
        EXPECT_EQ(describe(answer), r.answer);
        for (MediaDescription* e : answer.items()) {
            EXPECT_EQ(e->GetDirection(), r.answerDirection) << e->GetEncodingName();
            EXPECT_FALSE(e->IsDecodeOnly()) << e->GetEncodingName();
        }
    }
}

// A list agreed with a decode-only format in it (iLBC answered behind PCMU, or alone) is written
// as it is in the answer; offered again (a re-INVITE's offer) it follows the first offer's rule:
// the decode-only format left out beside one that sends, alone offered receive-only. Answering
// the far end's later offer with it, the format still only decodes.
TEST(SdpWriterTest, AnAgreedDecodeOnlyFormatIsAnsweredButOfferedAgainAsAFirstOffer)
{
    XPEndPoint ep("sdp", 5060, 0, -1);
    struct row {
        const char* name;
        std::vector<std::pair<const char*, int>> offer; // encoding, payload type
        const char* answered;                           // the answer's m= line and direction
        const char* answeredDirection;
        const char* reoffered;
        const char* reofferedDirection;
    };
    const std::vector<row> rows = {
        {"PCMU shared", {{"iLBC/8000", 97}, {"PCMU/8000", 0}}, "m=audio 4000 RTP/AVP 0 97\r\n", "a=sendrecv",
         "m=audio 4000 RTP/AVP 0\r\n", "a=sendrecv"},
        {"iLBC alone", {{"iLBC/8000", 97}}, "m=audio 4000 RTP/AVP 97\r\n", "a=recvonly",
         "m=audio 4000 RTP/AVP 97\r\n", "a=recvonly"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MediaDescription* local = add(nullptr, "iLBC/8000", "audio", 97);
        local->SetDecodeOnly(true);
        local = add(local, "PCMU/8000", "audio", 0);
        listHolder l(local);
        MediaDescription* remote = nullptr;
        for (const auto& [encoding, pt] : r.offer)
            remote = add(remote, encoding, "audio", pt, 7000);
        listHolder rm(remote);
        listHolder agreed(local->Negotiate(remote, false, false, false, false));
        ASSERT_NE(agreed.list, nullptr);
        std::string media;
        EXPECT_EQ(agreed.list->WriteSdpMedia(media, &ep), 1);
        EXPECT_EQ(media.find(r.answered), 0u) << media;
        EXPECT_NE(media.find("a=rtpmap:97 iLBC/8000"), std::string::npos) << media;
        EXPECT_NE(media.find(r.answeredDirection), std::string::npos) << media;
        // The third argument asks for an offer instead of an answer. The agreed elements no longer
        // carry the mark, but the list must still know that iLBC only decodes: the shared row then
        // writes "0" where the answer had "0 97".
        EXPECT_EQ(agreed.list->WriteSdpMedia(media, &ep, true), 1);
        EXPECT_EQ(media.find(r.reoffered), 0u) << media;
        EXPECT_NE(media.find(r.reofferedDirection), std::string::npos) << media;
        // Picks the text that must be missing: iLBC where PCMU is offered, sendrecv where iLBC
        // stands alone. Making one side a std::string compares the characters and not the two
        // pointers.
        EXPECT_EQ(media.find(r.reofferedDirection == std::string("a=sendrecv") ? "iLBC" : "a=sendrecv"),
                  std::string::npos)
            << media;
        // The far end offers iLBC alone: the agreed list answers it receive-only.
        MediaDescription* again = add(nullptr, "iLBC/8000", "audio", 97, 7000);
        listHolder a(again);
        // The agreed list now plays the local side. In the first row it also contains PCMU, but
        // that is not offered, so iLBC is answered alone and receive-only.
        listHolder answer(agreed.list->Negotiate(again, false, false, false, false));
        ASSERT_EQ(describe(answer), (std::vector<std::string>{"audio 97 iLBC/8000"}));
        EXPECT_EQ(answer.list->GetDirection(), 1);
    }
}

// An offer leaves a decode-only format out beside one that sends; a medium of decode-only
// formats alone is offered receive-only.
TEST(SdpWriterTest, DecodeOnlyFormatsAreOfferedOnlyReceiveOnly)
{
    XPEndPoint ep("sdp", 5060, 0, -1);
    MediaDescription* l = add(nullptr, "iLBC/8000", "audio", 97);
    l->SetDecodeOnly(true);
    l = add(l, "PCMU/8000", "audio", 0);
    listHolder h(l);
    std::string media;
    // The elements here carry the decode-only mark themselves, so iLBC is left out without the
    // third argument that an agreed list needs.
    EXPECT_EQ(l->WriteSdpMedia(media, &ep), 1);
    EXPECT_EQ(media.find("m=audio 4000 RTP/AVP 0\r\n"), 0u) << media;
    EXPECT_EQ(media.find("iLBC"), std::string::npos) << media;
    EXPECT_NE(media.find("a=sendrecv"), std::string::npos) << media;

    MediaDescription* alone = add(nullptr, "iLBC/8000", "audio", 97);
    alone->SetDecodeOnly(true);
    // Telephone events do not count as a format that sends: the section stays receive-only and
    // lists both 97 and 101.
    alone = add(alone, "telephone-event/8000", "audio", 101, 4000, "0-15");
    listHolder a(alone);
    EXPECT_EQ(alone->WriteSdpMedia(media, &ep), 1);
    EXPECT_EQ(media.find("m=audio 4000 RTP/AVP 97 101\r\n"), 0u) << media;
    EXPECT_NE(media.find("a=recvonly"), std::string::npos) << media;
    EXPECT_EQ(media.find("a=sendrecv"), std::string::npos) << media;
}
