// The snmp layer against net-snmp's manager tools on the kernel end of a veth pair: the system
// group answers with the layer's texts to the right community and not at all to another, a
// change of SysName shows at once, a generic trap reaches snmptrapd with the layer's
// enterprise identifier and the time since the layer started, and datagrams with negative
// INTEGERs are answered or dropped with the agent alive. Needs root, snmpget and snmptrapd;
// skipped otherwise.
#include "applayers/snmp.h"
#include "httpVethStack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>

namespace vq::test {
namespace {

class snmpStacks : public vethStack {
protected:
    void SetUp() override {
        vethStack::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!haveTool("snmpget") || !haveTool("snmptrapd")) GTEST_SKIP() << "snmp tests skipped: net-snmp tools missing";
    }
    std::string get(const std::string& community, const std::string& oids) {
        return commandOutput("snmpget -m '' -v2c -t 1 -r 2 -Ov -c " + community + " " + stackAddress + " " + oids + " 2>&1");
    }
};

TEST_F(snmpStacks, systemGroupCommunitiesAndTraps) {
    const auto created = std::chrono::steady_clock::now();
    ASSERT_NE(session->ok("new/n1 h1 snmp vq-contact vq-location vq-descr vq-name").find("/n1"), std::string::npos);
    const std::string listing = session->ok("get n1");
    EXPECT_EQ(listed(listing, "Community"), "\"public\"");
    EXPECT_EQ(listed(listing, "CommunityWrite"), "\"public\"");
    EXPECT_EQ(listed(listing, "Trap_Destination"), "");

    // sysContact, sysName, sysLocation, sysDescr.
    const std::string oids = "1.3.6.1.2.1.1.4.0 1.3.6.1.2.1.1.5.0 1.3.6.1.2.1.1.6.0 1.3.6.1.2.1.1.1.0";
    std::string answer;
    eventually([&] { return (answer = get("public", oids)).find("vq-descr") != std::string::npos; });
    size_t at = 0;
    for (const char* text : {"vq-contact", "vq-name", "vq-location", "vq-descr"}) {
        const size_t found = answer.find(std::string("\"") + text + "\"", at);
        EXPECT_NE(found, std::string::npos) << text << " in " << answer;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(get("publi", oids).find("vq-"), std::string::npos);
    EXPECT_EQ(get("public2", oids).find("vq-"), std::string::npos);

    session->ok("set n1 \"SysName\" renamed");
    EXPECT_NE(get("public", "1.3.6.1.2.1.1.5.0").find("\"renamed\""), std::string::npos);
    session->ok("set n1 \"Community\" secret-words");
    EXPECT_EQ(get("public", "1.3.6.1.2.1.1.5.0").find("renamed"), std::string::npos);
    EXPECT_NE(get("secret-words", "1.3.6.1.2.1.1.5.0").find("renamed"), std::string::npos);
    std::string reply;
    EXPECT_FALSE(session->command("set n1 \"Community\" " + std::string(65, 'c'), reply));

    // A cold-start trap to the first destination, with the layer's enterprise identifier.
    const std::string trapFile = root + "/traps.txt";
    child receiver(std::string("snmptrapd -m \"\" -f -Lf ") + trapFile + " -On -C --disableAuthorization=yes udp:" +
                   kernelAddress + ":162");
    ASSERT_TRUE(eventually([&] { return shell("ss -lun | grep -q ':162 '") == 0; }));
    session->ok(std::string("set n1 \"Trap_Destination\" \"") + kernelAddress + ", 10.0.0.6\"");
    EXPECT_EQ(listed(session->ok("get n1"), "Trap_Destination"), std::string("\"") + kernelAddress + ",10.0.0.6\"");
    EXPECT_EQ(session->ok("query n1 \"SendGenericTrap 0\""), "ok");
    auto* layer = dynamic_cast<snmp*>(protocol::findByTag("n1"));
    ASSERT_NE(layer, nullptr);
    const std::vector<uint32_t> oid = layer->enterpriseOid();
    ASSERT_EQ(oid.size(), 50u);
    std::string tail;
    for (uint32_t id : oid) tail += "." + std::to_string(id);
    EXPECT_EQ(tail.rfind(".1.3.6.1.4.1.", 0), 0u) << tail;
    EXPECT_TRUE(eventually([&] { return readFile(trapFile).find("Cold Start Trap (0)") != std::string::npos; }))
        << readFile(trapFile);
    EXPECT_NE(readFile(trapFile).find("community public"), std::string::npos) << readFile(trapFile);
    // The trap names the device's enterprise, the identifier the agent gives as its sysObjectID.
    EXPECT_NE(readFile(trapFile).find(tail + " Cold Start Trap (0)"), std::string::npos) << readFile(trapFile);
    EXPECT_EQ(readFile(trapFile).find(".1.3.6.1.2.1.11 Cold Start"), std::string::npos) << readFile(trapFile);
    const std::string objectId = commandOutput(std::string("snmpget -m '' -On -Ov -v2c -t 1 -r 2 -c secret-words ") +
                                               stackAddress + " 1.3.6.1.2.1.1.2.0 2>&1");
    EXPECT_EQ(objectId, "OID: " + tail + "\n");

    // sysUpTime counts from the layer's start, not the host's: no more hundredths of a second than
    // have passed since the layer was made.
    const std::string upTime = commandOutput(std::string("snmpget -m '' -Ov -Ot -v2c -t 1 -r 2 -c secret-words ") +
                                             stackAddress + " 1.3.6.1.2.1.1.3.0 2>&1");
    const long passed = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   created).count() / 10);
    ASSERT_FALSE(upTime.empty());
    ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(upTime[0]))) << upTime;
    EXPECT_LE(std::atol(upTime.c_str()), passed + 1) << upTime;
}

