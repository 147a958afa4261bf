/*
 * Checks how SIP text becomes transactions and goes back to wire bytes, with no socket or timer
 * running. Text enters through AddLine, which classifies one line, or through Parse, which splits
 * a whole LF-terminated message into lines and body parts. The header, parameter and body lookups
 * then read the result. BuildMessage covers the opposite direction, and its output is compared
 * with what went in or parsed again. The transactions are local to their tests, and the table rows
 * use a fresh one per row, so no state passes from case to case.
 */
#include "sip/stack/XPEndPoint.h"
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vq;

namespace {

// The length is passed along with the pointer, so the copy needs no terminating zero and a zero
// byte inside the packet would not cut it short.
std::string packetText(XPMessage* m)
{
    return std::string(reinterpret_cast<const char*>(m->GetDataBytes()), m->GetDataLength());
}

// Turns CRLF wire text into the LF form that the tests here give to Parse. It removes each CR, not
// just those before an LF.
std::string noCr(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

} // namespace

TEST(XPLineTest, ClassifiesLinesByShape)
{
    // An unclassified row leaves a, b and code unused, because the loop compares them for the
    // three known kinds alone; code counts for replies only.
    struct row {
        const char* text;
        int kind;
        const char* a; // method, version or header name
        const char* b; // uri, reason or value
        int code;
    } rows[] = {
        {"SIP/2.0 180 Ringing", XP_REPLY, "SIP/2.0", "Ringing", 180},
        {"SIP/2.0 200 OK", XP_REPLY, "SIP/2.0", "OK", 200},
        {"SIP/2.0 180", XP_UNCLASSIFIED, "", "", 0},
        {"INVITE sip:10.0.0.2 SIP/2.0", XP_REQUEST, "INVITE", "sip:10.0.0.2", 0},
        {"two words", XP_UNCLASSIFIED, "", "", 0},
        {"To: <sip:10.0.0.2>;tag=99", XP_HEADER, "To", "<sip:10.0.0.2>;tag=99", 0},
        {"Max-Forwards:70", XP_HEADER, "Max-Forwards", "70", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // A new transaction per row keeps the added line at index 0. The null endpoint shows that
        // classifying a line needs none.
        XPTransaction t(nullptr, "", 0, false, "x", nullptr);
        t.AddLine(r.text);
        // The reference points into a line that t owns, so it is good only while t lives and its
        // lines are not replaced.
        const XPLine& l = *t.GetLines()[0];
        EXPECT_EQ(l.GetKind(), r.kind);
        if (r.kind == XP_REPLY) {
            EXPECT_EQ(l.GetVersion(), r.a);
            EXPECT_EQ(l.GetReason(), r.b);
            EXPECT_EQ(l.GetCode(), r.code);
        } else if (r.kind == XP_REQUEST) {
            // The request row has a colon in its URI, so a colon alone does not make a header:
            // three words ending in the version take precedence.
            EXPECT_EQ(l.GetMethod(), r.a);
            EXPECT_EQ(l.GetUri(), r.b);
            EXPECT_EQ(l.GetVersion(), "SIP/2.0");
        } else if (r.kind == XP_HEADER) {
            EXPECT_EQ(l.GetName(), r.a);
            EXPECT_EQ(l.GetValue(), r.b);
        }
    }
}

// Parameters are found on both sides of the closing bracket: lr comes from inside <...;lr> and tag
// from behind it.
TEST(XPLineTest, ParametersInsideAngleBracketsAreSplitOff)
{
    XPTransaction t(nullptr, "", 0, false, "x", nullptr);
    t.AddLine("Route: <sip:10.0.0.2;lr>;tag=12");
    t.AddLine("To: <sip:10.0.0.2>;tag=99");
    const XPLine& route = *t.GetLines()[0];
    // A parameter without a value gives an empty string and an absent one gives nullptr, as branch
    // does below. Callers can tell the two apart, but must test for null before reading.
    ASSERT_NE(route.GetParam("lr"), nullptr);
    EXPECT_STREQ(route.GetParam("lr"), "");
    EXPECT_STREQ(route.GetParam("TAG"), "12");
    std::string bare;
    t.GetHeaderNoParams("to", bare);
    EXPECT_EQ(bare, "<sip:10.0.0.2>");
    EXPECT_STREQ(t.GetHeaderParam("To", "tag"), "99");
    EXPECT_EQ(t.GetHeaderParam("To", "branch"), nullptr);
}

TEST(XPTransactionTest, ParsesRealPeerInviteInLongAndCompactForm)
{
    XPEndPoint ep("parse", 5060, 0, -1);
    // The data file has wire line ends, so they are reduced to LF before parsing.
    std::string invite = noCr(siptest::readData("sippInvite.txt"));
    XPTransaction t(&ep, "127.0.0.1", 5061, false, nullptr, nullptr);
    ASSERT_TRUE(t.Parse(invite));
    EXPECT_STREQ(t.GetMethod(), "INVITE");
    EXPECT_STREQ(t.GetRequestUri(), "sip:service@127.0.0.1:45060");
    EXPECT_STREQ(t.GetVersion(), "SIP/2.0");
    EXPECT_TRUE(t.IsRequest());
    // The last argument is the occurrence, counted from 1. With a single CSeq in the message, 0
    // and 2 both give nullptr below.
    EXPECT_STREQ(t.GetHeaderOrCompact("Call-ID", "i", 1), "1-14674@127.0.0.1");
    EXPECT_STREQ(t.GetHeader("cseq", 1), "1 INVITE");
    EXPECT_EQ(t.GetHeader("CSeq", 0), nullptr);
    EXPECT_EQ(t.GetHeader("CSeq", 2), nullptr);
    EXPECT_EQ(t.CountHeader("Content-Length"), 0); // the builder writes its own
    ASSERT_NE(t.GetBodyByType("APPLICATION/SDP"), nullptr);
    // rfind with position 0 can match at the very start only, so this is a "begins with" test.
    EXPECT_EQ(std::string(t.GetBodyByType("application/sdp")).rfind("v=0\n", 0), 0u);

    // The same message with compact names.
    std::string compact = invite;
    // Only the first pair spells out its type; the braced ones after it convert to that type. Each
    // name must occur in the text, since replace throws when find returned npos.
    for (auto [from, to] : {std::pair{"Call-ID:", "i:"}, {"Content-Type:", "c:"}, {"Via:", "v:"}})
        compact.replace(compact.find(from), std::string(from).size(), to);
    XPTransaction c(&ep, "127.0.0.1", 5061, false, nullptr, nullptr);
    ASSERT_TRUE(c.Parse(compact));
    EXPECT_STREQ(c.GetHeaderOrCompact("Call-ID", "i", 1), "1-14674@127.0.0.1");
    EXPECT_NE(c.GetHeaderOrCompact("Via", "v", 1), nullptr);
    // The body is stored under its type, so finding it here shows that "c:" was understood as the
    // content type during parsing.
    EXPECT_NE(c.GetBodyByType("application/sdp"), nullptr);
}

TEST(XPTransactionTest, ParseTable)
{
    // lines counts the start line and the headers kept, with a folded header as one: OPTIONS,
    // "Subject: one" plus " two", and To make 3. A null value means that the lookup must find
    // nothing.
    struct row {
        const char* name;
        const char* text;
        bool ok;
        int lines;
        const char* header;
        const char* value;
        int parts;
    } rows[] = {
        {"folded header", "OPTIONS sip:a SIP/2.0\nSubject: one\n two\nTo: <sip:b>\n\n", true, 3, "Subject",
         "one two", 0},
        {"next header not folded", "OPTIONS sip:a SIP/2.0\nSubject: one\nTo: <sip:b>\n\n", true, 3, "To", "<sip:b>",
         0},
        {"empty lines before start", "\n\n\nOPTIONS sip:a SIP/2.0\nTo: x\n\n", true, 2, "To", "x", 0},
        {"body without type not stored", "MESSAGE sip:a SIP/2.0\nTo: x\n\nhello\n", true, 2, "To", "x", 0},
        {"length lines both forms dropped", "SIP/2.0 200 OK\nl: 0\nContent-Length: 0\nX-Content-Length-Seen: 1\n\n",
         true, 2, "X-Content-Length-Seen", "1", 0},
        {"last line without break ignored", "OPTIONS sip:a SIP/2.0\nTo: x", true, 1, "To", nullptr, 0},
        {"nothing but blanks", "\n\n\n", false, 0, "To", nullptr, 0},
        {"sdp body by type", "INVITE sip:a SIP/2.0\nContent-Type: application/sdp\n\nv=0\n", true, 2, "c", nullptr,
         1},
        // Only a line that starts with a blank or a tab continues the header before it.
        {"tab continues a header", "OPTIONS sip:a SIP/2.0\nSubject: one\n\ttwo\nTo: <sip:b>\n\n", true, 3, "Subject",
         "one\ttwo", 0},
        {"line without colon not glued", "OPTIONS sip:a SIP/2.0\nSubject: one\ntwo three\nTo: <sip:b>\n\n", true, 3,
         "Subject", "one", 0},
        {"line without colon before the next", "OPTIONS sip:a SIP/2.0\nTo: <sip:b>\nbroken\nFrom: x\n\n", true, 3,
         "From", "x", 0},
        {"blanks only line dropped", "OPTIONS sip:a SIP/2.0\nSubject: one\n   \nTo: x\n\n", true, 3, "Subject", "one",
         0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        XPTransaction t(nullptr, "", 0, false, "x", nullptr);
        EXPECT_EQ(t.Parse(r.text), r.ok);
        EXPECT_EQ(int(t.GetLines().size()), r.lines);
        // This lookup takes the name literally. In the SDP row "c" finds nothing although a
        // Content-Type line is present, while the body is still stored as one part.
        const char* v = t.GetHeader(r.header, 1);
        if (r.value)
            EXPECT_STREQ(v, r.value);
        else
            EXPECT_EQ(v, nullptr);
        EXPECT_EQ(t.GetContent().GetCount(), r.parts);
    }
}

// A line that is neither a header nor the continuation of one is left out of the message and
// counted; a reply line among the headers does not turn a request into a reply.
TEST(XPTransactionTest, LinesWithoutAHeaderNameAreDroppedAndCounted)
{
    XPTransaction t(nullptr, "", 0, false, "x", nullptr);
    ASSERT_TRUE(t.Parse("OPTIONS sip:a SIP/2.0\nTo: <sip:b>\nSIP/2.0 200 OK\nno colon here\nFrom: x\n   \n"
                        "Subject: one\n two\n\n"));
    // The three are the reply line, "no colon here" and the line of blanks. The start line, To,
    // From and the folded Subject remain, which makes 4 lines. The blanks do not end the headers,
    // or Subject would be missing.
    EXPECT_EQ(t.GetDroppedLines(), 3);
    EXPECT_EQ(int(t.GetLines().size()), 4);
    EXPECT_STREQ(t.GetMethod(), "OPTIONS");
    EXPECT_EQ(t.GetReplyCode(), -1);
    EXPECT_STREQ(t.GetHeader("To", 1), "<sip:b>");
    EXPECT_STREQ(t.GetHeader("Subject", 1), "one two");
    XPTransaction clean(nullptr, "", 0, false, "x", nullptr);
    ASSERT_TRUE(clean.Parse("OPTIONS sip:a SIP/2.0\nTo: <sip:b>\n\n"));
    // The empty line that ends the headers is not counted as dropped.
    EXPECT_EQ(clean.GetDroppedLines(), 0);
    // White space before the colon still names a header (RFC 3261 HCOLON), and may be folded.
    XPTransaction spaced(nullptr, "", 0, false, "x", nullptr);
    ASSERT_TRUE(spaced.Parse("OPTIONS sip:a SIP/2.0\nTo : <sip:b>\nSubject\t: one\n two\n\n"));
    EXPECT_EQ(spaced.GetDroppedLines(), 0);
    EXPECT_STREQ(spaced.GetHeader("To", 1), "<sip:b>");
    EXPECT_STREQ(spaced.GetHeader("Subject", 1), "one two");
}

TEST(XPContentTest, MultipartSplitKeepsPartsInOrder)
{
    // The boundary is quoted in the header but bare in the delimiter lines. The preamble belongs
    // to no part, and the closing --xyz-- opens no third one.
    const char* text = "INVITE sip:a SIP/2.0\n"
                       "Content-Type: multipart/mixed;boundary=\"xyz\"\n"
                       "\n"
                       "preamble\n"
                       "--xyz\n"
                       "Content-Type: application/sdp\n"
                       "\n"
                       "v=0\n"
                       "--xyz\n"
                       "Content-Type: application/isup; charset=x\n"
                       "\n"
                       "isup body\n"
                       "--xyz--\n";
    XPTransaction t(nullptr, "", 0, false, "x", nullptr);
    ASSERT_TRUE(t.Parse(text));
    ASSERT_EQ(t.GetContent().GetCount(), 2);
    EXPECT_STREQ(t.GetContent().GetType(0), "application/sdp");
    EXPECT_STREQ(t.GetContent().GetBody(0), "v=0\n");
    EXPECT_STREQ(t.GetContent().GetType(1), "application/isup; charset=x");
    EXPECT_STREQ(t.GetContent().GetBody(1), "isup body\n");
    // The type is compared as a whole, parameters included: the stored "application/isup;
    // charset=x" does not answer to "application/isup".
    EXPECT_EQ(t.GetBodyByType("application/isup"), nullptr);
}

TEST(XPTransactionTest, BuildWritesOneTypeAndOneLengthInBothNameForms)
{
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "long");
        XPEndPoint ep("build", 5060, 0, -1);
        ep.SetCompressedHeaders(compact);
        XPTransaction t(&ep, "10.0.0.9", 5070, true, "Invite", nullptr);
        t.AddLine("INVITE sip:b@10.0.0.9 SIP/2.0");
        // This line competes with the type that two bodies call for. The built message must carry
        // the multipart type in its place, not both.
        t.AddLine("Content-Type: text/plain");
        t.AddBody("v=0\r\n", "application/sdp");
        t.AddBody("second\r\n", "text/plain");
        // The built message belongs to the caller, so the unique_ptr deletes it.
        std::unique_ptr<XPMessage> m(t.BuildMessage());
        const std::string out = packetText(m.get());
        // The boundary value itself starts with two dashes. A delimiter puts two more in front,
        // giving ----my-boundary, and the closing one adds two behind.
        const std::string typeLine = std::string(compact ? "c" : "Content-Type") +
                                     ": multipart/mixed;boundary=\"--my-boundary\"\r\n";
        EXPECT_NE(out.find(typeLine), std::string::npos) << out;
        // Adding 2 keeps the line break of the last header but leaves out the empty line and the
        // bodies, whose own Content-Type lines must not be counted.
        const std::string head = out.substr(0, out.find("\r\n\r\n") + 2);
        size_t typeLines = 0;
        // Looks at the text behind each line break, so the start line is passed over. The lengths
        // 2 and 13 are those of "c:" and "Content-Type:". At the last break the compare starts at
        // the end of head, which is allowed and matches nothing.
        for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 1))
            typeLines += head.compare(at + 2, compact ? 2 : 13, compact ? "c:" : "Content-Type:") == 0;
        EXPECT_EQ(typeLines, 1u) << head;
        EXPECT_NE(out.find("----my-boundary\r\nMIME-Version: 1.0\r\nContent-Type: application/sdp\r\n"),
                  std::string::npos);
        EXPECT_NE(out.find("----my-boundary--\r\n"), std::string::npos);
        // The leading line break ties the match to the start of a line, so a short "l: " cannot be
        // found inside another header.
        const std::string lengthName = compact ? "\r\nl: " : "\r\nContent-Length: ";
        const size_t at = out.find(lengthName);
        ASSERT_NE(at, std::string::npos);
        const size_t bodyAt = out.find("\r\n\r\n") + 4;
        // stoul stops at the CR behind the digits. The expected number is whatever follows the
        // empty line, delimiters included.
        EXPECT_EQ(std::stoul(out.substr(at + lengthName.size())), out.size() - bodyAt);
        EXPECT_EQ(m->GetTag(), "Invite");
        EXPECT_EQ(m->GetAddress(), "10.0.0.9");
        EXPECT_EQ(m->GetPort(), 5070);

