// The socket stack over UDP on loopback: sending through the output buffer, the receive path
// with its source filter and learning, ICMP reports, the refusals of OnSendRaw, name failures,
// pacing seen on the wire with tshark, statistics, record and replay files, the mirror, the loss
// engine, callbacks and forwarding.
#include "transportTestUtil.h"

#include "framework/PacketLossEngine.h"
#include "framework/util/addresses.h"
#include "framework/util/processSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace vq {
namespace {

using namespace transport_test;

struct capturedSend {
    std::string data;
    std::string address;
    int port;
    uint32_t clock;
};

struct sendCapture {
    std::mutex lock;
    std::vector<capturedSend> sends;
    TransportStack* stack = nullptr;
    static void callback(void* user, const uint8_t* data, int length, const char* address, int port)
    {
        auto* self = static_cast<sendCapture*>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->sends.push_back({std::string(reinterpret_cast<const char*>(data), size_t(length)), address, port,
                               self->stack ? self->stack->GetClock() : 0});
    }
    size_t size()
    {
        std::lock_guard<std::mutex> g(lock);
        return sends.size();
    }
};

TEST(TransportStack, RemoteAddressCarriesItsPort)
{
    struct row {
        const char* remote;
        int port;
        const char* address;
        int expectedPort;
    } rows[] = {
        {"10.1.2.3:5070", 0, "10.1.2.3", 5070},
        {"[2001:db8::1]:5060", 0, "[2001:db8::1]", 5060},
        {"2001:db8::1", 7, "2001:db8::1", 7},
        {"10.0.0.2", 5060, "10.0.0.2", 5060},
        {"sip.example.com:5080  ", 0, "sip.example.com", 5080},
    };
    for (const row& r : rows) {
        TransportStack stack("s", 5000, r.remote, r.port, 0, -1, "127.0.0.1");
        EXPECT_EQ(stack.GetRemoteAddress(), r.address) << r.remote;
        EXPECT_EQ(stack.GetRemotePort(), r.expectedPort) << r.remote;
    }

    // A packet of such a stack goes to the address and port taken from the text.
    TransportStack stack("s", 5000, "10.1.2.3:5070", 0, 0, -1, "127.0.0.1");
    sendCapture capture;
    stack.SetSendCallback(sendCapture::callback, &capture);
    TransportData packet(&stack, "x", 1, nullptr);
    stack.SendData(&packet, true);
    ASSERT_EQ(capture.size(), 1u);
    EXPECT_EQ(capture.sends[0].address, "10.1.2.3");
    EXPECT_EQ(capture.sends[0].port, 5070);
}

TEST(TransportStack, TlsPortFollowsTheTcpPort)
{
    networkStartup();
    TransportStack udpOnly("s", 6000, "127.0.0.1", 6001, 0, -1, "127.0.0.1");
    udpOnly.SetNoPacketThread(true);
    udpOnly.SetTransports(TRANSPORT_UDP | TRANSPORT_TLS);
    ASSERT_TRUE(udpOnly.Activate());
    EXPECT_EQ(udpOnly.GetTlsPort(), 6001);
    udpOnly.Deactivate();

    TransportStack withTcp("s", 6000, "127.0.0.1", 6001, 0, -1, "127.0.0.1");
    withTcp.SetNoPacketThread(true);
    withTcp.SetTransports(TRANSPORT_TCP | TRANSPORT_TLS);
    withTcp.SetTcpPort(7000);
    withTcp.SetTlsPort(7000);
    ASSERT_TRUE(withTcp.Activate());
    EXPECT_EQ(withTcp.GetTlsPort(), 7001);
    EXPECT_EQ(withTcp.GetActivePort(), 6000);
    withTcp.Deactivate();
}

TEST(TransportStack, WithoutPacketThreadNoSocketIsOpenedAndActivationSucceeds)
{
    networkStartup();
    const uint16_t port = freePorts();
    ASSERT_NE(port, 0);
    TransportStack stack("s", port, "127.0.0.1", port, 0, -1, "127.0.0.1");
    stack.SetNoPacketThread(true);
    ASSERT_TRUE(stack.Activate());
    EXPECT_EQ(stack.GetUdpSocket(), -1);
    EXPECT_TRUE(portFree(SOCK_DGRAM, port));
    stack.Deactivate();
}

TEST(TransportStack, DatagramsEchoedBySocatComeBackToOnReceive)
{
    if (!haveTool("socat"))
        GTEST_SKIP() << "socat is not installed";
    const uint16_t echoPort = freePorts();
    ASSERT_NE(echoPort, 0);
    background echo("exec socat UDP4-RECVFROM:" + std::to_string(echoPort) + ",bind=127.0.0.1,fork PIPE");
    ASSERT_TRUE(udpBound(echoPort));

    auto stack = loopbackStack(0, "127.0.0.1", echoPort);
    ASSERT_TRUE(stack->Activate());
    const int local = stack->GetLocalPort();
    ASSERT_GT(local, 0);
    stack->queue("first", "127.0.0.1", echoPort);
    stack->queue("second", "127.0.0.1", echoPort);
    const auto chunks = stack->waitChunks(2);
    ASSERT_EQ(chunks.size(), 2u) << echo.output();
    // socat answers each datagram from a child of its own: the answers may cross.
    std::set<std::string> answers;
    for (const auto& chunk : chunks) {
        answers.insert(chunk.data);
        EXPECT_EQ(chunk.source, "127.0.0.1");
        EXPECT_EQ(chunk.port, echoPort);
    }
    EXPECT_EQ(answers, (std::set<std::string>{"first", "second"}));
    EXPECT_EQ(stack->GetBytesSent(), 11u);
    EXPECT_EQ(stack->GetBytesReceived(), 11u);
    EXPECT_TRUE(stack->GotFirstPacket());
    EXPECT_TRUE(waitUntil([&] { return stack->GetDataCount() == 0; }));  // sent packets are gone
    stack->Deactivate();
    EXPECT_EQ(stack->GetDataCount(), 0);
    EXPECT_EQ(stack->count("TransportStack deactivated [0 Active Objects, 11 Bytes sent"), 1);
}

TEST(TransportStack, SourceFilterAndLearning)
{
    if (!haveTool("socat"))
        GTEST_SKIP() << "socat is not installed";
    // The remote is 127.0.0.2; socat sends from 127.0.0.1.
    auto stack = loopbackStack(0, "127.0.0.2", 5000);
    ASSERT_TRUE(stack->Activate());
    const std::string port = std::to_string(stack->GetLocalPort());
    auto sendFrom = [&](const std::string& text, const char* source) {
        return shell("printf " + text + " | socat -u - UDP4-SENDTO:127.0.0.1:" + port + ",bind=" + source);
    };
    ASSERT_EQ(sendFrom("one", "127.0.0.1"), 0);
    ASSERT_EQ(stack->waitChunks(1).size(), 1u);

    stack->SetAcceptAnySource(false);
    stack->SetAcceptAnyPort(false);
    ASSERT_EQ(sendFrom("two", "127.0.0.1"), 0);
    EXPECT_TRUE(waitUntil([&] { return stack->count("Packet has been filtered out") == 1; }));
    // From the remote address the port must match unless any port is accepted.
    ASSERT_EQ(sendFrom("three", "127.0.0.2"), 0);
    EXPECT_TRUE(waitUntil([&] { return stack->count("Packet has been filtered out") == 2; }));
    stack->SetAcceptAnyPort(true);
    ASSERT_EQ(sendFrom("four", "127.0.0.2"), 0);
    const auto chunks = stack->waitChunks(2);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].data, "four");
    EXPECT_EQ(chunks[1].source, "127.0.0.2");

    // Learning takes the first source only.
    stack->SetAcceptAnySource(true);
    stack->SetLearnRemote(true);
    stack->SetLearnPending(true);
    udpPeer first, second;
    ASSERT_TRUE(first.sendTo("five", uint16_t(stack->GetLocalPort())));
    ASSERT_EQ(stack->waitChunks(3).size(), 3u);
    ASSERT_TRUE(second.sendTo("six", uint16_t(stack->GetLocalPort())));
    ASSERT_EQ(stack->waitChunks(4).size(), 4u);
    EXPECT_EQ(stack->GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(stack->GetRemotePort(), first.localPort);
    EXPECT_FALSE(stack->GetLearnPending());
    stack->Deactivate();
}

