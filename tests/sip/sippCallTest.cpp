// A call from sipp (sip-tester) to a small user agent built on the message layer: an endpoint
// that is never activated parses what arrives on a plain UDP socket and builds the answers. The
// capture of the call is then dissected by tshark.
#include "sip/stack/MediaDescription.h"
#include "common/commandTools.h"
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>

using namespace vq;
using siptest::boundUdp;
using siptest::readFile;
using siptest::spawn;
using siptest::waitFor;

namespace {

// The harness: answers INVITE with 200 and SDP, BYE with 200; checks what it parses.
class uasHarness : public XPEndPoint {
public:
    uasHarness(int socket, int mediaPort) : XPEndPoint("uas", 5060, 0, -1), fd(socket)
    {
        SetLocalInterface("127.0.0.1");
        MediaDescription* local =
            new MediaDescription("pcmu/8000", "audio", "RTP/AVP", 20, 0, "127.0.0.1", mediaPort, "", nullptr);
        new MediaDescription("telephone-event/8000", "audio", "RTP/AVP", 20, 101, "127.0.0.1", mediaPort, "0-15",
                             local);
        SetLocalMedia(local);
    }

    bool AcceptReceived(XPTransaction* t) override
    {
        const char* method = t->GetMethod();
        if (!method)
            return false;
        methods.push_back(method);
        if (std::string(method) == "INVITE")
            answerInvite(t);
        else if (std::string(method) == "BYE")
            answer(t, nullptr);
        return false;
    }

    void answerInvite(XPTransaction* t)
    {
        inviteUri = t->GetRequestUri();
        callId = t->GetHeaderOrCompact("Call-ID", "i", 1) ? t->GetHeaderOrCompact("Call-ID", "i", 1) : "";
        cseq = t->GetHeader("CSeq", 1) ? t->GetHeader("CSeq", 1) : "";
        const char* offer = t->GetBodyByType("application/sdp");
        if (!offer)
            return;
        MediaDescription* remote = parseSdp(offer);
        if (!remote)
            return;
        remoteFormat = remote->GetEncodingName();
        MediaDescription* answerList = GetLocalMedia()->Negotiate(remote, false, false, false, false);
        MediaDescription::DeleteWholeList(remote);
        if (!answerList)
            return;
        std::string session, media;
        writeSdpSession(session, this, answerList->First(), 4711, 1, false);
        answerList->WriteSdpMedia(media, this);
        MediaDescription::DeleteWholeList(answerList);
        answer(t, (session + media).c_str());
    }

