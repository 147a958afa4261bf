// Message replacements of the sip layer: the text form, the SDP pass, header parameters, and
// the rewriting of what a dialog sends (once, at its first sending).
#include "sipLayerTestUtil.h"

#include "sip/layer/messageReplacement.h"
#include "sip/stack/SipConnection.h"
#include "sip/stack/XPMessage.h"

#include <gtest/gtest.h>

using namespace vq;
using namespace vq::siplayertest;

namespace {

MessageReplacement rule(bool header, bool attribute, int operation, const std::string& name, const std::string& value,
                        const std::string& replacement = "n/a", const std::string& session = "")
{
    MessageReplacement r;
    r.header = header;
    r.attribute = attribute;
    r.operation = operation;
    r.name = name;
    r.value = value;
    r.replacement = replacement;
    r.session = session;
    return r;
}

constexpr int add = MessageReplacement::add, removal = MessageReplacement::remove,
              replace = MessageReplacement::replace;

} // namespace

TEST(SipLayerReplacementTest, TheTextFormHasSevenFields)
{
    MessageReplacement r;
    ASSERT_TRUE(MessageReplacement::parse("1|0|replace|From|<sip:x@y>|n/a|AB|CD", r));
    EXPECT_TRUE(r.header);
    EXPECT_FALSE(r.attribute);
    EXPECT_EQ(r.operation, replace);
    EXPECT_EQ(r.name, "From");
    EXPECT_EQ(r.value, "<sip:x@y>");
    EXPECT_EQ(r.replacement, "n/a");
    EXPECT_EQ(r.session, "AB|CD");   // the session takes the rest
    ASSERT_TRUE(MessageReplacement::parse(" 2x|-1|remove|a|b||", r));
    EXPECT_TRUE(r.header);
    EXPECT_TRUE(r.attribute);
    EXPECT_EQ(r.operation, removal);
    EXPECT_TRUE(r.session.empty());
    ASSERT_TRUE(MessageReplacement::parse("0|x|add-ish|a|b|c|", r));
    EXPECT_FALSE(r.header);
    EXPECT_FALSE(r.attribute);
    EXPECT_EQ(r.operation, add);
    EXPECT_FALSE(MessageReplacement::parse("1|0|add|X|v|", r));   // five "|"
    EXPECT_TRUE(rule(true, false, add, "X", "1", "n/a", "00ab00CD").appliesTo("00AB00cd"));
    EXPECT_FALSE(rule(true, false, add, "X", "1", "n/a", "00000001").appliesTo("00000002"));
}

TEST(SipLayerReplacementTest, HeaderParametersAreEditedInPlace)
{
    struct row {
        int operation;
        std::string parameter, replacement, value, expected;
    };
    const std::vector<row> rows = {
        {removal, "lr", "", "<sip:10.0.0.5;lr>", "<sip:10.0.0.5>"},
        {removal, "lr", "", "<sip:10.0.0.5;lr;x=1>", "<sip:10.0.0.5;x=1>"},
        {removal, "b", "", "a, b, c", "a, c"},
        {replace, "tag=1", "tag=2", "<sip:10.0.0.5>;tag=1;x=y", "<sip:10.0.0.5>;tag=2;x=y"},
        {replace, "tag=1", "tag=2", "tag=1", "tag=2"},
        {add, "x=1", "", "<sip:10.0.0.5>;tag=9", "<sip:10.0.0.5; x=1>;tag=9"},
        {add, "x=1", "", "a;b", "a;b; x=1"},
        {add, "x=1", "", "a", "a, x=1"},
        {add, "x=1", "", "a;x=1", "a;x=1"},        // found: nothing to add
        {removal, "lr", "", "<sip:a>", "<sip:a>"},   // not found: nothing to remove
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value + " " + r.parameter);
        std::string value = r.value;
        EXPECT_EQ(editHeaderParameter(value, rule(true, true, r.operation, "Route", r.parameter, r.replacement)),
                  value != r.value || r.expected != r.value);
        EXPECT_EQ(value, r.expected);
    }
}

