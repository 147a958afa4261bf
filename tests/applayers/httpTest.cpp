// The http layer without a network: content types, URLs of "Get", its parameters and "Push_Content"
// into a file, and requests fed from below answered down through a recording layer.
#include "agent/tempHome.h"
#include "applayers/http.h"
#include "core/msg.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace vq::test {
namespace {

TEST(HttpLayerTest, ContentTypeFollowsTheFirstExtensionFound)
{
    struct row {
        const char* path;
        const char* type;
    };
    for (const row& r : {row{"/a.png.txt", "image/png"}, {"/x.gif", "image/gif"}, {"/p.jpg", "image/jpeg"},
                         {"/i.html", "text/html"}, {"/t.txt", "text/plain"}, {"/d.xml", "text/xml"},
                         {"/none", "text/html"}}) {
        SCOPED_TRACE(r.path);
        EXPECT_STREQ(http::contentTypeName(http::contentTypeOf(r.path)), r.type);
    }
}

TEST(HttpLayerTest, UrlsKeepThePathsCaseAndPickThePort)
{
    struct row {
        const char* url;
        const char* host;
        int port;
        const char* path;
    };
    for (const row& r : {row{"http://Host.Example", "host.example", 80, "/"},
                         {"https://h", "h", 443, "/"},
                         {"https://h:8443/a", "h", 8443, "/a"},
                         {"https://h:80/a", "h", 443, "/a"},
                         {"http://10.0.0.1:8000/Dir/F.bin", "10.0.0.1", 8000, "/Dir/F.bin"},
                         {"h:81/x", "h", 81, "/x"},
                         {"http://[fe80::1]:82/y", "fe80::1", 82, "/y"}}) {
        SCOPED_TRACE(r.url);
        http::urlParts u;
        ASSERT_TRUE(http::splitHttpUrl(r.url, u));
        EXPECT_EQ(u.host, r.host);
        EXPECT_EQ(u.port, r.port);
        EXPECT_EQ(u.path, r.path);
    }
    http::urlParts u;
    for (const char* bad : {"http://h:70000/", "http://h:8x/", "http:///x"})
        EXPECT_FALSE(http::splitHttpUrl(bad, u)) << bad;
}

// Records what the layer above sends down.
class recorder : public protocol {
public:
    recorder() : protocol("tcp", true) {}
    int sendDown(std::unique_ptr<msg> packet) override
    {
        std::lock_guard g(lock);
        sent.emplace_back(reinterpret_cast<const char*>(packet->getData(-1)), size_t(packet->getLength(-1)));
        events.push_back(packet->getEventText());
        destinations.push_back(packet->getL3Destination() + ":" + packet->getL4Destination());
        return 1;
    }
    std::mutex lock;
    std::vector<std::string> sent, events, destinations;
};

class httpLayer : public tempHome {
protected:
    void SetUp() override
    {
        tempHome::SetUp();
        ASSERT_TRUE(below.addProtocol("http", &layer));
        layer.setEventCallback([this](const std::string& line, void*) { events.push_back(line); }, nullptr);
    }
    void TearDown() override
    {
        below.removeProtocol("http");
        tempHome::TearDown();
    }
    void request(const std::string& text)
    {
        msg p;
        p.setData(text.data(), int(text.size()));
        p.setL3Source("10.0.0.1");
        p.setL4Source("4000");
        p.setL3Destination("10.0.0.2");
        p.setL4Destination("80");
        layer.sendUp(p);
    }
    bool query(const std::string& line)
    {
        std::string result;
        return layer.query({line}, result) && result == "ok";
    }
    recorder below;
    http layer;
    std::vector<std::string> events;
};

TEST_F(httpLayer, AnswersAndEventsFollowTheRequest)
{
    ASSERT_TRUE(query("Push_Content none two  blanks"));
    request("GET /x.txt HTTP/1.1\r\n\r\n");
    ASSERT_EQ(below.sent.size(), 1u);
    EXPECT_EQ(below.sent[0], "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\ntwo  blanks");
    EXPECT_EQ(below.events[0], "terminate");
    EXPECT_EQ(below.destinations[0], "10.0.0.1:4000");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NE(events[0].find(" request rx GET /x.txt HTTP/1.1\n"), std::string::npos) << events[0];
    EXPECT_NE(events[1].find(" response tx 200 /x.txt HTTP/1.1\n"), std::string::npos) << events[1];

    // Four words, other methods: no answer; control characters of the wire reach no event line.
    request("GET /a b HTTP/1.1\r\n\r\n");
    request("PUT /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(below.sent.size(), 1u);
    request("POST /f\x01 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_EQ(below.sent.size(), 2u);
    EXPECT_NE(below.sent[1].find("<title>Posted</title>"), std::string::npos);
    bool sawPost = false;
    for (const std::string& e : events) {
        EXPECT_EQ(e.find('\x01'), std::string::npos);
        sawPost = sawPost || e.find(" response postBodyRx 6 /f. 616263\n") != std::string::npos;
    }
    EXPECT_TRUE(sawPost);
}

TEST_F(httpLayer, ParametersAndFilesStayInsideTheAllowedFolders)
{
    EXPECT_TRUE(layer.set("Persistent_Connection", "2"));
    EXPECT_TRUE(layer.set("Wait_To_Respond", "0"));
    EXPECT_TRUE(layer.set("Base_Path", "site"));
    EXPECT_FALSE(layer.set("Base_Path", "/etc"));
    EXPECT_FALSE(layer.set("Base_Path", "../x"));
    const std::string listing = layer.get();
    EXPECT_NE(listing.find("Base_Path \"site\"\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Persistent_Connection \"1\"\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Wait_To_Respond \"0\""), std::string::npos) << listing;

    ASSERT_TRUE(query("Push_Content pages/new/p.html <b>x</b>"));
    EXPECT_EQ(readFile(home() + "pages/new/p.html"), "<b>x</b>");
    EXPECT_FALSE(query("Push_Content /etc/vq-never x"));
    EXPECT_FALSE(query("Push_Content ../x x"));
    EXPECT_FALSE(query("Respond"));
    EXPECT_FALSE(query("Get /etc/x http://h/"));
    EXPECT_FALSE(query("Get a"));

    // A file of the base folder, and one past a ".." segment.
    request("GET /new/p.html HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(layer.set("Base_Path", "pages"));
    request("GET /new/p.html HTTP/1.1\r\n\r\n");
    request("GET /new/../new/p.html HTTP/1.1\r\n\r\n");
    ASSERT_EQ(below.sent.size(), 3u);
    EXPECT_NE(below.sent[0].find(" 404 Not Found\r\n"), std::string::npos);
    EXPECT_NE(below.sent[1].find(" 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n<b>x</b>"),
              std::string::npos) << below.sent[1];
    EXPECT_NE(below.sent[2].find(" 404 Not Found\r\n"), std::string::npos);
    EXPECT_EQ(below.events[1], "");   // persistent
}

TEST_F(httpLayer, HeldRequestsGoNewestFirst)
{
    ASSERT_TRUE(layer.set("Wait_To_Respond", "1"));
    request("GET /one HTTP/1.1\r\n\r\n");
    request("GET /two HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(below.sent.empty());
    EXPECT_EQ(layer.queuedRequests(), 2u);
    ASSERT_TRUE(query("Respond"));
    ASSERT_TRUE(query("Respond"));
    EXPECT_FALSE(query("Respond"));
    ASSERT_EQ(below.sent.size(), 2u);
    EXPECT_NE(below.sent[0].find("Page '/two' not found"), std::string::npos) << below.sent[0];
    EXPECT_NE(below.sent[1].find("Page '/one' not found"), std::string::npos) << below.sent[1];
}

// A request the server cannot take whole is answered with its status and the connection
// closed: a body past the 1 MB buffer 413, a request line past the line limit 414, a length
// that is no number 400. What follows on that connection gets no second answer.
TEST_F(httpLayer, RequestsTooLargeToTakeAreRefusedAndClosed)
{
    struct row {
        const char* what;
        std::string text;
        const char* status;
    };
    const row rows[] = {
        {"body past the buffer", "POST /f HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nabc", "HTTP/1.1 413 "},
        {"request line of 64 KB", "GET /" + std::string(65536, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 "},
        {"length no number", "POST /f HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
    };
    int port = 5000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = below.sent.size();
        msg p;
        p.setData(r.text.data(), int(r.text.size()));
        p.setL3Source("10.0.0.1");
        p.setL4Source(std::to_string(++port));
        p.setL3Destination("10.0.0.2");
        p.setL4Destination("80");
        layer.sendUp(p);
        ASSERT_EQ(below.sent.size(), before + 1);
        EXPECT_EQ(below.sent.back().rfind(r.status, 0), 0u) << below.sent.back().substr(0, 80);
        EXPECT_EQ(below.events.back(), "terminate");
        EXPECT_EQ(below.destinations.back(), "10.0.0.1:" + std::to_string(port));
        layer.sendUp(p);   // more of the same on that connection
        EXPECT_EQ(below.sent.size(), before + 1);
    }
}

// With Persistent_Connection an HTTP/1.0 client that asks for keep-alive gets it named in the
// answer and keeps its connection; one that does not ask is closed, as HTTP/1.0 wants.
TEST_F(httpLayer, AnHttp10ClientKeepsItsConnectionOnlyWhenItAsks)
{
    ASSERT_TRUE(layer.set("Persistent_Connection", "1"));
    ASSERT_TRUE(query("Push_Content none hello"));
    struct row {
        const char* request;
        bool kept;
    };
    const row rows[] = {
        {"GET /x.txt HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"GET /x.txt HTTP/1.0\r\n\r\n", false},
        {"GET /x.txt HTTP/1.1\r\n\r\n", true},
        {"GET /x.txt HTTP/1.1\r\nConnection: close\r\n\r\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.request);
        request(r.request);
        ASSERT_FALSE(below.sent.empty());
        const bool namesIt = below.sent.back().find("\r\nConnection: keep-alive\r\n") != std::string::npos;
        EXPECT_EQ(below.events.back() != "terminate", r.kept);
        EXPECT_EQ(namesIt, r.kept && std::string(r.request).find("HTTP/1.0") != std::string::npos);
    }
}

// The Posted page shows the posted body as text, never as markup.
TEST_F(httpLayer, ThePostedPageEscapesTheBody)
{
    request("POST /f HTTP/1.1\r\nContent-Length: 26\r\n\r\n<script>x('&\"')</script>ok");
    ASSERT_EQ(below.sent.size(), 1u);
    EXPECT_EQ(below.sent[0].find("<script>"), std::string::npos) << below.sent[0];
    EXPECT_NE(below.sent[0].find("&lt;script&gt;x(&#39;&amp;&quot;&#39;)&lt;/script&gt;ok"), std::string::npos)
        << below.sent[0];
}

} // namespace
} // namespace vq::test
