// The sip layer on stand-in transports: binding to the transport below, the send and receive
// paths, the message events, message mode, and the searches over every sip layer.
#include "sipLayerTestUtil.h"

#include "net/ip.h"
#include "sip/stack/MediaDescription.h"
#include "sip/stack/SipConnection.h"
#include "core/sessionSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

using namespace vq;
using namespace vq::siplayertest;

namespace {

std::string handleOf(const std::string& event, const std::string& word)
{
    std::smatch m;
    const std::regex re(word + " ([0-9A-F]{8}) ");
    return std::regex_search(event, m, re) ? m[1].str() : std::string();
}

} // namespace

TEST(SipLayerTest, BindsToTheTransportBelow)
{
    struct row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> transports; // type key, instance name (stacked)
        bool ok;
        int sendTransport;
        int advertisedPort;
    };
    const std::vector<row> rows = {
        {"udp with a port", {{"udp", "udp/5062"}}, true, 1, 5062},
        {"udp without a port", {{"udp", "udp"}}, true, 1, 0},
        {"tcp", {{"tcp", "tcp/5070"}}, true, 2, 5070},
        {"tls over tcp", {{"tcp", "tcp/5071"}, {"tls", "tls"}}, true, 4, 5071},
        {"tls without tcp", {{"tls", "tls"}}, false, 0, 0},
        {"udp wins over tcp", {{"tcp", "tcp/5073"}, {"udp", "udp/5074"}}, true, 1, 5074},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        standInLayer address("ip");
        address.setInstanceName("192.0.2.10");
        std::vector<std::unique_ptr<standInLayer>> below;
        protocol* top = &address;
        for (const auto& [type, name] : r.transports) {
            below.push_back(std::make_unique<standInLayer>(type));
            top->addProtocol(name, below.back().get());
            top = below.back().get();
        }
        sip layer;
        top->addProtocol("sip", &layer);
        ASSERT_EQ(layer.init(), r.ok);
        auto ep = layer.getEndpoint();
        if (!r.ok) {
            EXPECT_EQ(ep, nullptr);
            continue;
        }
        ASSERT_NE(ep, nullptr);
        EXPECT_EQ(ep->GetSendTransport(), r.sendTransport);
        EXPECT_EQ(ep->GetTransports(), r.sendTransport);
        EXPECT_EQ(ep->GetLocalSipPort(), r.advertisedPort);
        EXPECT_EQ(ep->GetLocalAddressText(), "192.0.2.10");
        EXPECT_FALSE(ep->Get100Reliability());
        // Without rtp layers the one placeholder entry stands for the media.
        ASSERT_NE(ep->GetLocalMedia(), nullptr);
        EXPECT_EQ(ep->GetLocalMedia()->GetEncodingName(), "fake");
        layer.releaseEndpoint();
    }
}

TEST(SipLayerTest, WithoutIpLayerNothingIsBuilt)
{
    standInLayer transport("udp");
    sip layer;
    transport.addProtocol("sip", &layer);
    EXPECT_FALSE(layer.init());
    EXPECT_EQ(layer.getEndpoint(), nullptr);
}

TEST(SipLayerTest, InitialisingReplacesTheEndpointAndANewAddressKeepsIt)
{
    layerStack s;
    EXPECT_FALSE(s.layer.close());   // nothing to close yet
    EXPECT_EQ(s.layer.onMessage(*std::make_unique<msg>()), -1);
    ASSERT_TRUE(s.layer.init());
    auto first = s.layer.getEndpoint();
    ASSERT_TRUE(s.layer.init());
    auto second = s.layer.getEndpoint();
    EXPECT_NE(first, second);
    s.layer.onNotification("NewAddress", nullptr, nullptr);
    EXPECT_EQ(s.layer.getEndpoint(), second);
    EXPECT_TRUE(s.layer.close());
    EXPECT_EQ(s.layer.getEndpoint(), nullptr);
    // A message after the close is dropped and nothing goes out.
    s.receive(request("MESSAGE", "after-close", "hi"));
    EXPECT_TRUE(s.transport.packets().empty());
}