TEST(SipLayerReplacementTest, TheSdpPassRewritesLinesAndNormalisesLineEnds)
{
    const std::string offer = "v=0\r\nc=IN IP4 10.0.0.10\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    struct row {
        const char* name;
        std::string body;
        std::vector<MessageReplacement> rules;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"add", offer, {rule(false, false, add, "a", "sendonly")}, offer + "a=sendonly\r\n"},
        {"replace by prefix", offer, {rule(false, false, replace, "c", "IN IP4 10.0.0.1", "IN IP4 10.0.0.2")},
         "v=0\r\nc=IN IP4 10.0.0.2\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"remove", offer, {rule(false, false, removal, "a", "rtpmap:0")}, "v=0\r\nc=IN IP4 10.0.0.10\r\nm=audio 4000 RTP/AVP 0\r\n"},
        {"no rules: LF ends and empty lines", "v=0\n\nc=IN IP4 1.2.3.4\r\n\r\ns=x", {}, "v=0\r\nc=IN IP4 1.2.3.4\r\ns=x\r\n"},
        {"replace goes on with the new line",
         "a=x\r\n",
         {rule(false, false, replace, "a", "x", "y"), rule(false, false, replace, "a", "y", "z")},
         "a=z\r\n"},
        {"header rules are not SDP rules", offer, {rule(true, false, removal, "a", "rtpmap")}, offer},
        {"letter case counts", offer, {rule(false, false, removal, "A", "rtpmap")}, offer},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(rewriteSdp(r.body, r.rules), r.expected);
    }
}

TEST(SipLayerReplacementTest, EverySdpAddRuleGivesALineOfItsOwn)
{
    const std::vector<std::pair<std::string, std::string>> added = {
        {"a", "label:1"}, {"a", "label:2"}, {"m", "video 21640 RTP/AVP 96"}, {"a", "rtpmap:96 H264/90000"},
        {"a", "sendrecv"}};
    for (size_t count : {2u, 3u, 5u}) {
        for (const std::string& offer : {std::string("v=0\r\ns=x\r\nm=audio 4000 RTP/AVP 0\r\n"),
                                         std::string("v=0\ns=x\nm=audio 4000 RTP/AVP 0")}) {
            SCOPED_TRACE(std::to_string(count) + " rules on " + offer);
            std::vector<MessageReplacement> rules;
            std::string expected = "v=0\r\ns=x\r\nm=audio 4000 RTP/AVP 0\r\n";
            for (size_t i = 0; i < count; ++i) {
                rules.push_back(rule(false, false, add, added[i].first, added[i].second));
                expected += added[i].first + "=" + added[i].second + "\r\n";
            }
            EXPECT_EQ(rewriteSdp(offer, rules), expected);

            // In a request: the body as above, and a Content-Length that counts it.
            XPTransaction t(nullptr, "192.0.2.20", 5070, true, "INVITE", nullptr);
            ASSERT_TRUE(t.Parse("INVITE sip:b@192.0.2.20 SIP/2.0\nCSeq: 1 INVITE\n\n"));
            t.AddBody(offer, "application/sdp");
            applyReplacements(&t, rules, "00000001", nullptr);
            std::unique_ptr<XPMessage> m(t.BuildMessage());
            EXPECT_EQ(m->GetBody(), expected);
            EXPECT_NE(m->GetHead().find("Content-Length: " + std::to_string(expected.size()) + "\r\n"), std::string::npos)
                << m->GetHead();
        }
    }
}