        // The multipart body written reads back as the same two parts.
        XPTransaction back(&ep, "", 0, false, nullptr, nullptr);
        ASSERT_TRUE(back.Parse(noCr(out)));
        ASSERT_EQ(back.GetContent().GetCount(), 2);
        EXPECT_STREQ(back.GetContent().GetType(1), "text/plain");
        // The part reads back with two line ends: its own and the one written before the next
        // delimiter, which the parser leaves in the body.
        EXPECT_STREQ(back.GetContent().GetBody(1), "second\n\n");
    }
}

TEST(XPTransactionTest, RebuildingAParsedPeerMessageReproducesIt)
{
    XPEndPoint ep("rebuild", 5060, 0, -1);
    for (const char* file : {"sippInvite.txt", "baresipInvite.txt", "sipp200.txt"}) {
        SCOPED_TRACE(file);
        const std::string wire = siptest::readData(file);
        XPTransaction t(&ep, "127.0.0.1", 5061, false, nullptr, nullptr);
        ASSERT_TRUE(t.Parse(noCr(wire)));
        std::unique_ptr<XPMessage> m(t.BuildMessage());
        const std::string out = packetText(m.get());
        // Same lines in the same order, the body with LF line ends as it was received; the
        // length line is our own and counts what is written.
        auto withoutLength = [](std::string text) {
            // Empties the length line but leaves its line break, so its place among the headers is
            // still compared. The text must contain the long name, since erase throws on npos.
            const size_t at = text.find("Content-Length:");
            text.erase(at, text.find('\n', at) - at);
            // An empty value is written after ": " (a header of no value stays one).
            for (size_t e = text.find(": \n"); e != std::string::npos; e = text.find(": \n"))
                text.erase(e + 1, 1);
            return text;
        };
        EXPECT_EQ(withoutLength(noCr(out)), withoutLength(noCr(wire)));
        const size_t lengthAt = out.find("Content-Length: ");
        ASSERT_NE(lengthAt, std::string::npos);
        // 16 is the length of "Content-Length: ", so the conversion starts at the first digit.
        EXPECT_EQ(std::stoul(out.substr(lengthAt + 16)), out.size() - (out.find("\r\n\r\n") + 4));
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(wire.begin(), wire.end(), '\n'));
        // First and last occurrence being the same means that exactly one length line was written.
        EXPECT_EQ(out.find("Content-Length:"), out.rfind("Content-Length:"));
    }
}