TEST(SipLayerTest, AnswersGoDownWithTheirDestinationAndRaiseEvents)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    s.receive(request("MESSAGE", "m-1", "hello"));
    sentPacket answer;
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200", &answer); }));
    EXPECT_EQ(answer.destination, "192.0.2.20");
    EXPECT_EQ(answer.port, "5070");
    EXPECT_NE(answer.text.find("Call-ID: m-1"), std::string::npos);

    ASSERT_TRUE(waitUntil([&] { return s.countEvents("sip_reply") >= 2; }));
    const auto events = s.events();
    // Received: the null handle, as the layer's event and as a peer event.
    EXPECT_EQ(s.countEvents("sip_request 00000000 (< MESSAGE)\n"), 2u);
    std::string handle;
    for (const std::string& e : events)
        if (e.find("sip_reply") != std::string::npos)
            handle = handleOf(e, "sip_reply");
    ASSERT_EQ(handle.size(), 8u);
    EXPECT_NE(handle, "00000000");
    // The answer: the answering dialog's handle, once as the layer's event, once for that peer.
    EXPECT_EQ(s.countEvents("sip_reply " + handle + " (200,> OK)\n"), 2u);
    size_t peered = 0;
    for (const std::string& e : events) {
        std::string lower = e;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        std::string h = handle;
        for (char& c : h)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        peered += lower.find("/" + h + " sip_reply") != std::string::npos;
    }
    EXPECT_EQ(peered, 1u);
}

TEST(SipLayerTest, MessageModeHoldsReceivedAndOutgoingMessages)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    auto ep = s.layer.getEndpoint();
    s.layer.setMessageMode(true);
    s.receive(request("MESSAGE", "held-1", "hello"));
    // Held at once on the receiving thread, and reported with its handle and the null dialog.
    std::string event;
    for (const std::string& e : s.events())
        if (e.find("sip_message") != std::string::npos)
            event = e;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(event, m, std::regex("sip_message ([0-9a-f]{8}) 00000000\n$"))) << event;
    const uint32_t held = localSipEndPoint::ReadHandle(m[1].str());
    EXPECT_TRUE(ep->IsHeld(held));
    EXPECT_EQ(s.countEvents("(< MESSAGE)"), 0u);
    EXPECT_NE(ep->GetHeldText(held).find("Call-ID: held-1"), std::string::npos);

    // Passed, it is processed; its answer is held in turn and is not sent by the timer.
    ASSERT_TRUE(ep->PassMessage(held));
    EXPECT_FALSE(ep->PassMessage(held));
    EXPECT_FALSE(ep->IsHeld(held));
    ASSERT_TRUE(waitUntil([&] { return s.layer.getLastHeldOutgoing() != 0; }));
    const uint32_t answer = s.layer.getLastHeldOutgoing();
    EXPECT_TRUE(ep->IsHeld(answer));
    EXPECT_EQ(s.countEvents("(< MESSAGE)"), 2u);
    ASSERT_TRUE(waitUntil([&] { return ep->SendHeldMessage(answer); }));
    EXPECT_FALSE(ep->SendHeldMessage(answer));
    ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200"); }));
    // Suppressed for the timer: it went out once only, with one event per sending.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    size_t answers = 0;
    for (const sentPacket& p : s.transport.packets())
        answers += p.text.compare(0, 11, "SIP/2.0 200") == 0;
    EXPECT_EQ(answers, 1u);
    EXPECT_EQ(s.countEvents("(200,> OK)"), 2u);
    // Unknown handles name nothing.
    EXPECT_FALSE(ep->IsHeld(0));
    EXPECT_FALSE(ep->PassMessage(0x12345));
    EXPECT_TRUE(ep->GetHeldText(0x12345).empty());
}