TEST(TransportStack, ClosedPortIsReportedAsIcmpPortUnreachable)
{
    const uint16_t closed = freePorts();
    ASSERT_NE(closed, 0);
    auto stack = loopbackStack(0, "127.0.0.1", closed);
    ASSERT_TRUE(stack->Activate());
    stack->queue("nobody", "127.0.0.1", closed);
    EXPECT_TRUE(waitUntil([&] { return stack->count("PacketThread: icmp port unreachable") >= 1; }))
        << stack->lines().size();
    // The report is taken off the socket: the thread goes back to sleep.
    const int reports = stack->count("PacketThread: icmp port unreachable");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stack->count("PacketThread: icmp port unreachable"), reports);
    // A later sending to a live peer is not hindered by the earlier report.
    udpPeer peer;
    stack->queue("after", "127.0.0.1", peer.localPort);
    EXPECT_EQ(peer.receive(), "after");
    stack->Deactivate();
}

TEST(TransportStack, PortZeroAndHoldTxReportSuccessWithoutSending)
{
    auto stack = loopbackStack(0, "127.0.0.1", 0);
    ASSERT_TRUE(stack->Activate());
    udpPeer peer;
    EXPECT_TRUE(stack->OnSendRaw("a", 1, "127.0.0.1", 0, -1, nullptr));
    EXPECT_EQ(stack->count("RemotePort Zero"), 1);
    stack->SetHoldTx(true, false);
    EXPECT_TRUE(stack->OnSendRaw("b", 1, "127.0.0.1", peer.localPort, -1, nullptr));
    EXPECT_EQ(stack->count("OnHoldTX"), 1);
    EXPECT_EQ(peer.receive(200), "");
    EXPECT_EQ(stack->GetBytesSent(), 0u);
    stack->SetHoldTx(false, false);
    EXPECT_TRUE(stack->OnSendRaw("c", 1, "127.0.0.1", peer.localPort, -1, nullptr));
    EXPECT_EQ(peer.receive(), "c");
    stack->Deactivate();
}