// The GetBulk with non-repeaters -1 is answered (as with 0), one with a negative request id is
// dropped, and the agent goes on answering.
TEST_F(snmpStacks, negativeIntegersAreAnsweredOrDroppedWithTheAgentAlive) {
    ASSERT_NE(session->ok("new/n1 h1 snmp vq-contact vq-location vq-descr vq-name").find("/n1"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return get("public", "1.3.6.1.2.1.1.5.0").find("vq-name") != std::string::npos; }));
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(161);
    inet_pton(AF_INET, stackAddress, &to.sin_addr);
    auto exchange = [&](const std::string& datagram) {
        ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{s, POLLIN, 0};
        std::string answer;
        if (::poll(&p, 1, 2000) == 1) {
            char buffer[2048];
            const ssize_t got = ::recv(s, buffer, sizeof buffer, 0);
            if (got > 0) answer.assign(buffer, size_t(got));
        }
        return answer;
    };
    const std::string bulk("\x30\x24\x02\x01\x01\x04\x06public\xa5\x17\x02\x01\x01\x02\x04\xff\xff\xff\xff"
                           "\x02\x01\x0a\x30\x09\x30\x07\x06\x03\x2b\x06\x01\x05\x00",
                           38);
    const std::string answer = exchange(bulk);
    // A GetResponse (0xa2) with request id 1 and the first objects after 1.3.6.1 (sysDescr first).
    EXPECT_NE(answer.find("\xa2"), std::string::npos);
    EXPECT_NE(answer.find("vq-descr"), std::string::npos) << answer.size();
    // A Get whose request id is -1.
    EXPECT_EQ(exchange(std::string("\x30\x1f\x02\x01\x01\x04\x06public\xa0\x12\x02\x01\xff\x02\x01\x00"
                                   "\x02\x01\x00\x30\x07\x30\x05\x06\x01\x2b\x05\x00", 33)), "");
    ::close(s);
    EXPECT_NE(get("public", "1.3.6.1.2.1.1.5.0").find("vq-name"), std::string::npos);
}

} // namespace
} // namespace vq::test
