// Our Digest credentials against a registrar that checks them: sipp answers the first REGISTER
// with a 401 challenge and the second with 200 when the credentials are right, 403 otherwise.
// The REGISTER requests are written by a dialog's request builder.
#include "sip/stack/SipEndPoint.h"
#include "common/commandTools.h"
#include "sipTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using namespace vq;
using siptest::boundUdp;

namespace {

struct registrarRun {
    int firstCode = 0;
    int secondCode = 0;
    std::string challenge;
    std::string credentials;
    std::string sippOutput;
};

// Registers as alice against sipp with the given password; sipp's challenge carries qopParam.
registrarRun registerWith(const std::string& qopParam, const char* password)
{
    registrarRun run;
    int ownPort = 0, sippPort = 0;
    const int fd = boundUdp(ownPort);
    ::close(boundUdp(sippPort));
    char folder[] = "/tmp/vq-sippreg-XXXXXX";
    if (!mkdtemp(folder))
        return run;
    const std::string dir = folder;
    std::string scenario = siptest::readData("sippRegistrarAuth.xml");
    scenario.replace(scenario.find("QOP_PARAM"), 9, qopParam);
    std::ofstream(dir + "/registrar.xml") << scenario;

    const pid_t sipp = siptest::spawn({"sipp", "-sf", dir + "/registrar.xml", "-i", "127.0.0.1", "-p",
                                       std::to_string(sippPort), "-m", "1", "-timeout", "15", "-timeout_error",
                                       "-nostdin"},
                                      dir + "/sipp.out");
    if (sipp <= 0) {
        ::close(fd);
        return run;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(sippPort));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // The REGISTER comes from a dialog's request builder; its credentials from the endpoint.
    SipEndPoint ua("ua", ownPort, 0, -1);
    ua.SetLocalAddressText("127.0.0.1");
    ua.SetAdvertisedPort(ownPort);
    std::string callId, tag;
    ua.GenerateCallId(callId, nullptr);
    ua.GenerateTag(tag);
    SipConnection* dialog = ua.NewConnection(callId.c_str());
    dialog->SetFrom(("<sip:alice@vq.test>" + tag).c_str());
    dialog->SetTo("<sip:alice@vq.test>");
    dialog->SetContact(("<sip:alice@127.0.0.1:" + std::to_string(ownPort) + ">").c_str());
    dialog->SetRemoteTarget("sip:vq.test");

    auto build = [&](const std::string& authorization) {
        dialog->SetAuthorization(authorization.c_str());
        std::unique_ptr<XPTransaction> t(dialog->BuildRequest("REGISTER", "Register", -1, nullptr, true));
        t->AddLine("Expires: 3600");
        std::unique_ptr<XPMessage> m(t->BuildMessage());
        return std::string(reinterpret_cast<const char*>(m->GetDataBytes()), m->GetDataLength());
    };
    siptest::recordingEndPoint reader;
    // The reply to the request, sent again until one comes (sipp may still be starting).
    auto exchange = [&](const std::string& authorization) -> std::unique_ptr<XPTransaction> {
        const std::string wire = build(authorization);
        for (int attempt = 0; attempt < 40; ++attempt) {
            ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 250) <= 0)
                continue;
            char data[8192];
            const ssize_t got = ::recv(fd, data, sizeof data, 0);
            if (got <= 0)
                continue;
            std::string text(data, size_t(got));
            std::erase(text, '\r');
            auto t = std::make_unique<XPTransaction>(&reader, "127.0.0.1", sippPort, false, "reply", nullptr);
            t->Parse(text);
            return t;
        }
        return nullptr;
    };

    if (auto first = exchange("")) {
        run.firstCode = first->GetReplyCode();
        if (const char* c = first->GetHeader("WWW-Authenticate"))
            run.challenge = c;
        ua.GenerateDigest(nullptr, run.challenge.c_str(), "sip:vq.test",
                          "alice", password, "REGISTER", 1, ua.GetUseQopSingleQuote(), run.credentials,
                          ua.GetAkaOp().c_str(), nullptr);
        if (auto second = exchange(run.credentials))
            run.secondCode = second->GetReplyCode();
    }
    siptest::waitFor(sipp, 5000);
    ::close(fd);
    run.sippOutput = siptest::readFile(dir + "/sipp.out");
    std::system(("rm -rf " + dir).c_str());
    return run;
}

} // namespace

TEST(SipAuthPeerTest, RegistrarAcceptsOurCredentialsAndRefusesAWrongPassword)
{
    if (!test::haveTool("sipp"))
        GTEST_SKIP() << "sipp is missing (scripts/install-deps.sh installs it)";
    struct row {
        const char* name;
        const char* qop;
        const char* password;
        int expected;
    } rows[] = {
        {"qop auth", ", qop=\"auth\"", "s3cret", 200},
        {"no qop", "", "s3cret", 200},
        {"wrong password", ", qop=\"auth\"", "secret", 403},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const registrarRun run = registerWith(r.qop, r.password);
        EXPECT_EQ(run.firstCode, 401) << run.sippOutput;
        EXPECT_EQ(run.secondCode, r.expected) << run.challenge << "\n" << run.credentials << "\n" << run.sippOutput;
        EXPECT_EQ(run.credentials.find("qop=auth") != std::string::npos, *r.qop != 0) << run.challenge << "\n" << run.credentials;
    }
}