// dnsmasq on a free loopback port that knows one name; the resolver is pointed at it.
class NameResolution : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("dnsmasq"))
            GTEST_SKIP() << "dnsmasq is not installed";
        port = freePorts();
        ASSERT_NE(port, 0);
        server = std::make_unique<background>(
            "exec dnsmasq --keep-in-foreground --no-resolv --no-hosts --conf-file=/dev/null "
            "--listen-address=127.0.0.1 --bind-interfaces --port=" +
            std::to_string(port) + " --pid-file= --user=root --address=/vq-peer.test/127.0.0.1");
        ASSERT_TRUE(udpBound(port)) << server->output();
        char name[] = "/tmp/vq-resolv-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        std::ofstream(path) << "nameserver 127.0.0.1:" << port << "\noptions timeout:1 attempts:1\n";
        setResolverConfigPath(path.c_str());
    }
    void TearDown() override
    {
        setResolverConfigPath(nullptr);
        if (!path.empty())
            unlink(path.c_str());
    }
    uint16_t port = 0;
    std::unique_ptr<background> server;
    std::string path;
};

TEST_F(NameResolution, UnresolvableNameFailsOncePerAttemptAndFlushesTheBuffer)
{
    udpPeer peer;
    auto stack = loopbackStack(0, "127.0.0.1", peer.localPort);
    // Three packets to a name nobody knows, then one to a name that resolves.
    stack->queue("a", "nobody.vq-unknown.test", peer.localPort);
    stack->queue("b", "nobody.vq-unknown.test", peer.localPort);
    stack->queue("c", "nobody.vq-unknown.test", peer.localPort);
    ASSERT_TRUE(stack->Activate());
    EXPECT_TRUE(waitUntil([&] { return stack->GetOutputCount() == 0; }));
    EXPECT_EQ(stack->resolveFailures.load(), 1);
    EXPECT_EQ(stack->count("Cannot resolve nobody.vq-unknown.test"), 1);
    EXPECT_EQ(stack->GetDataCount(), 0);

    stack->queue("d", "nobody.vq-unknown.test", peer.localPort);
    EXPECT_TRUE(waitUntil([&] { return stack->resolveFailures.load() == 2; }));
    EXPECT_EQ(stack->GetBytesSent(), 0u);

    stack->queue("e", "vq-peer.test", peer.localPort);
    EXPECT_EQ(peer.receive(), "e");
    EXPECT_EQ(stack->resolveFailures.load(), 2);
    stack->Deactivate();
}

// Sends that fail the first time for payloads beginning with "retry".
class failingOnce : public recordingStack {
public:
    using recordingStack::recordingStack;
    bool OnSendRaw(const void* data, int length, const std::string& address, int port, int transport,
                   bool* flush) override
    {
        const std::string text(static_cast<const char*>(data), size_t(length));
        if (text.rfind("retry", 0) == 0 && !failed.exchange(true))
            return false;
        return TransportStack::OnSendRaw(data, length, address, port, transport, flush);
    }
    std::atomic<bool> failed{false};
};

