// A headless run of vqm whose script reads UDP datagrams longer than the link's MTU with recv:
// a python peer in a network namespace sends them over a veth pair in fragments it makes by hand
// (IPv4 and IPv6, in order and in reversed order), and each reaches the script whole, counted once
// by the udp layer.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "monitor/headlessConfig.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vq::test {
namespace {

int runShell(const std::string& command) {
    return std::system(command.c_str());
}

// Sends each datagram named on its command line ("4" or "6", "in order" or "reversed", a file of
// its bytes) from the interface to the stack's MAC address, cut into fragments that each fill
// one 1500-byte packet, with correct header and UDP checksums.
const char* const fragmentingPeer = R"(import socket, struct, sys, time
def csum(data):
    if len(data) % 2:
        data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
ifname, dstmac, src4, dst4, src6, dst6, port = sys.argv[1:8]
port = int(port)
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
sock.bind((ifname, 0))
own = bytes.fromhex(open('/sys/class/net/%s/address' % ifname).read().strip().replace(':', ''))
to = bytes.fromhex(dstmac.replace(':', ''))
ident = 0x5100
for spec in sys.argv[8:]:
    family, order, path = spec.split(',')
    data = open(path, 'rb').read()
    ident += 1
    length = 8 + len(data)
    if family == '4':
        s, d = socket.inet_aton(src4), socket.inet_aton(dst4)
        pseudo = s + d + struct.pack('!BBH', 0, 17, length)
    else:
        s, d = socket.inet_pton(socket.AF_INET6, src6), socket.inet_pton(socket.AF_INET6, dst6)
        pseudo = s + d + struct.pack('!I3xB', length, 17)
    udp = struct.pack('!HHHH', 40124, port, length, 0) + data
    udp = udp[:6] + struct.pack('!H', csum(pseudo + udp) or 0xffff) + udp[8:]
    step = 1480 if family == '4' else 1448
    frames = []
    for at in range(0, len(udp), step):
        piece = udp[at:at + step]
        more = at + step < len(udp)
        if family == '4':
            h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(piece), ident, (0x2000 if more else 0) | (at >> 3),
                            64, 17, 0, s, d)
            h = h[:10] + struct.pack('!H', csum(h)) + h[12:]
            frames.append(to + own + b'\x08\x00' + h + piece)
        else:
            h = struct.pack('!IHBB16s16s', 0x60000000, 8 + len(piece), 44, 64, s, d)
            h += struct.pack('!BBHI', 17, 0, at | (1 if more else 0), ident)
            frames.append(to + own + b'\x86\xdd' + h + piece)
    if order == 'reversed':
        frames.reverse()
    for f in frames:
        sock.send(f)
    time.sleep(0.05)
)";

class headlessFragments : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a veth pair";
        if (!toolPresent("ip") || !toolPresent("ping") || !toolPresent("python3"))
            GTEST_SKIP() << "needs ip, ping and python3";
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        netns = "vqfr" + id;
        near = "vqfr" + id + "a";
        far = "vqfr" + id + "b";
        runShell("ip netns del " + netns + " >/dev/null 2>&1");
        if (runShell("ip netns add " + netns + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace";
        created = true;
        ASSERT_EQ(runShell("ip link add " + near + " type veth peer name " + far + " netns " + netns), 0);
        // The agent lists only an adapter with an address; the stack's own address is another.
        ASSERT_EQ(runShell("ip addr add " + slot.address(1) + "/24 dev " + near + " && ip link set " + near + " up"), 0);
        const std::string inside = "ip netns exec " + netns + " ";
        ASSERT_EQ(runShell(inside + "ip link set lo up && " + inside + "ip link set " + far + " up && " + inside +
                           "ip addr add 192.0.2.1/24 dev " + far + " && " + inside + "ip -6 addr add fd00:124::1/64 dev " +
                           far + " nodad"),
                  0);
    }
    void TearDown() override {
        if (created) {
            runShell("ip link del " + near + " >/dev/null 2>&1");
            runShell("ip netns del " + netns + " >/dev/null 2>&1");
        }
        tempHome::TearDown();
    }
    bool peerPings(const std::string& address) {
        const std::string six = address.find(':') != std::string::npos ? "-6 " : "";
        return runShell("ip netns exec " + netns + " ping " + six + "-c 1 -W 1 " + address + " >/dev/null 2>&1") == 0;
    }

    netSlot slot;   // the names and the subnet of the root-namespace end
    std::string netns, near, far;
    bool created = false;
};

