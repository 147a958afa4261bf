// A headless run of vqm whose project puts media tool elements on udp elements of an IP stack on a
// veth end, with the kernel peer 192.0.2.1 in a network namespace. The player's file goes to the
// agent before the layer is made, and the applied player sends the file's samples to the peer's
// port in 20 ms datagrams; the recorder, started and stopped by the script, records what the peer
// sends and its file lands in the agent's temporary folder.
#include "agent/agentTestUtil.h"
#include "agent/layerTypes.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "monitor/headlessConfig.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>

namespace vq::test {
namespace {

int shell(const std::string& command) {
    return std::system(command.c_str());
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

class headlessMediaTools : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a veth pair";
        for (const char* tool : {"ip", "ethtool", "python3", "sox", "ffmpeg", "ffprobe"})
            if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        const std::string id = std::to_string(slot.index());
        netns = "vqmt" + id;
        near = "vqmt" + id + "a";
        far = "vqmt" + id + "b";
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
        home = root + "/homeA";
        project = root + "/project/";
        std::filesystem::create_directories(project);
        // Two seconds of a 440 Hz tone at 8000 Hz.
        ASSERT_EQ(shell("sox -n -r 8000 -c 1 -b 16 " + project + "tone.wav synth 2 sine 440 >/dev/null 2>&1"), 0);
    }
    void TearDown() override {
        if (created) {
            shell("ip link del " + near + " >/dev/null 2>&1");
            shell("ip netns del " + netns + " >/dev/null 2>&1");
        }
        tempHome::TearDown();
    }

