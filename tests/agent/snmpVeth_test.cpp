// The snmp layer against net-snmp's manager tools on the kernel end of a veth pair: the system
// group answers with the layer's texts to the right community and not at all to another, a
// change of SysName shows at once, and a generic trap reaches snmptrapd with the layer's
// enterprise identifier. Needs root, snmpget and snmptrapd; skipped otherwise.
#include "applayers/snmp.h"
#include "httpVethStack.h"

#include <gtest/gtest.h>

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
    // The agent names itself with the identifier as its sysObjectID (a generic trap carries the
    // agent's own enterprise, that of the snmp group).
    const std::string objectId = commandOutput(std::string("snmpget -m '' -On -Ov -v2c -t 1 -r 2 -c secret-words ") +
                                               stackAddress + " 1.3.6.1.2.1.1.2.0 2>&1");
    EXPECT_EQ(objectId, "OID: " + tail + "\n");
}

} // namespace
} // namespace vq::test