TEST_F(headlessFragments, datagramsInFragmentsInEitherOrderReachTheScriptsRecvWhole) {
    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    const std::string home = root + "/homeA";
    std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    writeFile(home + "/.config/Velotra Quillmar/agent.conf",
              "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    writeFile(project + "a.cfg",
              block(0, -1, "phy", near, "Exact_Match=1\nQueue_In_Size=300\n") +
                  block(1, 0, "ethernet", "e1", "Address=02:00:00:00:01:24\nUse_Physical_L2=0\n") +
                  block(2, 1, "ip", "ip4",
                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                        "Avoid_L3_Overlapping=0\n") +
                  block(3, 1, "ip", "ip6", "DHCP=0\nIPv6=1\nAddress=fd00:124::10\nPrefix_Length=64\n"
                                           "Avoid_L3_Overlapping=0\n") +
                  block(4, 2, "udp", "u4", "Port=21630\n") + block(5, 3, "udp", "u6", "Port=21630\n"));
    writeFile(project + "p.prj",
              "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");

    // One row per datagram: its family, the order of its fragments, its size.
    struct row {
        const char* family;
        const char* order;
        size_t size;
    };
    std::vector<row> rows;
    for (const char* family : {"4", "6"})
        for (const char* order : {"in order", "reversed"})
            for (size_t size : {size_t(1473), size_t(3000), size_t(9000)}) rows.push_back({family, order, size});
    std::vector<std::string> sent;
    std::string specs;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string data(rows[i].size, '\0');
        for (size_t k = 0; k < data.size(); ++k) data[k] = char((k * 7 + i * 31 + k / 251) % 256);
        sent.push_back(data);
        const std::string file = root + "/sent" + std::to_string(i);
        writeFile(file, data);
        specs += std::string(" '") + rows[i].family + "," + (rows[i].order[0] == 'r' ? "reversed" : "inorder") + "," +
                 file + "'";
    }
    // Each layer's datagrams are written to files in the order they came, the count of each layer
    // printed after them. The script says when it listens.
    const std::string ready = root + "/listening";
    writeFile(project + "s.lua",
              "function main()\n"
              "  startEvent('A_u4')\n"
              "  startEvent('A_u6')\n"
              "  io.open('" + ready + "', 'w'):close()\n"
              "  for _, layer in ipairs({'u4', 'u6'}) do\n"
              "    for i = 1, 6 do\n"
              "      local data, open = recv('A_' .. layer, 60000)\n"
              "      local f = io.open('" + root + "/got_' .. layer .. '_' .. i, 'wb')\n"
              "      f:write(data)\n"
              "      f:close()\n"
              "      print(layer, #data, open)\n"
              "    end\n"
              "    print(layer, getStats('A_' .. layer, 'Upstream_Packet_Count'))\n"
              "  end\n"
              "end\n");
    writeFile(root + "/peer.py", fragmentingPeer);

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    const bool listening = within(60000, [&] { return std::filesystem::exists(ready); });
    // Both stacks answer before the datagrams go (the IPv6 address leaves its tentative state).
    const bool answers = listening && within(20000, [&] { return peerPings("192.0.2.10"); }) &&
                         within(20000, [&] { return peerPings("fd00:124::10"); });
    if (answers)
        EXPECT_EQ(runShell("ip netns exec " + netns + " python3 " + root + "/peer.py " + far +
                           " 02:00:00:00:01:24 192.0.2.1 192.0.2.10 fd00:124::1 fd00:124::10 21630" + specs),
                  0);
    const int status = vqm.wait(120000);
    const std::string out = readWholeFile(root + "/out");
    ASSERT_TRUE(listening) << out << readWholeFile(root + "/err");
    ASSERT_TRUE(answers) << "the stacks do not answer the peer's pings";
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    const std::string script = project + "s.lua";
    std::string expected = "running (0) => " + script + "\n";
    for (const char* layer : {"u4", "u6"}) {
        for (size_t size : {1473, 3000, 9000, 1473, 3000, 9000})
            expected += std::string(layer) + "\t" + std::to_string(size) + "\ttrue\n";
        // The layer's count of datagrams taken: the pings' ICMP never reaches it.
        expected += std::string(layer) + "\t6\n";
    }
    EXPECT_EQ(out, expected + "done (0) <= " + script + "\n");
    for (size_t i = 0; i < rows.size(); ++i) {
        const std::string got =
            readWholeFile(root + "/got_u" + rows[i].family + "_" + std::to_string(i % 6 + 1));
        EXPECT_TRUE(got == sent[i]) << "IPv" << rows[i].family << ", fragments " << rows[i].order << ", "
                                    << rows[i].size << " bytes: " << got.size() << " bytes arrived";
    }
}

} // namespace
} // namespace vq::test
