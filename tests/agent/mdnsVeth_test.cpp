// The mdns layer against dig's multicast DNS queries from the kernel end of a veth pair: the
// host name answers with the stack's address, and an http layer published as a service answers
// its PTR and SRV records with the tcp layer's port. Needs root and dig; skipped otherwise.
#include "applayers/mdns.h"
#include "httpVethStack.h"

#include <gtest/gtest.h>

#include <string>

namespace vq::test {
namespace {

class mdnsStacks : public vethStack {
protected:
    void SetUp() override {
        vethStack::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!haveTool("dig")) GTEST_SKIP() << "mdns tests skipped: dig missing";
        // The kernel's multicast queries leave through the veth end.
        ns.run(std::string("ip route add 224.0.0.0/4 dev ") + kernelEnd);
    }
    // dig's answer section for a query to the responder's port, asked until it holds the text.
    // The query goes to the stack's address: a responder answers a query from another port than
    // 5353 by unicast from its own address, which dig only takes from the address it asked.
    std::string askUntil(const std::string& question, const std::string& wanted) {
        std::string answer;
        eventually([&] {
            answer = commandOutput("dig +noedns +time=1 +tries=1 +noall +answer -p 5353 @" + std::string(stackAddress) + " " + question +
                                   " 2>&1");
            return answer.find(wanted) != std::string::npos;
        });
        return answer;
    }
};

TEST_F(mdnsStacks, hostNameAndServicesAnswerQueries) {
    ASSERT_NE(session->ok("new/m1 h1 mdns vqdevice").find("/m1"), std::string::npos);
    EXPECT_EQ(listed(session->ok("get m1"), "Hostname"), "\"vqdevice\"");
    const std::string host = askUntil("vqdevice.local A", std::string("\tA\t") + stackAddress);
    EXPECT_NE(host.find("vqdevice.local."), std::string::npos) << host;
    EXPECT_NE(host.find(stackAddress), std::string::npos) << host;

    session->ok("new/t1 h1 tcp 8080");
    session->ok("new/w1 t1 http");
    session->ok("set w1 \"DNS_Instance\" vqweb");
    session->ok("set w1 \"TXT_DNS\" \"path=/, v=1\"");
    session->ok("set m1 \"Services\" \"w1, nothing\"");
    auto* layer = dynamic_cast<mdns*>(protocol::findByTag("m1"));
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->registeredServices(), std::vector<std::string>{"vqweb _http tcp 8080"});
    const std::string ptr = askUntil("_http._tcp.local PTR", "vqweb._http._tcp.local.");
    EXPECT_NE(ptr.find("vqweb._http._tcp.local."), std::string::npos) << ptr;
    const std::string srv = askUntil("vqweb._http._tcp.local SRV", "8080");
    EXPECT_NE(srv.find(" 8080 vqdevice.local."), std::string::npos) << srv;
    const std::string txt = askUntil("vqweb._http._tcp.local TXT", "path=/");
    EXPECT_NE(txt.find("\"v=1\""), std::string::npos) << txt;

    // Registering again replaces: still one service.
    session->ok("set m1 \"Services\" w1");
    EXPECT_EQ(layer->registeredServices(), std::vector<std::string>{"vqweb _http tcp 8080"});

    // One responder per interface: a second mdns layer on the same ip layer is refused.
    std::string reply;
    EXPECT_FALSE(session->command("new/m2 h1 mdns other", reply)) << reply;
}

} // namespace
} // namespace vq::test
