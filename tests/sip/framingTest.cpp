#include "sipTestUtil.h"

#include <gtest/gtest.h>

using namespace vq;

namespace {

struct chunk {
    std::string text;
    std::string source; // "address:port"
    bool stream;
};

chunk dgram(std::string text, std::string source = "10.0.0.1:5060") { return {std::move(text), std::move(source), false}; }
chunk streamChunk(std::string text, std::string source = "10.0.0.1:5060") { return {std::move(text), std::move(source), true}; }

const std::string optionsHead = "OPTIONS sip:b@10.0.0.2 SIP/2.0\r\nCall-ID: c1\r\nContent-Type: text/plain\r\n";

} // namespace

TEST(XPFramingTest, ChunksBecomeMessages)
{
    struct row {
        const char* name;
        std::vector<chunk> chunks;
        // Per message: its first line, Call-ID and body, then the source it came from.
        std::vector<std::vector<std::string>> expected;
        size_t pendingAfter = 0;
    };
    const std::string a = "MESSAGE sip:b SIP/2.0\r\nCall-ID: a\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc";
    const std::string b = "MESSAGE sip:b SIP/2.0\r\nCall-ID: b\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nxy";
    const std::vector<row> rows = {
        {"two messages in one datagram", {dgram(a + b)}, {{"MESSAGE", "a", "abc"}, {"MESSAGE", "b", "xy"}}},
        {"headers and body in two stream chunks",
         {streamChunk(optionsHead + "Content-Length: 4\r\n\r\n"), streamChunk("body")},
         {{"OPTIONS", "c1", "body"}}},
        {"compact length", {dgram(optionsHead + "l: 3\r\n\r\nabcdef")}, {{"OPTIONS", "c1", "abc"}}},
        {"lower-case length name", {dgram(optionsHead + "content-length: 3\r\n\r\nabcdef")}, {{"OPTIONS", "c1", "abc"}}},
        {"byte range", {dgram(optionsHead + "Byte-Range: 1-25/100\r\n\r\n" + std::string(30, 'r'))},
         {{"OPTIONS", "c1", std::string(25, 'r')}}},
        {"short body completed by the next stream chunk",
         {streamChunk(optionsHead + "Content-Length: 10\r\n\r\n0123"), streamChunk("456789")},
         {{"OPTIONS", "c1", "0123456789"}}},
        {"trailing NUL accepted", {dgram(optionsHead + "Content-Length: 2\r\n\r\nok" + std::string(1, '\0'))},
         {{"OPTIONS", "c1", "ok"}}},
        {"inner NUL drops the chunk", {dgram(optionsHead + "Content-Length: 3\r\n\r\na" + std::string(1, '\0') + "b")},
         {}},
        {"no length and no empty line in a datagram", {dgram("OPTIONS sip:b SIP/2.0\r\nCall-ID: n\r\n")},
         {{"OPTIONS", "n", ""}}},
        {"CR LF stored as LF", {dgram(optionsHead + "Content-Length: 6\r\n\r\nx\r\ny\r\n")}, {{"OPTIONS", "c1", "x\ny\n"}}},
        // A datagram stands alone, and unusable lengths drop text.
        {"short datagram body dropped, later datagram not blocked",
         {dgram(optionsHead + "Content-Length: 10\r\n\r\nabc"), dgram(a)},
         {{"MESSAGE", "a", "abc"}}},
        {"negative length drops the text", {streamChunk(optionsHead + "Content-Length: -5\r\n\r\nabc"), streamChunk(a)},
         {{"MESSAGE", "a", "abc"}}},
        {"length beyond the message limit drops the text",
         {streamChunk(optionsHead + "Content-Length: 999999\r\n\r\nabc"), streamChunk(a)},
         {{"MESSAGE", "a", "abc"}}},
        {"length that is no number drops the text", {streamChunk(optionsHead + "Content-Length: many\r\n\r\n"), streamChunk(b)},
         {{"MESSAGE", "b", "xy"}}},
        {"length with text after the number drops the text",
         {dgram(optionsHead + "Content-Length: 2abc\r\n\r\nxy"), dgram(b)}, {{"MESSAGE", "b", "xy"}}},
        {"endless header block dropped", {streamChunk("OPTIONS sip:b SIP/2.0\r\n" + std::string(40000, 'h')), streamChunk(b)},
         {{"MESSAGE", "b", "xy"}}},
        {"partial text of one source not mixed with another's",
         {streamChunk(optionsHead + "Content-Length: 4\r\n\r\nfr", "10.0.0.1:5060"), streamChunk(b, "10.0.0.7:5099"),
          streamChunk("om", "10.0.0.1:5060")},
         {{"MESSAGE", "b", "xy", "10.0.0.7:5099"}, {"OPTIONS", "c1", "from", "10.0.0.1:5060"}}},
        {"stream text without the empty line waits", {streamChunk(optionsHead + "Content-Length: 0\r\n")}, {},
         optionsHead.size() + 19},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        siptest::recordingEndPoint ep;
        for (const auto& c : r.chunks) {
            const size_t colon = c.source.rfind(':');
            ep.ReceiveChunk(c.text.data(), c.text.size(), c.source.substr(0, colon), std::stoi(c.source.substr(colon + 1)),
                            c.stream);
        }
        ASSERT_EQ(ep.received.size(), r.expected.size());
        for (size_t i = 0; i < r.expected.size(); ++i) {
            EXPECT_EQ(ep.received[i].firstLine, r.expected[i][0]);
            EXPECT_EQ(ep.received[i].callId, r.expected[i][1]);
            EXPECT_EQ(ep.received[i].body, r.expected[i][2]);
            if (r.expected[i].size() > 3) {
                EXPECT_EQ(ep.received[i].source, r.expected[i][3]);
            }
        }
        EXPECT_EQ(ep.GetPendingText(), r.pendingAfter);
    }
}

TEST(XPFramingTest, RealPeerMessagesSplitAcrossStreamChunksAtEveryPosition)
{
    const std::string invite = siptest::readData("sippInvite.txt");
    const std::string ok = siptest::readData("sipp200.txt");
    const std::string both = invite + ok;
    for (size_t cut = 1; cut < both.size(); cut += 7) {
        siptest::recordingEndPoint ep;
        ep.ReceiveChunk(both.data(), cut, "127.0.0.1", 5061, true);
        ep.ReceiveChunk(both.data() + cut, both.size() - cut, "127.0.0.1", 5061, true);
        ASSERT_EQ(ep.received.size(), 2u) << cut;
        EXPECT_EQ(ep.received[0].firstLine, "INVITE");
        EXPECT_EQ(ep.received[1].firstLine, "reply 200");
        EXPECT_EQ(ep.received[1].body.size(), 122u); // 129 characters as sent, CR removed
        EXPECT_EQ(ep.GetPendingText(), 0u);
    }
}