// A held answer waits for Send_Message however late it comes: the dialog it answers for ends
// only once it has gone.
TEST(SipLayerTest, AHeldAnswerStaysUntilItIsSentHoweverLateThatIs)
{
    for (const char* method : {"MESSAGE", "OPTIONS"}) {
        SCOPED_TRACE(method);
        layerStack s;
        ASSERT_TRUE(s.layer.init());
        auto ep = s.layer.getEndpoint();
        s.layer.setMessageMode(true);
        s.receive(request(method, std::string("late-") + method, "hello"));
        uint32_t held = 0;
        for (const std::string& e : s.events())
            if (const size_t at = e.find("sip_message "); at != std::string::npos)
                held = localSipEndPoint::ReadHandle(e.substr(at + 12, 8));
        ASSERT_TRUE(ep->PassMessage(held));
        ASSERT_TRUE(waitUntil([&] { return s.layer.getLastHeldOutgoing() != 0; }));
        const uint32_t answer = s.layer.getLastHeldOutgoing();
        // Many ticks of the endpoint: its sending, time-out and removal passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(ep->IsHeld(answer));
        EXPECT_EQ(ep->CountConnections(), 1);
        ASSERT_TRUE(ep->SendHeldMessage(answer));
        EXPECT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 200"); }));
        // Once sent, the dialog ends as it would have.
        EXPECT_TRUE(waitUntil([&] { return ep->CountConnections() == 0; }));
    }
}

TEST(SipLayerTest, AnEndpointDroppedUnderAReceiveLivesUntilTheReceiveEnds)
{
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    std::weak_ptr<localSipEndPoint> first = s.layer.getEndpoint();
    {
        auto held = s.layer.getEndpoint();
        ASSERT_TRUE(s.layer.init());   // replaces it
        EXPECT_FALSE(first.expired());
        held->ReceiveChunk("OPTIONS", 7, "192.0.2.20", 5070, false);
    }
    EXPECT_TRUE(first.expired());
}

TEST(SipLayerTest, PeerSessionTextNamesTheFarLegOfACallBetweenTwoLayers)
{
    layerStack a, b;
    ASSERT_TRUE(a.layer.init());
    ASSERT_TRUE(b.layer.init());
    auto epA = a.layer.getEndpoint();
    auto epB = b.layer.getEndpoint();
    SipConnection* legA = epA->NewConnection("call-between@192.0.2.10");
    SipConnection* legB = epB->NewConnection("call-between@192.0.2.10");
    SipConnection* alone = epA->NewConnection("alone@192.0.2.10");
    std::string lowerB = SipConnection::HandleText(legB->GetHandle());
    for (char& c : lowerB)
        c = char(std::tolower(static_cast<unsigned char>(c)));

    EXPECT_EQ(peerSessionText(SipConnection::HandleText(legA->GetHandle())), lowerB);
    std::string lowerA = SipConnection::HandleText(legA->GetHandle());
    for (char& c : lowerA)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(peerSessionText(lowerA), lowerB);   // either case is read
    EXPECT_EQ(peerSessionText(SipConnection::HandleText(alone->GetHandle())), "00000000");
    EXPECT_EQ(peerSessionText(""), "");
    EXPECT_EQ(peerSessionText("7FFFFFF0"), "");
    EXPECT_EQ(findPeerDialog(legA), legB);
    EXPECT_EQ(findPeerDialog(alone), nullptr);
    EXPECT_EQ(epA->FindSession(SipConnection::HandleText(legA->GetHandle())), legA);
    EXPECT_EQ(epA->FindSession(SipConnection::HandleText(legB->GetHandle())), nullptr);
}