TEST(TransportStack, PacingOnTheWire)
{
    if (!haveTool("tshark"))
        GTEST_SKIP() << "tshark is not installed";
    if (geteuid() != 0)
        GTEST_SKIP() << "capturing on lo needs root";
    udpPeer sink;
    networkStartup();
    failingOnce stack("pace", 0, "127.0.0.1", sink.localPort, 2, -1, "127.0.0.1");
    stack.SetDiffServ(46);
    auto add = [&](const std::string& text, int delay, int interval, int repeat) {
        auto* packet = stack.NewData(text.data(), uint32_t(text.size()), nullptr);
        packet->SetSendDelay(delay);
        packet->SetInterval(interval);
        packet->SetRepeatCount(repeat);
        stack.SendData(packet, false);
    };
    add("A", 0, 0, 1);
    add("B", 0, 0, 1);
    add("CC", 40, 0, 1);
    add("DDD", 0, 100, 1);
    add("EEEE", 0, 0, 1);
    add("FFFFF", 0, 0, 3);
    add("retry!", 0, 0, 1);

    loopbackCapture capture(sink.localPort, 9, 20);
    if (!capture.ready)
        GTEST_SKIP() << "tshark cannot capture on lo: " << capture.process->output();
    ASSERT_TRUE(stack.Activate());
    const auto frames = capture.frames();
    stack.Deactivate();
    ASSERT_EQ(frames.size(), 9u) << capture.process->output();
    std::vector<int> lengths;
    for (const frame& f : frames) {
        EXPECT_EQ(f.dscp, 46);
        lengths.push_back(f.length - 8);
    }
    EXPECT_EQ(lengths, (std::vector<int>{1, 1, 2, 3, 4, 5, 5, 5, 6}));
    auto gapMs = [&](size_t later, size_t earlier) { return (frames[later].time - frames[earlier].time) * 1000.0; };
    // The stack paces by a millisecond tick, so a wait may end up to a tick early on the
    // wire's clock; the capture's own stamps add a fraction of a millisecond either way.
    const double slackMs = 2.0;
    EXPECT_LT(gapMs(1, 0), 35.0);                   // back to back (well below the send delay)
    EXPECT_GE(gapMs(2, 1), 40.0 - slackMs);         // send delay 40 ms
    EXPECT_LT(gapMs(3, 2), 35.0);
    EXPECT_GE(gapMs(4, 3), 100.0 - slackMs);        // the interval of the packet before
    EXPECT_LT(gapMs(7, 5), 35.0);                   // three sendings in a row
    EXPECT_GE(gapMs(8, 7), 500.0 - slackMs);        // retried after a failed sending
    const auto sent = stack.sentNow();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "FFFFF"), 3);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "retry!"), 1);
}

std::atomic<uint32_t> fakeTicks{0};
uint32_t readFakeTicks()
{
    return fakeTicks.load();
}

struct levelLog {
    std::vector<int> levels;
    static void callback(TransportStack*, void* user, int level) { static_cast<levelLog*>(user)->levels.push_back(level); }
};