TEST(SipLayerReplacementTest, HeaderRulesActOnTheirOwnNameOnly)
{
    XPTransaction t(nullptr, "192.0.2.20", 5070, true, "MESSAGE", nullptr);
    ASSERT_TRUE(t.Parse("MESSAGE sip:a@b SIP/2.0\nFrom: <sip:x@y>;tag=1\nf: <sip:z@y>;tag=2\nRoute: <sip:p;lr>\n"
                        "Subject: old\nContent-Length: 0\n\n"));
    const std::vector<MessageReplacement> rules = {
        rule(true, false, replace, "From", "<sip:new@y>;tag=3"),
        rule(true, false, removal, "Subject", "n/a"),
        rule(true, false, add, "X-Added", "yes"),
        rule(true, true, removal, "Route", "lr"),
        rule(true, false, add, "X-Other", "no", "n/a", "0000FFFF"),   // another dialog's
        rule(true, false, replace, "X-Added", "changed"),               // added lines are edited too
    };
    std::vector<std::string> refused;
    applyReplacements(&t, rules, "00000001", &refused);
    EXPECT_TRUE(refused.empty());
    std::unique_ptr<XPMessage> m(t.BuildMessage());
    const std::string head = m->GetHead();
    EXPECT_NE(head.find("From: <sip:new@y>;tag=3\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("f: <sip:z@y>;tag=2\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Subject"), std::string::npos) << head;
    EXPECT_NE(head.find("Route: <sip:p>\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Added: changed\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Other"), std::string::npos) << head;
}

TEST(SipLayerReplacementTest, AResultBeyondALineIsRefusedNotCut)
{
    XPTransaction t(nullptr, "192.0.2.20", 5070, true, "MESSAGE", nullptr);
    ASSERT_TRUE(t.Parse("MESSAGE sip:a@b SIP/2.0\nSubject: short\nContent-Length: 0\n\n"));
    const std::string longValue(1100, 'x');
    std::vector<std::string> refused;
    applyReplacements(&t,
                      {rule(true, false, replace, "Subject", longValue), rule(true, false, add, "X-Long", longValue),
                       rule(true, true, add, "Subject", "p=1")},
                      "00000001", &refused);
    EXPECT_EQ(refused.size(), 2u);
    std::unique_ptr<XPMessage> m(t.BuildMessage());
    EXPECT_NE(m->GetHead().find("Subject: short, p=1\r\n"), std::string::npos) << m->GetHead();
    EXPECT_EQ(m->GetHead().find("X-Long"), std::string::npos);
}

TEST(SipLayerReplacementTest, ADialogsMessageIsRewrittenOnceAtItsFirstSending)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    auto ep = s.layer.getEndpoint();
    SipConnection* mine = ep->NewConnection("rw-1@192.0.2.10");
    SipConnection* other = ep->NewConnection("rw-2@192.0.2.10");
    const std::string h = SipConnection::HandleText(mine->GetHandle());
    std::string lower = h;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    const MessageReplacement twice = rule(true, false, add, "X-Twice", "1");
    ep->AddReplacement(twice);
    ep->AddReplacement(twice);
    ep->AddReplacement(rule(true, false, add, "X-Mine", "1", "n/a", lower));
    ep->AddReplacement(rule(false, false, add, "a", "sendonly"));
    EXPECT_TRUE(ep->RemoveReplacement(twice));   // the first of the two
    ep->AddReplacement(twice);
    EXPECT_EQ(ep->GetReplacements().size(), 4u);

    auto message = [&](SipConnection* dialog) {
        auto* t = new XPTransaction(ep.get(), "192.0.2.20", 5070, true, "MESSAGE", dialog);
        t->Parse("MESSAGE sip:peer@192.0.2.20 SIP/2.0\nCall-ID: " + dialog->GetCallId() + "\nCSeq: 1 MESSAGE\n\n");
        t->AddBody("v=0\ns=x\n", "application/sdp");
        return std::unique_ptr<XPTransaction>(t);
    };
    auto t = message(mine);
    ep->BeforeSend(t.get());
    ep->AddReplacement(rule(true, false, add, "X-Late", "1"));
    ep->BeforeSend(t.get());   // a retransmission: the text of the first sending
    std::unique_ptr<XPMessage> first(t->BuildMessage());
    EXPECT_NE(first->GetHead().find("X-Mine: 1"), std::string::npos);
    EXPECT_EQ(first->GetHead().find("X-Late"), std::string::npos);
    size_t twiceCount = 0;
    for (size_t at = first->GetHead().find("X-Twice"); at != std::string::npos;
         at = first->GetHead().find("X-Twice", at + 1))
        ++twiceCount;
    EXPECT_EQ(twiceCount, 2u);
    EXPECT_EQ(first->GetBody(), "v=0\r\ns=x\r\na=sendonly\r\n");
    EXPECT_EQ(s.countEvents("sip_request " + h + " (> MESSAGE)\n"), 4u);   // two sendings, two events each

    auto o = message(other);
    ep->BeforeSend(o.get());
    std::unique_ptr<XPMessage> second(o->BuildMessage());
    EXPECT_EQ(second->GetHead().find("X-Mine"), std::string::npos);
    EXPECT_NE(second->GetHead().find("X-Late: 1"), std::string::npos);

    // Without a dialog: the events, no rewriting.
    XPTransaction loose(ep.get(), "192.0.2.20", 5070, true, "OPTIONS", nullptr);
    loose.Parse("OPTIONS sip:peer@192.0.2.20 SIP/2.0\nCSeq: 1 OPTIONS\n\n");
    ep->BeforeSend(&loose);
    std::unique_ptr<XPMessage> third(loose.BuildMessage());
    EXPECT_EQ(third->GetHead().find("X-Twice"), std::string::npos);
    EXPECT_EQ(s.countEvents("sip_request 00000000 (> OPTIONS)\n"), 2u);
}