TEST(SipLayerTest, DefinitionAndDescriptionNameTheAttachedRtpLayers)
{
    layerStack s;
    standInLayer media("rtp");
    s.transport.addProtocol("rtp", &media);
    EXPECT_EQ(s.layer.getDefinition(), "new " + std::to_string(s.transport.getInstanceId()) + " sip");
    EXPECT_EQ(s.layer.describe(), "sip");
    s.layer.addRtp(&media);
    EXPECT_EQ(s.layer.getDefinition(), "new " + std::to_string(s.transport.getInstanceId()) + " sip " +
                                           std::to_string(media.getInstanceId()));
    EXPECT_EQ(s.layer.describe(), "sip [ " + std::to_string(media.getInstanceId()) + " ]");
    // Until the rtp layers build a media list, the placeholder stands in.
    ASSERT_TRUE(s.layer.init());
    EXPECT_EQ(s.layer.getEndpoint()->GetLocalMedia()->GetEncodingName(), "fake");
}

TEST(SipLayerTest, SentMessagesGoToAddressesAndNamesThatResolve)
{
    ip address;
    address.setInstanceName("192.0.2.10");
    standInLayer transport("udp");
    sip layer;
    address.addProtocol("udp/5060", &transport);
    transport.addProtocol("sip", &layer);
    const std::string text = "OPTIONS sip:x SIP/2.0\r\nContent-Length: 0\r\n\r\n";
    auto send = [&](const char* host) {
        transport.clear();
        layer.sendData(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()), host, 5080);
        return transport.packets();
    };
    auto literal = send("192.0.2.30");
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].destination, "192.0.2.30");
    EXPECT_EQ(literal[0].port, "5080");
    EXPECT_EQ(literal[0].text, text);
    // A name that no dns layer resolves is not sent anywhere.
    EXPECT_TRUE(send("pbx.example.test").empty());
}

namespace {

// A transport whose first sending waits for a message that another thread hands up meanwhile,
// as the IP stack's thread does while it holds the stack's lock that the sending needs.
class receivingTransport : public protocol {
public:
    receivingTransport() : protocol("udp") {}
    ~receivingTransport()
    {
        if (receiver.joinable())
            receiver.join();
    }
    int sendDown(std::unique_ptr<msg> packet) override
    {
        {
            std::lock_guard g(mutex);
            sent.push_back(std::string(reinterpret_cast<const char*>(packet->getData(-1)),
                                       size_t(packet->getLength(-1))));
        }
        if (!receiver.joinable()) {
            receiver = std::thread([this] {
                msg p;
                const std::string text = request("MESSAGE", "m-2", "second");
                p.setData(text.data(), int(text.size()));
                p.setL3Source("192.0.2.20");
                p.setL4Source("5070");
                p.setL3Destination("192.0.2.10");
                p.setL4Destination("5060");
                above->sendUp(p);
                received = true;
            });
            receivedInTime = waitUntil([this] { return received.load(); }, 10000);
            waited = true;
        }
        return 1;
    }
    size_t count(const std::string& part)
    {
        std::lock_guard g(mutex);
        size_t n = 0;
        for (const std::string& t : sent)
            n += t.find(part) != std::string::npos;
        return n;
    }
    protocol* above = nullptr;
    std::thread receiver;
    std::atomic<bool> waited{false}, received{false}, receivedInTime{false};

private:
    std::mutex mutex;
    std::vector<std::string> sent;
};

} // namespace

