// The quillmar program against the Linux kernel over a veth pair, run as users run it (and, in
// the test build, under the address and undefined-behaviour sanitizers): it ends cleanly on
// SIGTERM during a UDP flood, drops a cut ARP request, answers on every address of an ip range,
// reassembles the largest datagrams, refuses to listen on a device that is gone, and a saved
// session comes back after a restart with the same graph and the same values. Needs root.
#include "agentProcess.h"
#include "agent/layerTypes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace vq::test {
namespace {

const char* const stackAddress = "192.168.31.10";

// The agent's interface on the veth end -> ethernet "e1" -> ip "h1"; the kernel end answers.
void buildHost(agentSession& s, const std::string& address = stackAddress) {
    EXPECT_EQ(s.ok("activate if 0 vqs").empty(), false);
    s.ok("new/e1 vqs ethernet 02:00:00:00:31:10");
    s.ok(std::string("new/h1 e1 ip ") + address + " 192.168.31.1 255.255.255.0");
}

// A UDP socket of the kernel end towards a port of the stack.
class kernelUdp {
public:
    explicit kernelUdp(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, stackAddress, &to.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        int size = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~kernelUdp() { ::close(fd); }
    bool send(const std::string& text) { return ::send(fd, text.data(), text.size(), 0) == ssize_t(text.size()); }
    std::string receive(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::string();
        std::string buffer(70000, '\0');
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        buffer.resize(got > 0 ? size_t(got) : 0);
        return buffer;
    }

private:
    int fd = -1;
};

class quillmarProgram : public agentProgramTest {};

// SIGTERM while the kernel floods the stack's UDP echo: the program stops the traffic, lwIP's
// use of the interfaces and every thread before the layers go, and exits 0 with nothing from
// the sanitizers.
TEST_F(quillmarProgram, sigtermDuringAUdpFloodEndsTheProgramCleanly) {
    ASSERT_NO_FATAL_FAILURE(start());
    buildHost(*session);
    session->ok("new/u1 h1 udp 7000");
    session->ok("new/x1 u1 echo 0");
    ASSERT_TRUE(kernelPings(stackAddress));
    kernelUdp peer(7000);
    ASSERT_TRUE(peer.send("first"));
    ASSERT_EQ(peer.receive(5000), "first");

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) peer.send(std::string(64, 'f'));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    session.reset();
    int status = program->terminate();
    flooding = false;
    flood.join();
    EXPECT_EQ(status, 0) << program->errors();
    EXPECT_EQ(program->errors().find("Sanitizer"), std::string::npos) << program->errors();
}

// A UDP flood from the kernel through udp -> impair -> echo while "RX_Delay" switches between 0
// and 5 ms: the echo answers by turns on lwIP's thread and on the impair layer's timer, both
// sending down through lwIP. The echoes keep coming all along, and each probe afterwards is
// answered.
TEST_F(quillmarProgram, floodedImpairedEchoKeepsAnsweringWhileItsDelaySwitches) {
    ASSERT_NO_FATAL_FAILURE(start());
    buildHost(*session);
    session->ok("new/u1 h1 udp 7000");
    session->ok("new/i1 u1 impair");
    session->ok("new/x1 i1 echo 0");
    for (const char* layer : {"u1", "i1", "x1"}) session->ok(std::string("set ") + layer + " \"No_Events\" 1");
    ASSERT_TRUE(kernelPings(stackAddress));
    kernelUdp peer(7000);
    ASSERT_TRUE(peer.send("first"));
    ASSERT_EQ(peer.receive(5000), "first");

    std::atomic<bool> flooding{true};
    std::atomic<long> echoes{0};
    std::thread flood([&] {
        // About 10,000 datagrams a second.
        while (flooding) {
            for (int i = 0; i < 10; ++i) peer.send(std::string(64, 'f'));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread reader([&] {
        while (flooding)
            if (!peer.receive(100).empty()) ++echoes;
    });
    // For a minute, each round switches the delay a few times and must see echoes come back
    // meanwhile.
    int stalledRounds = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; std::chrono::steady_clock::now() < end && stalledRounds < 2; ++round) {
        const long before = echoes;
        for (int i = 0; i < 5; ++i) {
            session->ok("set i1 \"RX_Delay\" 5");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            session->ok("set i1 \"RX_Delay\" 0");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (echoes == before) ++stalledRounds;
        EXPECT_GT(echoes.load(), before) << "no echo in round " << round;
    }
    flooding = false;
    flood.join();
    reader.join();

    // The flood's echoes drain; then every probe comes back.
    while (!peer.receive(500).empty()) {
    }
    for (int i = 0; i < 5 && !HasFailure(); ++i) {
        const std::string probe = "probe " + std::to_string(i);
        ASSERT_TRUE(peer.send(probe));
        std::string got;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             got != probe && std::chrono::steady_clock::now() < end;)
            got = peer.receive(1000);
        EXPECT_EQ(got, probe) << "probe " << i << " was not echoed";
    }
    if (HasFailure()) {
        // A stack that hangs would not end on SIGTERM either.
        session.reset();
        program->kill();
        const std::string errors = program->errors();
        ADD_FAILURE() << "the agent wrote: " << errors.substr(errors.size() > 8000 ? errors.size() - 8000 : 0);
        return;
    }
    stopCleanly();
}

// A 40-byte ARP request (cut short, without the filler of a minimum frame) never reaches lwIP,
// which would read past its end; the stack goes on answering whole requests and pings.
TEST_F(quillmarProgram, aCutArpRequestFromThePeerIsDropped) {
    ASSERT_NO_FATAL_FAILURE(start());
    buildHost(*session);
    ASSERT_TRUE(kernelPings(stackAddress));

    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = int(if_nametoindex("vqk"));
    to.sll_halen = 6;
    const uint8_t request[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x31, 0x01, 0x08, 0x06,
                                 0, 1, 0x08, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0x31, 0x01, 192, 168, 31, 1,
                                 0, 0, 0, 0, 0, 0, 192, 168, 31, 10};
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(sendto(fd, request, 40, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 40);
    ::close(fd);
    EXPECT_TRUE(kernelPings(stackAddress));
    stopCleanly();
}

// 'ip 192.168.31.10/3' builds three ip layers, and each of the three addresses answers the
// kernel's ARP and ping.
TEST_F(quillmarProgram, everyAddressOfAnIpRangeAnswersTheKernelsPing) {
    ASSERT_NO_FATAL_FAILURE(start());
    session->ok("activate if 0 vqs");
    session->ok("new/e1 vqs ethernet 02:00:00:00:31:10");
    std::string reply = session->ok("new/h1 e1 ip 192.168.31.10/3 192.168.31.1 255.255.255.0");
    int ip = 0, icmp = 0;
    EXPECT_EQ(std::sscanf(reply.c_str(), "%d %d/h1", &ip, &icmp), 2) << reply;
    for (const char* address : {"192.168.31.10", "192.168.31.11", "192.168.31.12"})
        EXPECT_TRUE(kernelPings(address)) << address << " does not answer";
    stopCleanly();
}

// Reassembly holds the largest datagrams: a ping of 20,000 bytes and a UDP echo of 60,000
// bytes come back whole.
TEST_F(quillmarProgram, largeDatagramsAreReassembledAndAnswered) {
    ASSERT_NO_FATAL_FAILURE(start());
    buildHost(*session);
    session->ok("new/u1 h1 udp 7000");
    session->ok("new/x1 u1 echo 0");
    session->ok("set u1 \"No_Events\" 1");
    ASSERT_TRUE(kernelPings(stackAddress));
    EXPECT_TRUE(kernelPings(stackAddress, 20000)) << "no answer to a ping of 20,000 bytes";
    kernelUdp peer(7000);
    std::string big(60000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    std::string back;
    for (int attempt = 0; attempt < 3 && back.empty(); ++attempt) {
        ASSERT_TRUE(peer.send(big));
        back = peer.receive(3000);
    }
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big);
    stopCleanly();
}

// Datagrams whose last fragments never come are still waiting for them when the program ends:
// the leak checker finds none of their buffers left.
TEST_F(quillmarProgram, unfinishedReassemblyLeavesNoBuffersAtExit) {
    ASSERT_NO_FATAL_FAILURE(start());
    buildHost(*session);
    ASSERT_TRUE(kernelPings(stackAddress));
    int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, stackAddress, &to.sin_addr);
    for (uint16_t id = 1; id <= 20; ++id) {
        // Two fragments of a UDP datagram whose middle never comes: lwIP links them through
        // pointers it writes into the fragments themselves.
        for (uint16_t at : {uint16_t(0), uint16_t(2000)}) {
            const uint16_t flags = at == 0 ? 0x2000 : uint16_t(at / 8);   // more fragments / last one
            uint8_t packet[20 + 1000] = {0x45, 0, uint8_t((sizeof packet) >> 8), uint8_t(sizeof packet & 0xff),
                                         uint8_t(id >> 8), uint8_t(id), uint8_t(flags >> 8), uint8_t(flags),
                                         64, 17, 0, 0, 192, 168, 31, 1, 192, 168, 31, 10};
            ASSERT_EQ(sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      ssize_t(sizeof packet));
        }
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopCleanly();
}

// Listening beyond loopback without access credentials: the program ends with status 1 and
// says which settings are missing.
TEST_F(quillmarProgram, listeningBeyondLoopbackWithoutCredentialsNamesThem) {
    std::ofstream((folder + "/config/Velotra Quillmar/agent.conf").c_str())
        << "serial_ports = none\nlisten_address = 0.0.0.0\n";
    agentProgram run(ns, folder);
    EXPECT_FALSE(run.waitListening());
    EXPECT_EQ(run.terminate(), 1);
    EXPECT_NE(run.errors().find("quillmar: the agent could not listen on 0.0.0.0 port 2105: listening beyond loopback "
                                "needs the access credentials (access_user and access_password)\n"),
              std::string::npos)
        << run.errors();
}

// "activate if" on an interface whose device is gone answers "cannot listen" and the error line.
TEST_F(quillmarProgram, activateOnAMissingDeviceCannotListen) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(ns.run("ip link del vqk"), 0);   // takes its peer vqs along
    bool ok = true;
    EXPECT_EQ(session->command("activate if 0 vqs", &ok), "cannot listen\n");
    EXPECT_FALSE(ok);
    stopCleanly();
}

// ---- the saved session ------------------------------------------------------------------

// "list prot" without the addresses of the objects in memory.
std::string layerList(agentSession& s) {
    std::istringstream in(s.ok("list prot"));
    std::string line, out;
    while (std::getline(in, line)) {
        // "... %d (%p | %p | %p)": the part from " (" before the first " | " goes.
        size_t bar = line.find(" | ");
        size_t pointers = bar == std::string::npos ? bar : line.rfind(" (", bar);
        out += line.substr(0, pointers) + "\n";
    }
    return out;
}

// Every layer's parameter listing, by instance number (from "list prot").
std::map<int, std::string> listings(agentSession& s, const std::string& list) {
    std::map<int, std::string> out;
    std::istringstream in(list);
    std::string line;
    while (std::getline(in, line)) {
        int number = std::atoi(line.c_str());
        bool ok = false;
        std::string listing = s.command("get " + std::to_string(number), &ok);
        // A codec's encoded-data file is made afresh in every run.
        std::istringstream lines(listing);
        std::string kept;
        for (std::string one; std::getline(lines, one);)
            if (one.find(" Encoded_Data_TmpFilename ") == std::string::npos) kept += one + "\n";
        out[number] = ok ? kept : "(no listing)";
    }
    return out;
}

// A graph with a layer of every type word "new" knows, each with values other than its
// defaults, saved, and the program started again on the same home folder: "list prot" and
// every layer's listing are the same.
TEST_F(quillmarProgram, aSavedSessionComesBackWithTheSameGraphAndValues) {
    // Each type word with the lines that build it (and set values on it); a type word added
    // to "new" needs its lines here.
    const std::vector<std::pair<std::string, std::vector<std::string>>> build = {
        {"phy", {"new/\"Loose Phy\" phy \"VqNoDevice\""}},
        {"ethernet", {"new/e1 vqs ethernet 02:00:00:00:31:10#4", "set e1 \"Padding\" 0",
                      "set e1 \"PCAP_Filename\" \"My Capture.pcap\"", "set e1 \"PCAP_Broadcast\" 1"}},
        {"ip", {"new/\"Host\" e1 ip 192.168.31.10/3 192.168.31.1 255.255.255.0 192.168.31.1",
                "set \"Host\" \"Dest_Address\" 192.168.31.1", "set \"Host\" \"Allow_Random_Addresses\" 0",
                "set \"Host\" \"Domain_Name\" \"lab.example\"", "new/dh e1 ip dhcp"}},
        {"ipv6", {"new e1 ipv6 fe80::31:10/64", "new/v6 e1 ipv6 2001:db8::10/2 2001:db8::1 ffff::"}},
        {"udp", {"new/u1 \"Host\" udp 7000#4/2", "set u1 \"Dest_Port\" 9000", "set u1 \"Debug_Log_Level\" 5"}},
        {"tcp", {"new/t1 \"Host\" tcp 8080", "set t1 \"Dest_Port\" 80", "set t1 \"No_L2_Addresses\" 1"}},
        {"tls", {"new/s1 t1 tls", "set s1 \"Method\" 7", "set s1 \"Mutual_Authentication\" 1",
                 "set s1 \"Filename_RootCA\" \"certs/Root CA.pem\""}},
        {"http", {"new/w1 t1 http", "set w1 \"Base_Path\" \"Web Site\"", "set w1 \"Wait_To_Respond\" 1"}},
        {"mdns", {"new/m1 \"Host\" mdns vqdevice"}},
        {"snmp", {"new/n1 \"Host\" snmp \"Lab Contact\" loc descr name", "set n1 \"Community\" c2",
                  "set n1 \"Trap_Destination\" 192.168.31.1"}},
        {"impair", {"new/\"Imp\" u1 impair", "set \"Imp\" \"RX_Loss\" 25", "set \"Imp\" \"TX_Delay\" 40",
                    "set \"Imp\" \"TX_Loss_Distribution\" 2", "set \"Imp\" \"Max_Instances\" 3",
                    "query \"Imp\" \"New_Instances\"",
                    "set \"Imp\" \"Set_Event_Filter\" \"stop+set 'x1' Blocked 1\""}},
        {"markovImpair", {"new/\"Mk\" \"Imp\" \"markovImpair\"", "set \"Mk\" \"High_Loss_State_Loss_Prob\" 30",
                          "set \"Mk\" \"Apply_Upstream\" 0"}},
        {"capacity", {"new/\"Cap\" \"Mk\" capacity", "set \"Cap\" \"Max_Rate_Bps_Upstream\" 64000",
                      "set \"Cap\" \"Apply_Upstream\" 1"}},
        {"raw", {"new/r1 u1 raw", "set r1 \"Blocked\" 1", "set r1 \"Trace_Filename\" \"Raw Trace.txt\""}},
        {"quic", {"new/q1 u1 quic", "set q1 \"No_Events\" 1"}},
        {"echo", {"new/x1 \"Cap\" echo 1", "new/x2 u1 echo 0 q1"}},
        {"timer", {"new/\"Tm\" u1 timer", "set \"Tm\" \"Add_Timers/4\" \"periodic 600000 tick \\\"tock\\\"\""}},
        {"bind", {"new/b1 t1 bind r1"}},
        {"config", {"new/c1 u1 config", "set c1 \"Passthrough\" 1"}},
        {"dns", {"new/\"Dn\" u1 dns", "set \"Dn\" \"Watch\" 1"}},
        {"lora", {"new/\"Lr\" \"Loose Phy\" lora 20 7 9 2 8 6 2", "set \"Lr\" \"Dest_Address\" 30"}},
        {"nbiot", {"new/nb \"Loose Phy\" nbiot 1"}},
        {"4g", {"new/fg \"Loose Phy\" 4g"}},
        {"80211", {"new/wl \"Loose Phy\" 80211"}},
        {"generator", {"new/gen u1 generator", "set gen \"Watch\" 1"}},
        {"detector", {"new/det u1 detector", "set det \"No_Events\" 1"}},
        {"ft", {"new/ft1 u1 ft", "set ft1 \"L3_Dst\" 192.168.31.1", "set ft1 \"L4_Dst\" 9"}},
        {"wireshark", {"new/ws e1 wireshark"}},
        {"pcap", {"new/pc u1 pcap", "set pc \"Counter\" 3", "set pc \"L4_Dst\" 5000"}},
        {"player", {"new/pl u1 player", "set pl \"Filename\" \"Greeting \\\"A\\\".wav\"", "set pl \"Counter\" 3",
                    "set pl \"Sampling_Rate\" 16000"}},
        {"tts", {"new/tt u1 tts 2", "set tt \"Text\" \"Say \\\"one\\\" two\""}},
        {"asr", {"new/as u1 asr", "set as \"Filename\" \"Speech One.wav\""}},
        {"router", {"new/rt \"Host\" router dh"}},
        {"dhcp", {"new/srv e1 ip 192.168.31.20 192.168.31.1 255.255.255.0", "new/u67 srv udp 67", "new/d1 u67 dhcp", "set d1 \"Address\" 192.168.31.100",
                  "set d1 \"Range\" 3", "set d1 \"Domain_Name\" lab.example"}},
        {"802154", {"new/z1 \"Loose Phy\" 802154 02:00:00:00:31:42 7 4660 15"}},
        {"ble", {"new/bt \"Loose Phy\" ble 02:00:00:00:31:43"}},
        {"6lowpan", {"new/lp z1 6lowpan"}},
        {"6lobtle", {"new/lb bt 6lobtle"}},
        {"mqtt", {"new/mq u1 mqtt", "set mq \"Url\" \"192.168.31.1:1884\"", "set mq \"ClientId\" \"dev 1\"",
                  "set mq \"Topic\" \"a/b\"", "set mq \"QoS\" 2", "set mq \"Broker\" 0"}},
        {"aws", {"new/aw mq aws"}},
        {"azure", {"new/az mq azure"}},
        {"freepbx", {"new/fp u1 freepbx"}},
        {"recorder", {"new/rec u1 recorder \"Call One.wav\"", "set rec \"Direction\" 2", "set rec \"QoS_Time_Limit\" 15",
                      "set rec \"QoS_Reference\" ref.raw", "set rec \"QoS_Player\" pl"}},
        {"coap", {"new/co u1 coap fwd", "set co \"Url\" \"coap://192.168.31.1/time\"", "set co \"Post_Readouts\" 1"}},
        {"iotSensor", {"new/se co \"iotSensor\"", "set se \"Refresh_Timer\" 7", "set se \"Enable_JSON\" 1"}},
        {"iotActuator", {"new/ac co \"iotActuator\""}},
        {"gpio", {"new/gp co gpio", "set gp \"PWM_Period\" 2500"}},
        {"uart", {"new/ua u1 uart"}},
        {"i2c", {"new/i2 co i2c 118 \"/dev/i2c-1\" \"Room Temperature\"", "set i2 \"Virtual\" 1",
                 "set i2 \"Readout\" \"21.5C\""}},
        {"spi", {"new/sp co spi \"/dev/spidev0.1\" 3 500000 16 \"Pressure\"", "set sp \"Virtual\" 1"}},
        {"bmp280", {"new/bm i2 bmp280 60000", "set bm \"Topic\" \"Lab/T\"", "set bm \"Pressure\" 1"}},
        {"ads1015", {"new/ad i2 ads1015 60000"}},
        {"stun", {"new/st1 u1 stun", "set st1 \"Server_L3_Addr\" 192.168.31.1", "set st1 \"Server_L4_Addr\" 3479",
                  "set st1 \"STUN2_Support\" 0", "new/st2 u1 stun", "set st2 \"Diff_L4_STUN\" st1"}},
        {"rtp", {"new/ra u1 rtp audio 3,0,2,1", "set ra \"Source_Rate\" 16000", "set ra \"Loopback\" 1"}},
        {"codec", {"new ra codec pcmu", "new ra codec telephone-event 101", "new ra codec iLBC 98",
                   "set ra codec pcmu \"Packet_Duration\" 30"}},
        {"sip", {"new/sq u1 sip", "new/sr t1 sip ra"}},
        {"rtcp", {"new/rc u1 rtcp ra", "set rc \"Cname\" \"vq@lab.example\"", "set rc \"Name\" \"bench\""}},
        {"camera", {"new/cam u1 camera 176 144 15", "set cam \"Test_Signal\" 0"}},
        {"audio", {"new/au u1 audio 0 0 16000", "set au \"Playback_Direction\" 2", "set au \"Play_Volume\" 30000",
                   "set au \"Raw_Audio_Filename\" \"Call Audio.raw\"", "set au \"Play\" 1"}},
        {"definition", {"define voice impair capacity", "new/g1 u1 voice * *", "set def:voice:g1:impair \"RX_BER\" 2"}},
    };
    std::set<std::string> covered;
    for (auto& [word, lines] : build) covered.insert(word);
    for (const std::string& word : registeredTypeWords())
        EXPECT_TRUE(covered.count(word)) << "the saved-session test builds no \"" << word << "\" layer: add its lines";

    ASSERT_NO_FATAL_FAILURE(start());
    session->ok("activate if 0 vqs");
    for (auto& [word, lines] : build)
        for (const std::string& line : lines) {
            bool ok = false;
            std::string reply = session->command(line, &ok);
            EXPECT_TRUE(ok) << line << " => " << reply;
        }
    const std::string before = layerList(*session);
    const std::map<int, std::string> valuesBefore = listings(*session, before);
    const std::string definitionBefore = session->ok("get define voice");
    EXPECT_EQ(session->ok("save"), "done");
    stopCleanly();

    ASSERT_NO_FATAL_FAILURE(start());
    const std::string after = layerList(*session);
    EXPECT_EQ(after, before) << fileText(folder + "/home/Velotra Quillmar/session.txt") << fileText(folder + "/out");
    const std::map<int, std::string> valuesAfter = listings(*session, after);
    for (auto& [number, listing] : valuesBefore) {
        auto it = valuesAfter.find(number);
        ASSERT_NE(it, valuesAfter.end()) << number;
        EXPECT_EQ(it->second, listing) << "layer " << number;
    }
    EXPECT_EQ(session->ok("get define voice"), definitionBefore);
    // Nothing of the file was refused, and every layer got its number back (the agent logs to
    // its standard output).
    const std::string log = fileText(folder + "/out");
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(log.find("comes back as"), std::string::npos) << log;
    stopCleanly();
}

} // namespace
} // namespace vq::test