    // vqm -silent on the stack with the blocks given (ids from 3 on, under ip1 = 2) and the script.
    bool run(const std::string& blocks, const std::string& script) {
        const int offset = freePortOffset();
        if (offset <= 0) return false;
        std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
        writeFile(project + "a.cfg",
                  block(0, -1, "phy", near, "Exact_Match=1\n") +
                      block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                      block(2, 1, "ip", "ip1",
                            "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                            "Dest_Address=192.0.2.1\nAvoid_L3_Overlapping=0\n") +
                      blocks);
        writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) +
                                         "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
        writeFile(project + "s.lua", script);
        const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
        vqm = std::make_unique<shellChild>("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program +
                                           " -silent " + project + "p.prj >" + root + "/out 2>" + root + "/err");
        return true;
    }
    std::string output() { return readWholeFile(root + "/out") + readWholeFile(root + "/err"); }
    // The datagrams the peer's receiver wrote, one hex line each.
    std::vector<std::vector<uint8_t>> datagrams(const std::string& file) {
        std::vector<std::vector<uint8_t>> out;
        std::istringstream in(readWholeFile(file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(fromHex(line));
        return out;
    }
    std::string receiver(int port, int count, const std::string& file) {
        writeFile(root + "/receiver" + std::to_string(port) + ".py",
                  "import socket, sys\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.bind(('192.0.2.1', " + std::to_string(port) + "))\n"
                  "s.settimeout(30)\n"
                  "f = open(sys.argv[1], 'w')\n"
                  "for n in range(" + std::to_string(count) + "):\n"
                  "    d = s.recv(4096)\n"
                  "    f.write(d.hex() + '\\n')\n"
                  "    f.flush()\n");
        return "ip netns exec " + netns + " python3 " + root + "/receiver" + std::to_string(port) + ".py " + file;
    }

    netSlot slot;   // the names and the subnet of the root-namespace end
    std::string netns, near, far, home, project;
    bool created = false;
    std::unique_ptr<shellChild> vqm;
};

TEST_F(headlessMediaTools, theAppliedPlayerSendsTheFilesSamplesToThePeer) {
    const std::string received = root + "/p1.txt";
    shellChild peer(receiver(9001, 100, received));
    const std::string done = project + "done.txt";
    ASSERT_TRUE(run(block(3, 2, "udp", "u1", "Port=7001\nDest_Port=9001\n") +
                        block(4, 3, "player", "p1", "Filename=tone.wav\nPlay=1\nCounter=1\n"),
                    "function main()\n"
                    "  for i = 1, 1200 do\n"
                    "    local f = io.open('" + done + "', 'r')\n"
                    "    if f then f:close() return end\n"
                    "    sleep(50)\n"
                    "  end\n"
                    "end\n"));
    // Two seconds of samples: 100 datagrams, the last one 2 s after the first.
    std::vector<std::vector<uint8_t>> packets;
    size_t seen = 0;
    within(30000, [&] {
        packets = datagrams(received);
        if (packets.size() >= 100) return true;
        // Done once nothing more came for a second after the first datagrams.
        const bool still = !packets.empty() && packets.size() == seen;
        seen = packets.size();
        if (still) ::usleep(1000000);
        return still && datagrams(received).size() == seen;
    });
    packets = datagrams(received);
    writeFile(done, "done");
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    // The file reached the agent's temporary folder by the transfer.
    EXPECT_TRUE(std::filesystem::exists(home + "/run/velotra-quillmar/tone.wav")) << output();
    std::string sent;
    for (const auto& p : packets) {
        EXPECT_EQ(p.size(), 320u);
        sent.append(p.begin(), p.end());
    }
    ASSERT_EQ(shell("ffmpeg -v quiet -i " + project + "tone.wav -f s16le - >" + root + "/tone.pcm"), 0);
    const std::string pcm = readWholeFile(root + "/tone.pcm");
    ASSERT_EQ(pcm.size(), 32000u);
    // The agent's stack may drop the first datagrams while it resolves the peer's address; what
    // arrives is the rest of the file, byte for byte, in order.
    ASSERT_GE(packets.size(), 95u) << output();
    EXPECT_TRUE(sent == pcm.substr(pcm.size() - sent.size())) << "the datagrams differ from the decoded file";
}

TEST_F(headlessMediaTools, theScriptsRecordingHoldsThePeersTone) {
    // The script records until the peer has sent its tone (however long a busy machine takes).
    const std::string done = project + "done.txt";
    ASSERT_TRUE(run(block(3, 2, "udp", "u3", "Port=7003\nDest_Port=9003\n") +
                        block(4, 3, "recorder", "r1", "Filename=rec.wav\n"),
                    "function main()\n"
                    "  recorderStart('r1')\n"
                    "  for i = 1, 1200 do\n"
                    "    local f = io.open('" + done + "', 'r')\n"
                    "    if f then f:close() break end\n"
                    "    sleep(50)\n"
                    "  end\n"
                    "  sleep(500)\n"
                    "  recorderStop('r1')\n"
                    "end\n"));
    // The peer sends a 1000 Hz tone as 20 ms datagrams of 16-bit samples while the script records.
    within(30000, [&] { return output().find("running (0) => ") != std::string::npos; });
    ASSERT_EQ(shell("sox -n -r 8000 -c 1 -b 16 -e signed-integer -t raw " + root + "/peer.raw synth 2.5 sine 1000"), 0);
    writeFile(root + "/sender.py",
              "import socket, sys, time\n"
              "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('192.0.2.1', 9003))\n"
              "d = open(sys.argv[1], 'rb').read()\n"
              "for i in range(0, len(d), 320):\n"
              "    s.sendto(d[i:i + 320], ('192.0.2.10', 7003))\n"
              "    time.sleep(0.02)\n");
    EXPECT_EQ(shell("ip netns exec " + netns + " python3 " + root + "/sender.py " + root + "/peer.raw"), 0);
    writeFile(done, "done");
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    // The layer names its file after the element's, with the peer's id in front when it has one.
    std::string recording;
    for (const auto& entry : std::filesystem::directory_iterator(home + "/run/velotra-quillmar")) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= 7 && name.compare(name.size() - 7, 7, "rec.wav") == 0) recording = entry.path().string();
    }
    ASSERT_FALSE(recording.empty()) << output();
    const std::string probe = root + "/probe.txt";
    ASSERT_EQ(shell("ffprobe -v quiet -show_entries stream=codec_name,sample_rate -of default=nw=1 " + recording + " >" +
                    probe),
              0);
    const std::string streams = readWholeFile(probe);
    EXPECT_NE(streams.find("codec_name=pcm_s16le"), std::string::npos) << streams;
    EXPECT_NE(streams.find("sample_rate=8000"), std::string::npos) << streams;
    // The recorded samples are the peer's tone: zero crossings at 1000 Hz.
    ASSERT_EQ(shell("ffmpeg -v quiet -i " + recording + " -f s16le - >" + root + "/rec.pcm"), 0);
    const std::string pcm = readWholeFile(root + "/rec.pcm");
    ASSERT_GE(pcm.size(), 8000u * 2) << "less than a second recorded";
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    size_t crossings = 0, loud = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        loud += samples[i] > 8000 || samples[i] < -8000;
    }
    ASSERT_GT(loud, samples.size() / 4);
    const double seconds = double(samples.size()) / 8000.0;
    EXPECT_GT(crossings / 2.0 / seconds, 300.0);   // mostly tone (silence gaps lower the count)
}

