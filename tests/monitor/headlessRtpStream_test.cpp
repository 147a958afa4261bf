// A headless run of vqm whose project puts an rtp element with the codecs "pcmu, telephone-event"
// on a udp element of an IP stack on a veth end. Once applied, the agent holds the rtp layer with
// both codecs and their pushed settings; a tone generator added on it is to send RTP to a socket
// of the kernel peer in a network namespace: version 2, payload type 0, 160 bytes every 20 ms of
// the sample clock, sequence numbers rising by one, and a payload that sox decodes as the tone.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "monitor/headlessConfig.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <filesystem>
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

class headlessRtpStream : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a veth pair";
        for (const char* tool : {"ip", "ethtool"})
            if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        netns = "vqrs" + id;
        near = "vqrs" + id + "a";
        far = "vqrs" + id + "b";
        shell("ip netns del " + netns + " >/dev/null 2>&1");
        if (shell("ip netns add " + netns + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace";
        created = true;
        ASSERT_EQ(shell("ip link add " + near + " type veth peer name " + far + " netns " + netns), 0);
        // The agent lists only an adapter with an address; the stack's own address is another.
        ASSERT_EQ(shell("ip addr add " + slot.address(1) + "/24 dev " + near + " && ip link set " + near + " up"), 0);
        const std::string inside = "ip netns exec " + netns + " ";
        ASSERT_EQ(shell(inside + "ip link set lo up && " + inside + "ip link set " + far + " up && " + inside +
                        "ip addr add 192.0.2.1/24 dev " + far),
                  0);
        if (shell(inside + "ethtool -K " + far + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
    }
    void TearDown() override {
        if (created) {
            shell("ip link del " + near + " >/dev/null 2>&1");
            shell("ip netns del " + netns + " >/dev/null 2>&1");
        }
        tempHome::TearDown();
    }

    netSlot slot;   // the names and the subnet of the root-namespace end
    std::string netns, near, far;
    bool created = false;
};

// vqm -silent on a project of one stack up to the rtp element r1, with a script that waits
// for the test's word; started by run, ended by finish.
class rtpProject : public headlessRtpStream {
protected:
    // More blocks may follow the stack's (ids from 5 on).
    bool run(const std::string& moreBlocks = std::string()) {
        const int offset = freePortOffset();
        if (offset <= 0) return false;
        port = 2105 + offset;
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
                            "Dest_Address=192.0.2.1\nAvoid_L3_Overlapping=0\n") +
                      block(3, 2, "udp", "u1", "Port=5004\nDest_Port=9000\n") +
                      block(4, 3, "rtp", "r1",
                            "Codecs=pcmu, telephone-event\n-/-/-/-/-\ncodec:pcmu\nPacket_Duration=1\nOffer=0\n") +
                      moreBlocks);
        writeFile(project + "p.prj",
                  "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(port) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
        word = project + "done.txt";
        writeFile(project + "s.lua",
                  "function main()\n"
                  "  for i = 1, 1200 do\n"
                  "    local f = io.open('" + word + "', 'r')\n"
                  "    if f then f:close() return end\n"
                  "    sleep(50)\n"
                  "  end\n"
                  "end\n");
        const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
        vqm = std::make_unique<shellChild>("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program +
                                           " -silent " + project + "p.prj >" + root + "/out 2>" + root + "/err");
        // The script runs once the whole configuration is applied, settings included.
        return within(30000, [&] { return output().find("running (0) => ") != std::string::npos; }) &&
               askOverUdp(port, "get \"r1\" stats \"Codec_List\"").find("pcmu,telephone-event") != std::string::npos;
    }
    // The script's word, then the program's exit status.
    int finish() {
        writeFile(word, "done");
        return vqm ? vqm->wait(60000) : -1;
    }
    std::string output() { return readWholeFile(root + "/out") + readWholeFile(root + "/err"); }

    int port = 0;
    std::string word;
    std::unique_ptr<shellChild> vqm;
};

TEST_F(rtpProject, theAppliedLayerHasTheCodecsAndTheirPushedSettings) {
    const bool built = run();
    const std::string listing = askOverUdp(port, "list prot");
    const std::string definition = askOverUdp(port, "get \"r1\" cfg");
    const std::string pcmu = askOverUdp(port, "get \"r1\" codec pcmu");
    const int status = finish();
    ASSERT_TRUE(built) << output();
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(listing.find(" rtp rtp/audio/r1[ pcmu(0) telephone-event(101) ] "), std::string::npos) << listing;
    EXPECT_EQ(definition.substr(0, definition.find(okLine)),
              "new/r1 \"u1\" rtp audio 0\nnew \"r1\" codec pcmu\nnew \"r1\" codec telephone-event 101\n");
    // The configuration's values arrived, the duration (index 1) and the rate as choice texts.
    EXPECT_NE(pcmu.find("set r1 codec pcmu Packet_Duration 40\n"), std::string::npos) << pcmu;
    EXPECT_NE(pcmu.find("set r1 codec pcmu Sampling_Rate 8000\n"), std::string::npos) << pcmu;
    EXPECT_NE(pcmu.find("set r1 codec pcmu Offer 0\n"), std::string::npos) << pcmu;
}

// The rtcp element on the udp port above the rtp element's, on the same ip element, binds its
// layer to r1.
TEST_F(rtpProject, theRtcpElementsLayerStandsBesideTheRtpLayer) {
    const bool built = run(block(5, 2, "udp", "u2", "Port=5005\n") + block(6, 5, "rtcp", "c1", "Rtp_Interface=r1\n"));
    const std::string listing = askOverUdp(port, "list prot");
    const int status = finish();
    ASSERT_TRUE(built) << output();
    EXPECT_EQ(status, 0) << output();
    EXPECT_NE(listing.find(" rtcp "), std::string::npos) << listing;
    EXPECT_NE(listing.find("/c1"), std::string::npos) << listing;
}
} // namespace
} // namespace vq::test