TEST(XPTransactionTest, MatchesHeadersComparesAsNumbersOrText)
{
    XPTransaction a(nullptr, "", 0, true, "a", nullptr);
    a.AddLine("CSeq: 7 INVITE")->AddLine("Call-ID: abc");
    XPTransaction b(nullptr, "", 0, false, "b", nullptr);
    b.AddLine("CSeq: 7 ACK")->AddLine("i: ABC");
    // As numbers, "7 INVITE" and "7 ACK" are both 7. The Call-ID matches across the long and
    // compact names and regardless of letter case.
    EXPECT_TRUE(a.MatchesHeaders(&b, true, "CSeq", nullptr, "Call-ID", "i", false, true));
    EXPECT_FALSE(a.MatchesHeaders(&b, true, "CSeq", nullptr, nullptr, nullptr, true, false));
    // Compared as text, the whole values count, and "7 INVITE" differs from "7 ACK".
    EXPECT_FALSE(a.MatchesHeaders(&b, false, "CSeq", nullptr, nullptr, nullptr, false, false));
    XPTransaction none(nullptr, "", 0, false, "c", nullptr);
    // A header that the other transaction lacks is no match, even in a numeric comparison.
    EXPECT_FALSE(a.MatchesHeaders(&none, true, "CSeq", nullptr, nullptr, nullptr, false, false));
}

TEST(XPTransactionTest, LimitsCutWithoutOverflow)
{
    XPTransaction t(nullptr, "", 0, false, "x", nullptr);
    t.AddLine("X-Long: " + std::string(5000, 'a'));
    // The limit covers the whole line: "X-Long: " takes 8 characters, and the value gets the rest.
    EXPECT_EQ(t.GetLines()[0]->GetValue().size(), XP_TEXT_MAX - 8);
    for (int i = 0; i < 300; ++i)
        t.AddBody("b", "text/plain");
    EXPECT_EQ(t.GetContent().GetCount(), XP_MAX_PARTS);
    // The list is full at this point, so without clearing it index 0 would still hold the first
    // "b".
    t.GetContent().Clear();
    t.AddBody(std::string(40000, 'b'), "text/plain");
    EXPECT_EQ(std::string(t.GetContent().GetBody(0)).size(), XP_BODY_MAX);
}