// Zero crossings per second of 16-bit little-endian samples, and how many of them are loud.
struct toneFigures {
    double crossingsPerSecond = 0;
    size_t loud = 0, count = 0;
};

toneFigures figuresOf(const std::string& pcm) {
    std::vector<int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    toneFigures f;
    f.count = samples.size();
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        f.loud += samples[i] > 4000 || samples[i] < -4000;
    }
    if (!samples.empty()) f.crossingsPerSecond = crossings / 2.0 / (double(samples.size()) / 8000.0);
    return f;
}

TEST_F(headlessMediaTools, theAppliedTextToSpeechSpeaksToThePeer) {
    if (!toolPresent("espeak-ng")) GTEST_SKIP() << "needs espeak-ng";
    const auto words = registeredTypeWords();
    if (std::find(words.begin(), words.end(), "tts") == words.end()) GTEST_SKIP() << "the agent has no tts layer";
    const std::string received = root + "/t1.txt";
    // At least a second of 20 ms datagrams.
    shellChild peer(receiver(9002, 50, received));
    const std::string done = project + "done.txt";
    ASSERT_TRUE(run(block(3, 2, "udp", "u2", "Port=7002\nDest_Port=9002\n") +
                        block(4, 3, "tts", "t1", "Text=one two three\nSay=1\n"),
                    "function main()\n"
                    "  for i = 1, 1200 do\n"
                    "    local f = io.open('" + done + "', 'r')\n"
                    "    if f then f:close() return end\n"
                    "    sleep(50)\n"
                    "  end\n"
                    "end\n"));
    within(30000, [&] { return datagrams(received).size() >= 50; });
    const auto packets = datagrams(received);
    writeFile(done, "done");
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    ASSERT_GE(packets.size(), 50u) << output();
    size_t speaking = 0;
    for (const auto& p : packets) {
        EXPECT_EQ(p.size(), 320u);
        const toneFigures f = figuresOf(std::string(p.begin(), p.end()));
        speaking += f.loud > 0;
    }
    // Speech has its pauses between words; most of a second of it is voiced.
    EXPECT_GE(speaking, 30u) << "the datagrams are mostly silent";
}

// The script's tone functions reach the peer as tones: generatorSingle plays 1000 Hz until
// generatorStop, then generatorPlay's one item plays 500 Hz for a second.
TEST_F(headlessMediaTools, theScriptsToneFunctionsPlayTheirTonesToThePeer) {
    const std::string received = root + "/g1.txt";
    shellChild peer(receiver(9006, 200, received));
    ASSERT_TRUE(run(block(3, 2, "udp", "u6", "Port=7006\nDest_Port=9006\n") + block(4, 3, "generator", "g1", ""),
                    "function main()\n"
                    "  print('single', generatorSingle('g1', 1000))\n"
                    "  sleep(1500)\n"
                    "  generatorStop('g1')\n"
                    "  sleep(300)\n"
                    "  print('play', generatorPlay('g1', 'single,500,1000,0'))\n"
                    "  sleep(1500)\n"
                    "end\n"));
    EXPECT_EQ(vqm->wait(60000), 0) << output();
    EXPECT_NE(output().find("single\ttrue\n"), std::string::npos) << output();
    EXPECT_NE(output().find("play\tqueued\n"), std::string::npos) << output();
    // Each datagram is 20 ms of one of the two tones, the 1000 Hz ones first.
    size_t high = 0, low = 0, lowBeforeHigh = 0;
    for (const auto& p : datagrams(received)) {
        EXPECT_EQ(p.size(), 320u);
        const toneFigures f = figuresOf(std::string(p.begin(), p.end()));
        if (f.crossingsPerSecond > 900 && f.crossingsPerSecond < 1100) {
            ++high;
            lowBeforeHigh += low;
        } else if (f.crossingsPerSecond > 450 && f.crossingsPerSecond < 550) {
            ++low;
        }
    }
    EXPECT_GE(high, 50u) << output();
    EXPECT_GE(low, 40u) << output();
    EXPECT_EQ(lowBeforeHigh, 0u);
}

} // namespace
} // namespace vq::test