// A message handed up while the layer sends is taken in during the sending, not after it: the
// layer does not hold its own lock while the packet goes down, so a receiving thread that holds
// what the sending below waits for is never stuck on the layer.
TEST(SipLayerTest, AMessageArrivingWhileAnAnswerGoesDownIsTakenInMeanwhile)
{
    standInLayer address("ip");
    receivingTransport transport;
    sip layer;
    address.setInstanceName("192.0.2.10");
    address.addProtocol("udp/5060", &transport);
    transport.addProtocol("sip", &layer);
    transport.above = &layer;
    ASSERT_TRUE(layer.init());
    {
        msg p;
        const std::string text = request("MESSAGE", "m-1", "first");
        p.setData(text.data(), int(text.size()));
        p.setL3Source("192.0.2.20");
        p.setL4Source("5070");
        p.setL3Destination("192.0.2.10");
        p.setL4Destination("5060");
        layer.sendUp(p);
    }
    ASSERT_TRUE(waitUntil([&] { return transport.waited.load() && transport.received.load(); }, 20000));
    transport.receiver.join();
    EXPECT_TRUE(transport.receivedInTime.load());
    // Both messages are answered.
    EXPECT_TRUE(waitUntil([&] { return transport.count("Call-ID: m-1") >= 1 && transport.count("Call-ID: m-2") >= 1; }));
    layer.releaseEndpoint();
}

// A request outside any dialog, as a plain sender writes it (no Contact, no To tag), is answered
// at its source: an OPTIONS with 200, a BYE with 481. rport names the port it came from whenever
// the Via names another, and only then; a filled rport always comes with received, even where the
// sent-by names the source's address.
TEST(SipLayerTest, ARequestOutsideADialogIsAnsweredWithTheSourcePortAsRport)
{
    const struct {
        const char* method;
        const char* sentBy;
        const char* sourcePort;
        const char* status;
        const char* via;   // of the answer
    } cases[] = {
        {"OPTIONS", "192.0.2.20:5070", "5070", "200 OK", "Via: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bKprobe\r\n"},
        {"OPTIONS", "192.0.2.20", "5070", "200 OK", "Via: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKprobe;received=192.0.2.20;rport=5070\r\n"},
        {"OPTIONS", "192.0.2.20:5060", "5071", "200 OK",
         "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKprobe;received=192.0.2.20;rport=5071\r\n"},
        {"OPTIONS", "192.0.2.20:5070;rport", "5072", "200 OK",
         "Via: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bKprobe;received=192.0.2.20;rport=5072\r\n"},
        {"BYE", "192.0.2.20:5070", "5070", "481 Call Leg/Transaction Does Not Exist",
         "Via: SIP/2.0/UDP 192.0.2.20:5070;branch=z9hG4bKprobe\r\n"},
        {"BYE", "192.0.2.20", "5070", "481 Call Leg/Transaction Does Not Exist",
         "Via: SIP/2.0/UDP 192.0.2.20;branch=z9hG4bKprobe;received=192.0.2.20;rport=5070\r\n"},
    };
    for (const auto& c : cases) {
        layerStack s;
        ASSERT_TRUE(s.layer.init());
        ASSERT_TRUE(s.layer.set("Allow_Registrations", "1"));
        s.receive(std::string(c.method) + " sip:192.0.2.10 SIP/2.0\r\nVia: SIP/2.0/UDP " + c.sentBy +
                      ";branch=z9hG4bKprobe\r\nFrom: <sip:probe@192.0.2.20>;tag=1\r\nTo: <sip:192.0.2.10>\r\n"
                      "Call-ID: probe\r\nCSeq: 1 " + c.method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                  c.sourcePort);
        sentPacket answer;
        ASSERT_TRUE(waitUntil([&] { return s.sentStarting("SIP/2.0 ", &answer); })) << c.sentBy;
        EXPECT_EQ(answer.text.substr(0, answer.text.find("\r\n")), std::string("SIP/2.0 ") + c.status) << answer.text;
        EXPECT_NE(answer.text.find(c.via), std::string::npos) << answer.text;
        EXPECT_EQ(answer.destination, "192.0.2.20");
        EXPECT_EQ(answer.port, c.sourcePort);
    }
}

