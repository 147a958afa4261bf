#include "core/msg.h"
#include "applayers/header.h"
#include <vector>

#include <gtest/gtest.h>

using namespace vq;

namespace {

class collectingLayer : public header {
public:
    collectingLayer() : header("textlayer") {}
    int onMessage(msg& packet) override
    {
        const char* text = reinterpret_cast<const char*>(packet.getData(-1));
        messages.emplace_back(text, size_t(packet.getLength(-1)));
        terminated = terminated && text[packet.getLength(-1)] == '\0';
        return 1;
    }
    void feed(const std::string& text, const std::string& sourcePort, void* connection = nullptr)
    {
        msg p;
        p.setData(text.data(), int(text.size()));
        p.setL3Source("10.0.0.1");
        p.setL4Source(sourcePort);
        p.setL3Destination("10.0.0.2");
        p.setL4Destination("5060");
        p.setConnection(connection);
        EXPECT_EQ(sendUp(p), 2);
    }
    std::vector<std::string> messages;
    bool terminated = true;
};

const std::string a = "MESSAGE sip:b SIP/2.0\r\nl: 3\r\n\r\nabc";
const std::string b = "MESSAGE sip:b SIP/2.0\r\nContent-Length: 2\r\n\r\nxy";

} // namespace

TEST(HeaderLayerTest, ReassemblesWholeMessagesPerConnection)
{
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> chunks; // text, source port
        std::vector<std::string> messages;
        size_t pending;
    };
    const std::string chunkedBody = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n0\r\n\r\n";
    const std::vector<row> rows = {
        {"two in one chunk", {{a + b, "1"}}, {a, b}, 0},
        {"keep-alive dropped", {{"\r\n\r\n", "1"}, {a, "1"}}, {a}, 0},
        {"split over chunks", {{a.substr(0, 10), "1"}, {a.substr(10) + b.substr(0, 30), "1"}, {b.substr(30), "1"}},
         {a, b}, 0},
        {"connections kept apart", {{a.substr(0, 20), "1"}, {b, "2"}, {a.substr(20), "1"}}, {b, a}, 0},
        {"chunked body", {{chunkedBody.substr(0, 50), "1"}, {chunkedBody.substr(50), "1"}}, {chunkedBody}, 0},
        {"length that is no number drops the text", {{"X sip:b SIP/2.0\r\nContent-Length: x\r\n\r\n", "1"}, {a, "1"}},
         {a}, 0},
        {"body waits", {{"X sip:b SIP/2.0\r\nContent-Length: 10\r\n\r\nabc", "1"}}, {}, 42},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        collectingLayer layer;
        for (const auto& [text, port] : r.chunks)
            layer.feed(text, port);
        EXPECT_EQ(layer.messages, r.messages);
        EXPECT_TRUE(layer.terminated);
        EXPECT_EQ(layer.pendingBytes(), r.pending);
    }
}

TEST(HeaderLayerTest, BuffersAreBoundedAndGoWithTheirConnection)
{
    collectingLayer layer;
    int connection = 0;
    layer.feed("X sip:b SIP/2.0\r\nContent-Length: 10\r\n\r\nabc", "1", &connection);
    EXPECT_GT(layer.pendingBytes(), 0u);
    layer.onNotification("Disconnected", nullptr, &connection);
    EXPECT_EQ(layer.pendingBytes(), 0u);

    // Text without an end of headers goes once it passes 512 KB.
    const std::string line(400, 'h');
    for (size_t sent = 0; sent <= header::maxBuffer; sent += line.size() + 2)
        layer.feed(line + "\r\n", "7");
    EXPECT_LT(layer.pendingBytes(), header::maxBuffer);

    // At most 64 connections wait; the oldest goes first.
    for (int i = 0; i < 100; ++i)
        layer.feed("X sip:b SIP/2.0\r\n", std::to_string(1000 + i));
    EXPECT_EQ(layer.pendingBytes(), header::maxBuffers * 17);
    EXPECT_TRUE(layer.messages.empty());
}

TEST(HeaderLayerTest, ADatagramIsOneMessageWithoutCarryOver)
{
    protocol datagrams("udp");
    collectingLayer layer;
    ASSERT_TRUE(datagrams.addProtocol("header", &layer));
    layer.feed(a + b.substr(0, b.size() - 2), "1");
    layer.feed("xy", "1"); // would complete the body of b with carry-over
    EXPECT_EQ(layer.messages, std::vector<std::string>{a});
    EXPECT_EQ(layer.pendingBytes(), 0u);
    datagrams.removeProtocol("header");
}