TEST(TransportStack, BitRateAndRateLevel)
{
    fakeTicks = 1000000;
    TransportStack::SetTickSource(readFakeTicks);
    TransportStack stack("rate", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
    levelLog log;
    stack.SetRateCallback(levelLog::callback, &log, 64000);
    // 1000 bytes every 100 ms: after 4 s the rate reads 80000.
    for (int i = 1; i <= 41; ++i) {
        fakeTicks += 100;
        stack.CountSent(1000);
    }
    EXPECT_EQ(stack.GetTxBitrate(), 80000u);
    EXPECT_EQ(stack.GetPacketsSent(), 41u);
    // Above the target the level climbs by one per sending up to 8.
    for (int i = 0; i < 10; ++i) {
        fakeTicks += 100;
        stack.CountSent(1000);
    }
    EXPECT_EQ(log.levels.back(), 8);
    EXPECT_EQ(std::vector<int>(log.levels.begin() + 41, log.levels.begin() + 49), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // 500 bytes every 100 ms (40000 bit/s, below 53333): it falls to -1.
    for (int i = 0; i < 100; ++i) {
        fakeTicks += 100;
        stack.CountSent(500);
    }
    EXPECT_EQ(stack.GetTxBitrate(), 40000u);
    EXPECT_EQ(log.levels.back(), -1);
    EXPECT_EQ(*std::min_element(log.levels.begin(), log.levels.end()), -1);
    EXPECT_EQ(log.levels.size(), 151u);
    TransportStack::SetTickSource(nullptr);
}

TEST(TransportStack, SendRecordReplaysOneRecordPerTick)
{
    char folder[] = "/tmp/vq-record-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string path = std::string(folder) + "/sent.rec";
    {
        TransportStack recorder("rec", 0, "127.0.0.1", 9, 0, -1, "127.0.0.1");
        ASSERT_TRUE(recorder.RecordSent(true, path.c_str()));
        const char* payloads[] = {"alpha", "", "gamma-gamma"};
        uint32_t clock = 500;
        for (const char* text : payloads) {
            recorder.SetClock(clock);
            recorder.SendData(recorder.NewData(text, uint32_t(strlen(text)), nullptr), false);
            clock += 20;
        }
        EXPECT_EQ(recorder.GetOutputCount(), 0);
        EXPECT_EQ(recorder.GetDataCount(), 0);
        recorder.RecordSent(false, nullptr);
    }
    // One (uint32 LE clock, uint32 LE length, payload) per packet.
    const std::string expected = std::string("\xf4\x01\x00\x00\x05\x00\x00\x00", 8) + "alpha" +
                                 std::string("\x08\x02\x00\x00\x00\x00\x00\x00", 8) +
                                 std::string("\x1c\x02\x00\x00\x0b\x00\x00\x00", 8) + "gamma-gamma";
    EXPECT_EQ(readFile(path), expected);

    // Played back by another stack: the records come out in order, one per 100 ms tick.
    networkStartup();
    TransportStack player("play", 0, "127.0.0.1", 7777, 0, -1, "127.0.0.1");
    player.SetNoPacketThread(true);
    sendCapture capture;
    capture.stack = &player;
    player.SetSendCallback(sendCapture::callback, &capture);
    ASSERT_TRUE(player.Activate());
    player.SetClock(400);
    ASSERT_TRUE(player.Replay(true, path.c_str()));
    EXPECT_TRUE(waitUntil([&] { return !player.IsReplaying(); }, 5000));
    player.Deactivate();
    ASSERT_EQ(capture.size(), 3u);
    EXPECT_EQ(capture.sends[0].data, "alpha");
    EXPECT_EQ(capture.sends[1].data, "");
    EXPECT_EQ(capture.sends[2].data, "gamma-gamma");
    EXPECT_EQ(capture.sends[0].address, "127.0.0.1");
    EXPECT_EQ(capture.sends[0].port, 7777);
    EXPECT_GE(capture.sends[0].clock, 500u);
    EXPECT_EQ(capture.sends[1].clock - capture.sends[0].clock, 100u);
    EXPECT_EQ(capture.sends[2].clock - capture.sends[1].clock, 100u);
    shell(std::string("rm -rf ") + folder);
}

TEST(TransportStack, ReplaySkipsOversizedRecordsAndStopsAtATruncatedOne)
{
    char folder[] = "/tmp/vq-replay-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string path = std::string(folder) + "/in.rec";
    auto record = [](uint32_t time, uint32_t length) {
        std::string r(8, '\0');
        for (int i = 0; i < 4; ++i) {
            r[size_t(i)] = char(time >> (8 * i));
            r[size_t(4 + i)] = char(length >> (8 * i));
        }
        return r;
    };
    std::string bytes = record(0, 2) + "ok" + record(0, 30000) + std::string(30000, 'x') + record(0, 3) + "two" +
                        record(0, 10) + "short";
    std::ofstream(path, std::ios::binary) << bytes;

    struct stepping : TransportStack {
        using TransportStack::ReplayTick;
        using TransportStack::TransportStack;
    } player("play", 0, "127.0.0.1", 7777, 0, -1, "127.0.0.1");
    sendCapture capture;
    player.SetSendCallback(sendCapture::callback, &capture);
    ASSERT_TRUE(player.Replay(true, path.c_str()));
    for (int i = 0; i < 10 && player.IsReplaying(); ++i)
        player.ReplayTick();
    EXPECT_FALSE(player.IsReplaying());
    ASSERT_EQ(capture.size(), 2u);
    EXPECT_EQ(capture.sends[0].data, "ok");
    EXPECT_EQ(capture.sends[1].data, "two");
    shell(std::string("rm -rf ") + folder);
}

TEST(TransportStack, MirrorAddressGetsACopyOfEveryPacket)
{
    // The destination is 127.0.0.2, the mirror 127.0.0.1, both at the same port.
    udpPeer destination(0, "127.0.0.2");
    ASSERT_TRUE(destination.bound);
    udpPeer mirror(destination.localPort, "127.0.0.1");
    ASSERT_TRUE(mirror.bound);
    setGlobalMirrorAddress("127.0.0.1");
    auto stack = loopbackStack(0, "127.0.0.2", destination.localPort);
    ASSERT_TRUE(stack->Activate());
    for (const char* text : {"m1", "m2", "m3"})
        stack->queue(text, "127.0.0.2", destination.localPort);
    for (const char* text : {"m1", "m2", "m3"}) {
        EXPECT_EQ(destination.receive(), text);
        EXPECT_EQ(mirror.receive(), text);
    }
    setGlobalMirrorAddress("");
    stack->Deactivate();
}

TEST(TransportStack, TransmitLossEngineDropsTwoOfEveryThirteen)
{
    udpPeer peer;
    auto stack = loopbackStack(0, "127.0.0.1", peer.localPort);
    stack->GetTxLossEngine()->Configure(10, 1, 0, 1, 1, 0);
    for (int i = 1; i <= 30; ++i)
        stack->queue(std::to_string(i), "127.0.0.1", peer.localPort);
    ASSERT_TRUE(stack->Activate());
    std::vector<int> expected;
    for (int i = 1; i <= 30; ++i)
        if ((i - 1) % 13 >= 2)
            expected.push_back(i);
    // As many as should pass, each within the usual deadline; then nothing more.
    std::vector<int> seen;
    for (std::string text; seen.size() < expected.size() && !(text = peer.receive()).empty();)
        seen.push_back(std::stoi(text));
    EXPECT_EQ(peer.receive(200), "");
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(stack->count("TX LossEngine: Packet dropped"), 30 - int(expected.size()));
    stack->Deactivate();
}

TEST(TransportStack, CallbacksLoopbackAndCopies)
{
    auto stack = loopbackStack(0, "127.0.0.1", 9);
    // A data callback takes every packet: nothing is queued or recorded.
    struct taken {
        std::vector<std::string> texts;
        static void callback(void* user, TransportData* packet)
        {
            static_cast<taken*>(user)->texts.emplace_back(reinterpret_cast<const char*>(packet->GetDataBytes()),
                                                           packet->GetDataLength());
        }
    } data;
    stack->SetDataCallback(taken::callback, &data);
    stack->queue("to-callback", "127.0.0.1", 9);
    TransportData kept(stack.get(), "immediate", 9, nullptr);
    stack->SendData(&kept, true);  // stays with the caller
    EXPECT_EQ(data.texts, (std::vector<std::string>{"to-callback", "immediate"}));
    EXPECT_EQ(stack->GetOutputCount(), 0);
    stack->SetDataCallback(nullptr, nullptr);

    // Loopback: what is sent is received as well; two copies are two packet objects.
    udpPeer peer;
    stack->SetLoopback(true);
    stack->SetSendCopies(2);
    stack->queue("twice", "127.0.0.1", peer.localPort);
    EXPECT_EQ(stack->GetOutputCount(), 2);
    EXPECT_EQ(stack->waitChunks(1).size(), 1u);
    ASSERT_TRUE(stack->Activate());
    EXPECT_EQ(peer.receive(), "twice");
    EXPECT_EQ(peer.receive(), "twice");
    // Received network data is ignored in loopback mode.
    peer.sendTo("from outside", uint16_t(stack->GetLocalPort()));
    EXPECT_TRUE(waitUntil([&] { return stack->count("Ignoring packet!!!") == 1; }));
    EXPECT_EQ(stack->chunksNow().size(), 1u);
    stack->Deactivate();
}

TEST(TransportStack, MinimumQueueHoldsPacketsBack)
{
    udpPeer peer;
    auto stack = loopbackStack(0, "127.0.0.1", peer.localPort);
    stack->SetMinQueue(3);
    ASSERT_TRUE(stack->Activate());
    stack->queue("1", "127.0.0.1", peer.localPort);
    stack->queue("2", "127.0.0.1", peer.localPort);
    EXPECT_EQ(peer.receive(300), "");
    stack->queue("3", "127.0.0.1", peer.localPort);
    EXPECT_EQ(peer.receive(), "1");
    stack->Deactivate();
}

TEST(TransportStack, ForwardListCopiesPacketsToOtherStacks)
{
    udpPeer peerA, peerB;
    auto source = loopbackStack(0, "127.0.0.1", 9, "source");
    auto a = loopbackStack(0, "127.0.0.1", peerA.localPort, "a");
    auto b = loopbackStack(0, "127.0.0.1", peerB.localPort, "b");
    ASSERT_TRUE(a->Activate());
    ASSERT_TRUE(b->Activate());
    source->UpdateForwardList(a.get(), false, false);
    source->UpdateForwardList(b.get(), false, false);
    EXPECT_TRUE(source->HasForwardStack(b.get()));
    TransportData packet(source.get(), "fwd", 3, nullptr);
    source->ForwardToStacks(&packet);
    EXPECT_EQ(peerA.receive(), "fwd");
    EXPECT_EQ(peerB.receive(), "fwd");
    source->UpdateForwardList(a.get(), false, true);
    EXPECT_FALSE(source->HasForwardStack(a.get()));
    source->ForwardToStacks(&packet);
    EXPECT_EQ(peerB.receive(), "fwd");
    EXPECT_EQ(peerA.receive(200), "");
    source->UpdateForwardList(nullptr, true, false);
    EXPECT_FALSE(source->HasForwardStack(b.get()));
    a->Deactivate();
    b->Deactivate();
    EXPECT_EQ(source->GetDataCount(), 1);  // only the caller's packet
}

TEST(TransportStack, PolledFromTheTimer)
{
    udpPeer peer;
    auto stack = loopbackStack(0, "127.0.0.1", peer.localPort);
    stack->SetPollFromTimer(true);
    ASSERT_TRUE(stack->Activate());
    EXPECT_EQ(stack->count("PacketThread is attached to timer"), 1);
    EXPECT_EQ(stack->count("TransportStack packet thread started"), 0);
    stack->queue("ticked", "127.0.0.1", peer.localPort);
    EXPECT_EQ(peer.receive(), "ticked");
    peer.sendTo("back", uint16_t(stack->GetLocalPort()));
    const auto chunks = stack->waitChunks(1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].data, "back");
    stack->Deactivate();
}

TEST(TransportStack, ReopenWhileRunningAndSendFile)
{
    udpPeer peer;
    auto stack = loopbackStack(0, "127.0.0.1", peer.localPort);
    ASSERT_TRUE(stack->Activate());
    const uint16_t port = freePorts();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(stack->ReopenUdp(port));
    EXPECT_EQ(stack->count("Reopening at UDP port " + std::to_string(port)), 1);
    EXPECT_EQ(stack->GetLocalPort(), port);
    peer.sendTo("new port", port);
    ASSERT_EQ(stack->waitChunks(1).size(), 1u);

    char name[] = "/tmp/vq-sendfile-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "file body", 9), 9);
    ::close(fd);
    EXPECT_TRUE(stack->SendFile(name, "127.0.0.1", peer.localPort, TRANSPORT_UDP));
    EXPECT_EQ(peer.receive(), "file body");
    EXPECT_FALSE(stack->SendFile("/nonexistent/vq-file", "127.0.0.1", peer.localPort, TRANSPORT_UDP));
    unlink(name);
    stack->Deactivate();
}

TEST(TransportStack, SameStacksByNameAndPorts)
{
    TransportStack a("Sip", 5060, "10.0.0.1", 5060, 0, -1, "127.0.0.1");
    TransportStack b("SIP", 5060, "10.0.0.1", 5060, 0, -1, "127.0.0.2");
    TransportStack c("SIP", 5062, "10.0.0.1", 5060, 0, -1, "127.0.0.1");
    EXPECT_TRUE(a.IsSameAs(&b));
    EXPECT_FALSE(a.IsSameAs(&c));
    TransportStack d("rtp", 4000, "10.0.0.1", 4000, 0, -1, "127.0.0.1");
    TransportStack e("RTP", 4000, "10.0.0.1", 4000, 0, -1, "127.0.0.1");
    d.InsertAfter(&a);
    e.InsertAfter(&b);
    EXPECT_TRUE(a.IsSameListAs(&e));
    c.InsertAfter(&e);
    EXPECT_FALSE(a.IsSameListAs(&b));
}

TEST(TransportStack, SendersOnSeveralThreadsReachTheirOwnPorts)
{
    udpPeer first, second;
    auto stack = loopbackStack(0, "127.0.0.1", first.localPort);
    stack->SetDebugLevel(0);
    ASSERT_TRUE(stack->Activate());
    constexpr int perThread = 100;
    auto sender = [&](uint16_t port, const char* tag) {
        for (int i = 0; i < perThread; ++i) {
            TransportData packet(stack.get(), tag, 1, nullptr);
            packet.SetPort(port);
            stack->SendData(&packet, true);
        }
    };
    std::thread one(sender, first.localPort, "1");
    std::thread two(sender, second.localPort, "2");
    for (int i = 0; i < perThread; ++i)
        stack->queue("q", "127.0.0.1", first.localPort);
    one.join();
    two.join();
    // As many as were sent to each port, each within the usual deadline; then nothing more.
    int ones = 0, twos = 0, queued = 0, misplaced = 0;
    for (std::string text; ones + queued + misplaced < 2 * perThread && !(text = first.receive()).empty();)
        (text == "1" ? ones : text == "q" ? queued : misplaced)++;
    for (std::string text; twos + misplaced < perThread && !(text = second.receive()).empty();)
        (text == "2" ? twos : misplaced)++;
    EXPECT_EQ(first.receive(200), "");
    EXPECT_EQ(second.receive(200), "");
    EXPECT_EQ(ones, perThread);
    EXPECT_EQ(twos, perThread);
    EXPECT_EQ(queued, perThread);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(stack->GetPacketsSent(), uint32_t(3 * perThread));
    stack->Deactivate();
}

// Each kind of callback is re-registered over and over on one thread while the stack calls it on
// another: every call gets the value registered together with the function it runs.
TEST(TransportStack, ACallbackAlwaysRunsWithItsOwnRegisteredValue)
{
    struct owner {
        int id;
        std::atomic<long> calls{0};
        std::atomic<long> foreign{0};
        void seen(void* user)
        {
            calls.fetch_add(1);
            if (user != this)
                foreign.fetch_add(1);
        }
    };
    // Two registrations per kind, each function checking that it got its own owner.
    static owner first{1}, second{2};
    struct kind {
        const char* name;
        std::function<void(TransportStack&, bool)> registerOne;
        std::function<void(TransportStack&, TransportData&)> call;
    };
    const std::vector<kind> kinds = {
        {"data",
         [](TransportStack& s, bool one) {
             if (one)
                 s.SetDataCallback([](void* u, TransportData*) { first.seen(u); }, &first);
             else
                 s.SetDataCallback([](void* u, TransportData*) { second.seen(u); }, &second);
         },
         [](TransportStack& s, TransportData& p) { s.SendData(&p, true); }},
        {"send",
         [](TransportStack& s, bool one) {
             if (one)
                 s.SetSendCallback([](void* u, const uint8_t*, int, const char*, int) { first.seen(u); }, &first);
             else
                 s.SetSendCallback([](void* u, const uint8_t*, int, const char*, int) { second.seen(u); }, &second);
         },
         [](TransportStack& s, TransportData&) { s.OnSendRaw("x", 1, "127.0.0.1", 9, TRANSPORT_UDP, nullptr); }},
        {"rate",
         [](TransportStack& s, bool one) {
             if (one)
                 s.SetRateCallback([](TransportStack*, void* u, int) { first.seen(u); }, &first, 64000);
             else
                 s.SetRateCallback([](TransportStack*, void* u, int) { second.seen(u); }, &second, 64000);
         },
         [](TransportStack& s, TransportData&) { s.CountSent(1); }},
    };
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.name);
        auto stack = loopbackStack(0, "127.0.0.1", 9);
        stack->SetDebugLevel(0);
        first.calls = first.foreign = second.calls = second.foreign = 0;
        k.registerOne(*stack, true);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            for (bool one = false; !done.load(); one = !one)
                k.registerOne(*stack, one);
        });
        TransportData packet(stack.get(), "x", 1, nullptr);
        packet.SetPort(9);
        for (int i = 0; i < 200000; ++i)
            k.call(*stack, packet);
        done = true;
        swapper.join();
        EXPECT_EQ(first.calls + second.calls, 200000);
        EXPECT_EQ(first.foreign + second.foreign, 0);
    }
}