// The endpoint's queue logs every message it takes in and does; those lines go to the layer's
// log, which writes them only at level 7, never to the agent's standard output.
TEST(SipLayerTest, QueueLinesGoToTheLayersLogAndNeverToStandardOutput)
{
    struct sink : sessionSink {
        std::mutex m;
        std::string lines;
        bool writeStr(const std::string& text) override
        {
            std::lock_guard g(m);
            lines += text;
            return true;
        }
        std::string text()
        {
            std::lock_guard g(m);
            return lines;
        }
    };
    for (const int level : {0, 7}) {
        sink log;
        std::string written;
        {
            layerStack s;
            s.layer.setLogLevel(level);
            s.layer.setSessionSink(&log, false);
            testing::internal::CaptureStdout();
            ASSERT_TRUE(s.layer.init());
            for (int i = 0; i < 3; ++i) {
                const std::string callId = "q-" + std::to_string(i);
                s.receive(request("MESSAGE", callId, "hello"));
                ASSERT_TRUE(waitUntil([&] {
                    for (const sentPacket& p : s.transport.packets())
                        if (p.text.find("Call-ID: " + callId + "\r\n") != std::string::npos)
                            return true;
                    return false;
                }));
            }
            s.layer.releaseEndpoint();
            written = testing::internal::GetCapturedStdout();
            s.layer.setSessionSink(nullptr, false);
        }
        EXPECT_EQ(written, "") << "level " << level;
        if (level == 7) {
            EXPECT_NE(log.text().find("Processing '3'"), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("Done '3'"), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text().find("Processing '"), std::string::npos) << log.text();
        }
    }
}

// The endpoint going with calls still in progress: what its teardown logs reaches no standard
// output, at any level of the layer.
TEST(SipLayerTest, AnEndpointEndingWithCallsInProgressWritesNothingToStandardOutput)
{
    struct sink : sessionSink {
        bool writeStr(const std::string&) override { return true; }
    };
    for (const int level : {0, 7}) {
        sink log;
        std::string written;
        {
            layerStack s;
            s.layer.setLogLevel(level);
            s.layer.setSessionSink(&log, false);
            ASSERT_TRUE(s.layer.init());
            for (const char* target : {"sip:bob@192.0.2.20:5070", "sip:carol@192.0.2.20:5070"})
                ASSERT_NE(s.layer.placeCall(target), nullptr);
            ASSERT_TRUE(waitUntil([&] { return s.sentStarting("INVITE sip:carol@"); }));
            testing::internal::CaptureStdout();
            s.layer.releaseEndpoint();
            written = testing::internal::GetCapturedStdout();
            s.layer.setSessionSink(nullptr, false);
        }
        EXPECT_EQ(written, "") << "level " << level;
    }
}

// The endpoint's lines go to the layer's log at level 7: below that they are not even made, and
// at 7 they arrive with their text.
TEST(SipLayerTest, EndpointLinesAreMadeOnlyWhileTheLayerWritesLevelSeven)
{
    struct sink : sessionSink {
        std::mutex m;
        std::string lines;
        bool writeStr(const std::string& text) override
        {
            std::lock_guard g(m);
            lines += text;
            return true;
        }
        std::string text()
        {
            std::lock_guard g(m);
            return lines;
        }
    } log;
    layerStack s;
    ASSERT_TRUE(s.layer.init());
    auto ep = s.layer.getEndpoint();
    ASSERT_NE(ep, nullptr);
    s.layer.setSessionSink(&log, false);
    for (const int level : {0, 6, 7, 9}) {
        s.layer.setLogLevel(level);
        EXPECT_EQ(ep->KeepsLogLines(), level >= 7) << level;
        EXPECT_EQ(ep->GetQueue()->KeepsLogLines(), level >= 7) << level;
        Log(ep.get(), "probe at %d", level);
    }
    s.layer.setSessionSink(nullptr, false);
    EXPECT_EQ(log.text().find("probe at 0"), std::string::npos);
    EXPECT_EQ(log.text().find("probe at 6"), std::string::npos);
    EXPECT_NE(log.text().find("probe at 7"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("probe at 9"), std::string::npos) << log.text();
}