// How a stream's text is cut: the body length from its header lines, and what can never become
// a message.
TEST(HeaderLayerTest, FramesByLengthChunksOrGet)
{
    struct row {
        const char* name;
        std::string text;
        long length; // -1 garbage, 0 incomplete
        long headerLength;
    };
    const std::string post = "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    const std::vector<row> rows = {
        {"get line alone", "GET / HTTP/1.1\r\n\r\n", 18, 18},
        {"length after get overrides 0", "GET / HTTP/1.1\r\ncontent-length: 2\r\n\r\nxyz", 39, 37},
        {"bare LF endings", "GET / X\nHost: a\n\n", 17, 17},
        {"bare CR endings", "GET / X\rHost: a\r\rGET", 17, 17},
        {"CR at the end waits for its LF", "GET / X\r\n\r", 0, 0},
        {"sip compact l", "MESSAGE a SIP/2.0\nL: 1\n\nzq", 25, 24},
        {"blank before colon is no header line", "POST / X\nContent-Length : 1\n\nz", 0, 0},
        {"post without length waits", "POST / X\r\n\r\nabc", 0, 0},
        {"capital Chunked is no chunked coding", "POST / X\nTransfer-Encoding: Chunked\n\n0\n\n", 0, 0},
        {"negative length", "POST / X\nContent-Length: -5\n\nabc", -1, 0},
        {"length beyond the cut-off", "POST / X\nContent-Length: 1048577\n\n", -1, 0},
        {"chunked", "POST / X\nTransfer-Encoding: chunked\n\n5\r\nhello\r\n0\r\n\r\n", 52, 37},
        {"chunk extension", "POST / X\nTransfer-Encoding: chunked\n\n1;a=b\r\nh\r\n0\r\n\r\n", 52, 37},
        {"chunk data missing", "POST / X\nTransfer-Encoding: chunked\n\n5\r\nhel", 0, 0},
        {"chunk size overflows", "POST / X\nTransfer-Encoding: chunked\n\n1000000000\r\n", -1, 0},
        {"chunk size no number", "POST / X\nTransfer-Encoding: chunked\n\nzz\r\n", -1, 0},
        {"over-long header line", "GET / X\r\n" + std::string(600, 'a') + "\r\n\r\n", -1, 0},
        {"post with body", post, long(post.size()), long(post.size()) - 3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const header::framing f = header::frame(r.text, false);
        EXPECT_EQ(f.length, r.length);
        if (r.length > 0) {
            EXPECT_EQ(f.headerLength, r.headerLength);
        }
    }
    // A datagram without length information is the whole datagram.
    EXPECT_EQ(header::frame("OPTIONS a SIP/2.0\r\n\r\nbody", true).length, 25);
}

TEST(HeaderLayerTest, MessagesCarryTheirBodyAndUnframedTextGoes)
{
    struct bodyLayer : collectingLayer {
        int onMessage(msg& packet) override
        {
            bodies.emplace_back(packet.getBody() ? std::string(packet.getBody(), size_t(packet.getBodyLength())) : "?");
            return collectingLayer::onMessage(packet);
        }
        std::vector<std::string> bodies;
    } layer;
    layer.feed("POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n\r\n", "1");
    EXPECT_EQ(layer.bodies, (std::vector<std::string>{"abc", ""}));
    EXPECT_EQ(layer.pendingBytes(), 0u);

    // A POST without length information waits, and goes once it passes the limit.
    layer.feed("POST / HTTP/1.1\r\n\r\n", "2");
    EXPECT_GT(layer.pendingBytes(), 0u);
    layer.feed(std::string(header::maxUnframed, 'x'), "2");
    EXPECT_EQ(layer.pendingBytes(), 0u);

    // An append beyond the cut-off empties the connection's text.
    layer.feed("POST / HTTP/1.1\r\nContent-Length: 1048560\r\n\r\n", "3");
    layer.feed(std::string(1048560, 'y'), "3");
    EXPECT_EQ(layer.pendingBytes(), 0u);
    EXPECT_EQ(layer.bodies.size(), 2u);
}
