// A headless run of vqm whose project puts a sip element (Auto_Answer on, media on the rtp
// element r1) on a udp element of an IP stack on a veth end, with sipp in the peer's network
// namespace: a call the script places and ends, a call sipp places that the layer answers by
// itself, and a registration at apply time that sipp answers with 200.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "monitor/headlessConfig.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system(command.c_str());
}

// One command to the agent over UDP (the controller holds its TCP place): the reply up to its
// end line, or what came before the deadline.
std::string askOverUdp(int port, const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, (command + "\n").data(), command.size() + 1, 0) == ssize_t(command.size() + 1)) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reply.find(okLine) == std::string::npos && reply.find(errorLine) == std::string::npos) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            reply.append(buffer, size_t(got));
        }
    }
    ::close(fd);
    return reply;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// sipp's closing screen: one successful call and none failed.
bool oneSuccessfulCall(const std::string& screen) {
    static const std::regex successful("Successful call +\\| +[0-9]+ +\\| +1 ");
    static const std::regex failed("Failed call +\\| +[0-9]+ +\\| +0 ");
    return std::regex_search(screen, successful) && std::regex_search(screen, failed);
}

class headlessSipCall : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a veth pair";
        for (const char* tool : {"ip", "ethtool", "sipp"})
            if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        netns = "vqsc" + id;
        near = "vqsc" + id + "a";
        far = "vqsc" + id + "b";
        shell("ip netns del " + netns + " >/dev/null 2>&1");
        if (shell("ip netns add " + netns + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace";
        created = true;
        ASSERT_EQ(shell("ip link add " + near + " type veth peer name " + far + " netns " + netns), 0);
        // The agent lists only an adapter with an address; the stack's own address is another.
        ASSERT_EQ(shell("ip addr add " + slot.address(1) + "/24 dev " + near + " && ip link set " + near + " up"), 0);
        inside = "ip netns exec " + netns + " ";
        ASSERT_EQ(shell(inside + "ip link set lo up && " + inside + "ip link set " + far + " up && " + inside +
                        "ip addr add 192.0.2.1/24 dev " + far),
                  0);
        if (shell(inside + "ethtool -K " + far + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
    }
    void TearDown() override {
        vqm.reset();
        if (created) {
            shell("ip link del " + near + " >/dev/null 2>&1");
            shell("ip netns del " + netns + " >/dev/null 2>&1");
        }
        tempHome::TearDown();
    }

    // Starts vqm -silent on the stack with the sip element's extra settings and the script's
    // main function; true once the script runs (the whole configuration applied).
    bool run(const std::string& sipSettings, const std::string& script) {
        const int offset = freePortOffset();
        if (offset <= 0) return false;
        const std::string home = root + "/homeA";
        std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
        const std::string project = root + "/project/";
        std::filesystem::create_directories(project);
        writeFile(project + "a.cfg",
                  block(0, -1, "phy", near, "Exact_Match=1\n") +
                      block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                      block(2, 1, "ip", "ip1",
                            "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                            "Avoid_L3_Overlapping=0\n") +
                      block(3, 2, "udp", "u1", "Port=5060\n") +
                      block(4, 3, "sip", "s1", "Rtp_Interfaces=r1\nAuto_Answer=1\n" + sipSettings) +
                      block(5, 2, "udp", "u2", "Port=5004\nDest_Port=6000\n") +
                      block(6, 5, "rtp", "r1", "Codecs=pcmu\n"));
        port = 2105 + offset;
        writeFile(project + "p.prj",
                  "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(port) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
        writeFile(project + "s.lua", script);
        const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
        vqm = std::make_unique<shellChild>("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program +
                                           " -silent " + project + "p.prj >" + root + "/out 2>" + root + "/err");
        return within(30000, [&] { return output().find("running (0) => ") != std::string::npos; });
    }
    std::string output() { return readWholeFile(root + "/out") + readWholeFile(root + "/err"); }
    // A script that waits for the test's word, then returns.
    std::string waitingScript() {
        word = root + "/project/done.txt";
        return "function main()\n"
               "  for i = 1, 1200 do\n"
               "    local f = io.open('" + word + "', 'r')\n"
               "    if f then f:close() return end\n"
               "    sleep(50)\n"
               "  end\n"
               "end\n";
    }
    int finish() {
        if (!word.empty()) writeFile(word, "done");
        return vqm ? vqm->wait(60000) : -1;
    }

    netSlot slot;   // the names and the subnet of the root-namespace end
    std::string netns, near, far, inside, word;
    int port = 0;
    bool created = false;
    std::unique_ptr<shellChild> vqm;
};

// The script places the call, waits for it, prints its session and ends it; sipp's UAS counts
// one successful call and ends with 0, and so does the program.
TEST_F(headlessSipCall, aScriptPlacesWaitsForAndEndsACallToSipp) {
    const std::string sippOut = root + "/uas.out";
    shellChild uas(inside + "timeout 60 sipp -sn uas -i 192.0.2.1 -p 5070 -m 1 -nostdin >" + sippOut + " 2>&1");
    const std::string script =
        "function main()\n"
        "  sipInvite(\"s1\", \"sip:service@192.0.2.1:5070\")\n"
        "  local session = sipWaitForCallEstablished(\"s1\", 20000)\n"
        "  print(\"session [\" .. session .. \"]\")\n"
        "  sipBye(\"s1\", session)\n"
        "end\n";
    ASSERT_TRUE(run("", script)) << output();
    EXPECT_EQ(uas.wait(30000), 0) << readWholeFile(sippOut);
    EXPECT_TRUE(oneSuccessfulCall(readWholeFile(sippOut))) << readWholeFile(sippOut);
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    // The session the established event named: the layer's hexadecimal identifier.
    EXPECT_TRUE(std::regex_search(output(), std::regex("session \\[(0x)?[0-9A-Fa-f]{1,16}\\]"))) << output();
}

// During a call to sipp the call's media stands on r1: a tone generator added on it sends sipp's
// media port RTP version 2 with payload type 0, 160 bytes a packet, sequence numbers rising by
// one and timestamps by 160, and sox decodes the payload as the 1000 Hz tone.
TEST_F(headlessSipCall, aToneOnTheCallsRtpLayerReachesThePeerAsPcmu) {
    for (const char* tool : {"tcpdump", "tshark", "sox"})
        if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
    capture wire(root, far, netns);
    ASSERT_TRUE(wire.ready) << readWholeFile(wire.log);
    const std::string sippOut = root + "/uas.out";
    shellChild uas(inside + "timeout 90 sipp -sn uas -i 192.0.2.1 -p 5070 -mp 6000 -m 1 -nostdin >" + sippOut +
                   " 2>&1");
    const std::string established = root + "/established.txt";
    // The script holds the call until the test's word comes, then ends it.
    word = root + "/project/done.txt";
    const std::string script =
        "function main()\n"
        "  sipInvite(\"s1\", \"sip:service@192.0.2.1:5070\")\n"
        "  local session = sipWaitForCallEstablished(\"s1\", 20000)\n"
        "  local e = io.open('" + established + "', 'w') e:write(session) e:close()\n"
        "  for i = 1, 1200 do\n"
        "    local f = io.open('" + word + "', 'r')\n"
        "    if f then f:close() break end\n"
        "    sleep(50)\n"
        "  end\n"
        "  sipBye(\"s1\", session)\n"
        "end\n";
    ASSERT_TRUE(run("", script)) << output();
    ASSERT_TRUE(within(30000, [&] { return !readWholeFile(established).empty(); })) << output();
    EXPECT_NE(askOverUdp(port, "new/\"g1\" \"r1\" generator").find(okLine), std::string::npos);
    EXPECT_NE(askOverUdp(port, "query \"g1\" \"single\" \"1000\"").find(okLine), std::string::npos);
    const std::string filter = "ip.src==192.0.2.10 && udp.dstport==6000";
    EXPECT_TRUE(wire.waitFrames(filter, 100, 30000));
    EXPECT_EQ(finish(), 0) << output();
    EXPECT_EQ(uas.wait(30000), 0) << readWholeFile(sippOut);
    wire.stop();
    const std::vector<std::string> records = wire.fields(filter, "-e udp.payload");
    ASSERT_GE(records.size(), 100u);

    std::vector<uint8_t> payload;
    uint16_t lastSequence = 0;
    uint32_t lastTimestamp = 0;
    for (size_t i = 0; i < 100; ++i) {
        const std::vector<uint8_t> packet = fromHex(records[i]);
        ASSERT_EQ(packet.size(), 12u + 160u) << i;
        EXPECT_EQ(packet[0] >> 6, 2) << i;
        EXPECT_EQ(packet[1] & 0x7f, 0) << i;
        const uint16_t sequence = uint16_t(packet[2] << 8 | packet[3]);
        const uint32_t timestamp =
            uint32_t(packet[4]) << 24 | uint32_t(packet[5]) << 16 | uint32_t(packet[6]) << 8 | packet[7];
        if (i > 0) {
            EXPECT_EQ(uint16_t(lastSequence + 1), sequence) << i;
            EXPECT_EQ(timestamp - lastTimestamp, 160u) << i;
        }
        lastSequence = sequence;
        lastTimestamp = timestamp;
        payload.insert(payload.end(), packet.begin() + 12, packet.end());
    }
    // The payload is µ-law: sox decodes it to the 1000 Hz tone (zero crossings within 2 %).
    writeFile(root + "/tone.ul", std::string(payload.begin(), payload.end()));
    ASSERT_EQ(shell("sox -t ul -r 8000 -c 1 " + root + "/tone.ul -t s16 -e signed-integer " + root + "/tone.raw"), 0);
    const std::string pcm = readWholeFile(root + "/tone.raw");
    ASSERT_EQ(pcm.size(), payload.size() * 2);
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    const double frequency = crossings / 2.0 / (double(samples.size()) / 8000.0);
    EXPECT_NEAR(frequency, 1000.0, 20.0);
}

// sipp's UAC calls the stack; the layer answers by itself and sipp's call succeeds.
TEST_F(headlessSipCall, anIncomingCallIsAnsweredAutomatically) {
    ASSERT_TRUE(run("", waitingScript())) << output();
    const std::string sippOut = root + "/uac.out";
    EXPECT_EQ(shell(inside + "timeout 60 sipp -sn uac 192.0.2.10:5060 -i 192.0.2.1 -p 5070 -m 1 -d 1000 "
                             "-timeout 20 -timeout_error -nostdin >" + sippOut + " 2>&1"),
              0)
        << readWholeFile(sippOut);
    EXPECT_TRUE(oneSuccessfulCall(readWholeFile(sippOut))) << readWholeFile(sippOut);
    EXPECT_EQ(finish(), 0) << output();
}

// Off the direct IP-to-IP mode, with Register on and a proxy and realm, the element registers
// at apply time: sipp's scenario receives a REGISTER for the realm from the element's user
// (a request without them fails the scenario) and answers 200.
TEST_F(headlessSipCall, theElementRegistersAtApplyTimeWithItsProxy) {
    const std::string scenario = root + "/register.xml";
    writeFile(scenario,
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
              "<scenario name=\"register answered\">\n"
              "  <recv request=\"REGISTER\" crlf=\"true\">\n"
              "    <action>\n"
              "      <ereg regexp=\"sip:alice@192\\.0\\.2\\.1\" search_in=\"hdr\" header=\"From:\" check_it=\"true\"\n"
              "            assign_to=\"1\"/>\n"
              "      <ereg regexp=\"^REGISTER sip:192\\.0\\.2\\.1 \" search_in=\"msg\" check_it=\"true\" assign_to=\"2\"/>\n"
              "    </action>\n"
              "  </recv>\n"
              "  <send><![CDATA[\n"
              "SIP/2.0 200 OK\n"
              "[last_Via:]\n"
              "[last_From:]\n"
              "[last_To:];tag=[pid]SIPpTag01[call_number]\n"
              "[last_Call-ID:]\n"
              "[last_CSeq:]\n"
              "[last_Contact:];expires=3600\n"
              "Expires: 3600\n"
              "Content-Length: 0\n"
              "\n"
              "]]></send>\n"
              "  <Reference variables=\"1,2\"/>\n"
              "</scenario>\n");
    const std::string sippOut = root + "/registrar.out";
    shellChild registrar(inside + "timeout 60 sipp -sf " + scenario + " -i 192.0.2.1 -p 5070 -m 1 -nostdin >" +
                         sippOut + " 2>&1");
    ASSERT_TRUE(run("Direct_IP_To_IP=0\nRegister=1\nUsername=alice\nProxy=192.0.2.1:5070\nRealm=192.0.2.1\n",
                    waitingScript()))
        << output();
    EXPECT_EQ(registrar.wait(30000), 0) << readWholeFile(sippOut);
    EXPECT_TRUE(oneSuccessfulCall(readWholeFile(sippOut))) << readWholeFile(sippOut);
    EXPECT_EQ(finish(), 0) << output();
}

} // namespace
} // namespace vq::test
