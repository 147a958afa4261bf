// An activated endpoint on a real UDP socket, against the clock: what goes out is timed by the
// kernel's receive stamps of a peer socket on loopback.
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace vq;

namespace {

struct peerSocket {
    int fd = -1;
    int port = 0;
    peerSocket()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    ~peerSocket() { ::close(fd); }
    // One datagram within the time, with its kernel receive time in ms; false on time-out.
    bool receive(std::string& text, double& stampMs, int& fromPort, int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char data[4096];
        char control[256];
        sockaddr_in from{};
        iovec io{data, sizeof data};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &m, 0);
        if (n < 0)
            return false;
        text.assign(data, size_t(n));
        fromPort = ntohs(from.sin_port);
        stampMs = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts;
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                stampMs = double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
            }
        return true;
    }
    void sendTo(int toPort, const std::string& text)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(toPort));
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

int freeUdpPort()
{
    peerSocket s;
    return s.port;
}

class clockEndPoint : public XPEndPoint {
public:
    explicit clockEndPoint(int port) : XPEndPoint("clock", port, 0, -1) { SetLocalInterface("127.0.0.1"); }
    ~clockEndPoint() override
    {
        if (IsActive())
            Stop();
    }
    void OnTransactionTimeout(XPTransaction* t) override
    {
        if (t->GetId() == "Options")
            ++timeouts;
    }
    XPTransaction* FindRequestForReply(XPTransaction* reply) override
    {
        XPTransaction* table = GetTransactionList();
        return table ? table->FindCounterpart(reply, "Call-ID", "i", "CSeq", nullptr, true, false, nullptr, -1, false)
                     : nullptr;
    }
    std::atomic<int> timeouts{0};
};

XPTransaction* options(XPEndPoint* ep, int port, const char* callId, const char* id)
{
    auto* t = new XPTransaction(ep, "127.0.0.1", port, true, id, nullptr);
    t->AddLine("OPTIONS sip:peer@127.0.0.1 SIP/2.0");
    t->AddLine("Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKclock");
    t->AddLine(std::string("Call-ID: ") + callId);
    t->AddLine("CSeq: 1 OPTIONS");
    return t;
}

} // namespace

TEST(XPRetransmissionClockTest, UnansweredOptionsGoesOutSevenTimes4050MsApartAndAnsweredOneStops)
{
    peerSocket silent;
    peerSocket answering;
    clockEndPoint ep(freeUdpPort());
    ASSERT_TRUE(ep.Start());
    ep.InsertTransaction(options(&ep, silent.port, "unanswered", "Options"));
    ep.InsertTransaction(options(&ep, answering.port, "answered", "Answered"));

    // The answering peer replies to the first sending; nothing more may follow.
    std::string text;
    double stamp = 0;
    int from = 0;
    ASSERT_TRUE(answering.receive(text, stamp, from, 5000));
    answering.sendTo(from, "SIP/2.0 200 OK\r\nCall-ID: answered\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");

    std::vector<std::string> texts;
    std::vector<double> stamps;
    while (texts.size() < 7 && silent.receive(text, stamp, from, 6000)) {
        texts.push_back(text);
        stamps.push_back(stamp);
    }
    ASSERT_EQ(texts.size(), 7u);
    EXPECT_FALSE(silent.receive(text, stamp, from, 4500)) << "an eighth sending";
    for (size_t i = 1; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], texts[0]);
        // Each sending is planned 4050 ms after the check that made the one before; late by the
        // 20 ms tick plus what a busy machine adds to a timer thread. The path from that check
        // to the wire can itself be late on a busy machine, which shortens the gap after it by
        // as much: so a gap is bounded below less tightly than the whole run.
        EXPECT_GE(stamps[i] - stamps[i - 1], 3900.0) << i;
        EXPECT_LE(stamps[i] - stamps[i - 1], 4600.0) << i;
    }
    EXPECT_GE(stamps[6] - stamps[0], 6 * 4000.0);
    for (int i = 0; i < 100 && ep.timeouts.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ep.timeouts.load(), 1);
    EXPECT_FALSE(answering.receive(text, stamp, from, 0));
    LockHold hold(ep.GetTableLock());
    for (BasicObject* o = ep.GetTransactionList()->GetFirst(); o; o = o->GetNext()) {
        auto* t = static_cast<XPTransaction*>(o);
        if (t->GetId() == "Answered") {
            EXPECT_EQ(t->GetSendingsLeft(), -1);
        }
    }
}
