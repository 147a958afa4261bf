// An activated endpoint frames what its own sockets receive: datagrams one by one, and a TCP
// stream whose message arrives in two writes.
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

using namespace vq;

namespace {

class socketEndPoint : public XPEndPoint {
public:
    socketEndPoint() : XPEndPoint("sockets", 0, 0, -1)
    {
        SetLocalInterface("127.0.0.1");
        SetTransports(TRANSPORT_UDP | TRANSPORT_TCP);
    }
    ~socketEndPoint() override
    {
        if (IsActive())
            Stop();
    }
    bool AcceptReceived(XPTransaction* t) override
    {
        std::lock_guard g(lock);
        const char* callId = t->GetHeaderOrCompact("Call-ID", "i", 1);
        const char* body = t->GetBodyByType("application/sdp");
        received.push_back(std::string(callId ? callId : "") + "|" + std::to_string(body ? std::strlen(body) : 0));
        return false;
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard g(lock);
        return received;
    }
    std::mutex lock;
    std::vector<std::string> received;
};

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

bool waitFor(socketEndPoint& ep, size_t count)
{
    for (int i = 0; i < 250; ++i) {
        if (ep.snapshot().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

TEST(XPEndPointSocketTest, FramesDatagramsAndAStreamFromItsOwnSockets)
{
    const std::string invite = siptest::readData("sippInvite.txt");
    const std::string baresip = siptest::readData("baresipInvite.txt");
    socketEndPoint ep;
    ASSERT_TRUE(ep.Start());
    const int udpPort = ep.GetLocalPort();
    const int tcpPort = ep.GetTcpPort();
    ASSERT_GT(udpPort, 0);
    ASSERT_GT(tcpPort, 0);

    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(udpPort);
    ::sendto(u, invite.data(), invite.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::sendto(u, baresip.data(), baresip.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(waitFor(ep, 2));
    ::close(u);

    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server = loopback(tcpPort);
    ASSERT_EQ(::connect(t, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
    const size_t cut = invite.find("\r\n\r\n") + 10;
    ASSERT_EQ(::send(t, invite.data(), cut, 0), ssize_t(cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ep.snapshot().size(), 2u); // the body is not whole yet
    const std::string rest = invite.substr(cut) + baresip;
    ASSERT_EQ(::send(t, rest.data(), rest.size(), 0), ssize_t(rest.size()));
    ASSERT_TRUE(waitFor(ep, 4));
    ::close(t);
    EXPECT_EQ(ep.snapshot(), (std::vector<std::string>{"1-14674@127.0.0.1|122", "aa87565d8162d0e2|321",
                                                       "1-14674@127.0.0.1|122", "aa87565d8162d0e2|321"}));
}

// A request handed over just before the endpoint stops or goes is sent on its way out, before its
// socket closes, instead of waiting for a tick that never comes.
TEST(XPEndPointSocketTest, WhatWasQueuedLeavesWhenTheEndpointStopsOrGoes)
{
    for (const bool destroy : {false, true}) {
        const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = loopback(0);
        ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        socklen_t length = sizeof at;
        ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &length), 0);
        const int peerPort = ntohs(at.sin_port);

        auto ep = std::make_unique<socketEndPoint>();
        ASSERT_TRUE(ep->Start());
        auto* t = new XPTransaction(ep.get(), "127.0.0.1", peerPort, true, nullptr, nullptr);
        t->AddLine("BYE sip:b@127.0.0.1 SIP/2.0");
        t->AddLine("Call-ID: last-words");
        t->AddLine("CSeq: 2 BYE");
        t->AddLine("Content-Length: 0");
        ep->InsertTransaction(t, 1);
        if (destroy)
            ep.reset();
        else
            ep->Stop();

        // Loopback delivers at once: the datagram waits in the socket when stopping returns.
        char text[2048];
        const ssize_t n = ::recv(peer, text, sizeof text, MSG_DONTWAIT);
        ::close(peer);
        ASSERT_GT(n, 0) << (destroy ? "destroyed" : "stopped");
        const std::string got(text, size_t(n));
        EXPECT_EQ(got.rfind("BYE sip:b@127.0.0.1 SIP/2.0\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("Call-ID: last-words\r\n"), std::string::npos) << got;
    }
}