    void answer(XPTransaction* request, const char* sdp)
    {
        XPTransaction reply(this, request->GetAddress().c_str(), request->GetPort(), true, "Ok", nullptr);
        reply.AddLine("SIP/2.0 200 OK");
        for (int n = 1; const char* via = request->GetHeaderOrCompact("Via", "v", n); ++n)
            reply.AddLine(std::string("Via: ") + via);
        reply.CopyHeader(request, "From", "From", "f");
        std::string to = request->GetHeaderOrCompact("To", "t", 1) ? request->GetHeaderOrCompact("To", "t", 1) : "";
        if (to.find(";tag=") == std::string::npos)
            to += ";tag=harness1";
        reply.AddLine("To: " + to);
        reply.CopyHeader(request, "Call-ID", "Call-ID", "i");
        reply.CopyHeader(request, "CSeq", "CSeq", nullptr);
        reply.AddLine("Contact: <sip:uas@127.0.0.1:" + std::to_string(ownPort) + ">");
        std::string server;
        ServerHeader(server);
        reply.AddLine(server);
        if (sdp)
            reply.AddBody(sdp, "application/sdp");
        std::unique_ptr<XPMessage> m(reply.BuildMessage());
        sent.emplace_back(reinterpret_cast<const char*>(m->GetDataBytes()), m->GetDataLength());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, m->GetAddress().c_str(), &a.sin_addr);
        a.sin_port = htons(uint16_t(m->GetPort()));
        ::sendto(fd, m->GetDataBytes(), m->GetDataLength(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    int fd;
    int ownPort = 0;
    std::vector<std::string> methods;
    std::vector<std::string> sent;
    std::string inviteUri, callId, cseq, remoteFormat;
};

} // namespace

TEST(SippCallTest, SippPlacesACallThatTheHarnessParsesAndAnswers)
{
    if (!test::haveTool("sipp") || !test::haveTool("tshark") || !test::haveTool("dumpcap"))
        GTEST_SKIP() << "sipp, tshark or dumpcap is missing (scripts/install-deps.sh installs them)";
    int harnessPort = 0, sippPort = 0;
    const int fd = boundUdp(harnessPort);
    const int probe = boundUdp(sippPort);
    ::close(probe);
    char folder[] = "/tmp/vq-sipp-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string capture = dir + "/call.pcap";

    const pid_t capturePid = spawn({"dumpcap", "-q", "-i", "lo", "-f", "udp port " + std::to_string(harnessPort), "-w",
                                    capture},
                                   dir + "/dumpcap.out");
    ASSERT_GT(capturePid, 0);
    struct stat st {};
    for (int i = 0; i < 250 && (::stat(capture.c_str(), &st) != 0 || st.st_size == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (::stat(capture.c_str(), &st) != 0) {
        kill(capturePid, SIGKILL);
        waitpid(capturePid, nullptr, 0);
        ::close(fd);
        GTEST_SKIP() << "no capture on lo (needs root): " << readFile(dir + "/dumpcap.out");
    }

    uasHarness uas(fd, 7078);
    uas.ownPort = harnessPort;
    const pid_t sipp = spawn({"sipp", "-sn", "uac", "127.0.0.1:" + std::to_string(harnessPort), "-i", "127.0.0.1", "-p",
                              std::to_string(sippPort), "-m", "1", "-timeout", "20", "-timeout_error", "-nostdin",
                              "-trace_stat", "-stf", dir + "/stat.csv"},
                             dir + "/sipp.out");
    ASSERT_GT(sipp, 0);
    int status = -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char data[20000];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) {
                char address[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
                uas.ReceiveChunk(data, size_t(got), address, ntohs(from.sin_port), false);
            }
        }
        int s = 0;
        if (waitpid(sipp, &s, WNOHANG) == sipp) {
            status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
            break;
        }
    }
    if (status == -2)
        status = waitFor(sipp, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(capturePid, SIGINT);
    waitFor(capturePid, 5000);
    ::close(fd);

    EXPECT_EQ(status, 0) << readFile(dir + "/sipp.out");
    EXPECT_EQ(uas.methods, (std::vector<std::string>{"INVITE", "ACK", "BYE"}));
    EXPECT_EQ(uas.inviteUri, "sip:service@127.0.0.1:" + std::to_string(harnessPort));
    EXPECT_FALSE(uas.callId.empty());
    EXPECT_EQ(uas.cseq, "1 INVITE");
    EXPECT_EQ(uas.remoteFormat, "PCMU/8000");
    ASSERT_EQ(uas.sent.size(), 2u);
    // sipp's statistics count one successful call.
    const std::string stats = readFile(dir + "/stat.csv");
    auto fieldsOf = [](const std::string& line) {
        std::vector<std::string> f;
        size_t pos = 0;
        for (size_t e; (e = line.find(';', pos)) != std::string::npos; pos = e + 1)
            f.push_back(line.substr(pos, e - pos));
        return f;
    };
    const std::string names = stats.substr(0, stats.find('\n'));
    std::string values = stats.substr(0, stats.find_last_not_of('\n') + 1);
    values = values.substr(values.rfind('\n') + 1);
    const auto n = fieldsOf(names), v = fieldsOf(values);
    const auto at = std::find(n.begin(), n.end(), "SuccessfulCall(C)");
    ASSERT_TRUE(at != n.end() && size_t(at - n.begin()) < v.size()) << stats;
    EXPECT_EQ(v[size_t(at - n.begin())], "1") << stats;

    // tshark dissects what we built as SIP with SDP, with nothing malformed.
    const std::string read = "tshark -r " + capture + " 2>/dev/null ";
    const std::string fields = test::commandOutput(read + "-Y 'sip.Status-Code == 200' -T fields -E separator='|' "
                                                          "-e sip.CSeq.method -e sdp.media -e sdp.media_attr");
    EXPECT_NE(fields.find("INVITE|audio 7078 RTP/AVP 0|rtpmap:0 pcmu/8000"), std::string::npos) << fields;
    EXPECT_NE(fields.find("ptime:20"), std::string::npos) << fields;
    EXPECT_NE(fields.find("BYE|"), std::string::npos) << fields;
    const std::string malformed = test::commandOutput(read + "-Y '_ws.malformed || _ws.expert.severity >= error'");
    EXPECT_EQ(malformed, "") << malformed;
    const std::string sipCount = test::commandOutput(read + "-Y sip");
    EXPECT_EQ(std::count(sipCount.begin(), sipCount.end(), '\n'), 5) << sipCount;
    std::system(("rm -rf " + dir).c_str());
}