TEST(TransportStack, ActivatingAnActiveStackIsRefusedAndItKeepsRunning)
{
    // With sockets, and without communications (where opening the sockets again succeeds).
    for (const bool communications : {true, false}) {
        SCOPED_TRACE(communications ? "sockets" : "no communications");
        udpPeer peer;
        auto stack = loopbackStack(0, "127.0.0.1", peer.localPort);
        stack->SetNoCommunications(!communications);
        ASSERT_TRUE(stack->Activate());
        Lock* lock = stack->GetLock();
        const int port = stack->GetLocalPort();
        EXPECT_FALSE(stack->Activate());
        EXPECT_EQ(stack->GetLock(), lock);
        EXPECT_EQ(stack->GetLocalPort(), port);
        EXPECT_GE(stack->count("TransportStack is active already"), 1);
        // The packet thread still runs: a queued packet leaves (or is taken as sent).
        stack->queue("out", "127.0.0.1", peer.localPort);
        EXPECT_TRUE(waitUntil([&] { return stack->sentNow().size() == 1; }));
        if (communications) {
            EXPECT_EQ(peer.receive(), "out");
            peer.sendTo("in", uint16_t(port));
            const auto chunks = stack->waitChunks(1);
            ASSERT_EQ(chunks.size(), 1u);
            EXPECT_EQ(chunks[0].data, "in");
        }
        // Once deactivated it starts again.
        stack->Deactivate();
        EXPECT_TRUE(stack->Activate());
        stack->Deactivate();
    }
}

} // namespace
} // namespace vq
