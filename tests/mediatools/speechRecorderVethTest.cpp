// The recorder, text-to-speech and speech recognition layers built by the agent from "new" lines
// on a stack over a veth pair, with the Linux kernel as the peer in a network namespace of the
// test's own: the peer's datagrams recorded into WAV and AVI files, a spoken text reaching the
// peer, a recognised file, and the agent's voice list. Needs root; skipped otherwise.
#include "agent/tempHome.h"
#include "agent/vethSession.h"

#include "core/util/platform.h"
#include "link/linkTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace vq::test {
namespace {

const char* const kernelEnd = "vqk";
const char* const agentEnd = "vqs";
const char* const kernelAddress = "192.0.2.1";
const char* const stackAddress = "192.0.2.10";

// A UDP socket of the kernel end on port 9000.
struct peerSocket {
    int fd = -1;
    peerSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9000);
        ::inet_pton(AF_INET, kernelAddress, &a.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~peerSocket() {
        if (fd >= 0) ::close(fd);
    }
    bool sendTo(const std::string& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        ::inet_pton(AF_INET, stackAddress, &a.sin_addr);
        return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               ssize_t(bytes.size());
    }
    std::string receive(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return std::string();
        char buffer[2048];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }
};

std::string probe(const std::string& path, const std::string& stream, const std::string& entry) {
    std::string command = "ffprobe -v error ";
    command += stream.empty() ? "-show_entries format=" + entry : "-select_streams " + stream + " -show_entries stream=" + entry;
    std::string out = commandOutput(command + " -of default=nw=1:nk=1 '" + path + "' 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class speechRecorderVeth : public tempHome {
protected:
    void SetUp() override {
        tempHome::SetUp();
        if (!haveTool("sox") || !haveTool("ffprobe") || !haveTool("espeak-ng") || !haveTool("ethtool"))
            GTEST_SKIP() << "recorder and speech stack tests skipped: sox, ffprobe, espeak-ng or ethtool missing";
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "recorder and speech stack tests skipped: " << why;
        ns.run("ip link set lo up");
        if (!ns.addVethPair(kernelEnd, agentEnd, 1500)) GTEST_SKIP() << "no veth pair";
        ns.run(std::string("ethtool -K ") + kernelEnd + " tx off rx off >/dev/null 2>&1");
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev " + kernelEnd);
        if (!ns.enter()) GTEST_SKIP() << "cannot enter the namespace";
        folder = privateTempFolder() + "/";
        ASSERT_NE(folder, "/");
        agent = std::make_unique<runningAgent>([this](server& a) {
            a.setMultipleAccess(true);
            a.setLogLevel(3);
            a.openLogFile(root + "/agent.log");
        });
        ASSERT_EQ(agent->state, 1);
        session = std::make_unique<controller>(agent->port());
        ASSERT_TRUE(session->connected());
    }
    void TearDown() override {
        session.reset();
        if (agent) (*agent)->removeAllLayers();
        agent.reset();
        ns.leave();
        for (const std::string& f : made) ::unlink(f.c_str());
        tempHome::TearDown();
    }
    // interface -> ethernet -> ip -> udp 7000 (to port 9000 of the kernel end) -> the layer.
    void buildStack(const std::string& layerLine) {
        std::string reply;
        ASSERT_TRUE(session->command(std::string("activate if 0 ") + agentEnd, reply)) << reply;
        ASSERT_FALSE(session->ok(std::string("new/e1 ") + agentEnd + " ethernet 02:00:00:00:43:10").empty());
        ASSERT_FALSE(session->ok(std::string("new/h1 e1 ip ") + stackAddress + " " + kernelAddress + " 255.255.255.0")
                         .empty());
        session->ok(std::string("set h1 \"Dest_Address\" ") + kernelAddress);
        ASSERT_FALSE(session->ok("new/u1 h1 udp 7000").empty());
        session->ok("set u1 \"Dest_Port\" 9000");
        ASSERT_FALSE(session->ok(layerLine).empty());
    }
    // 100 datagrams of 320 bytes from the peer, 20 ms apart; the bytes sent.
    std::string sendTone(peerSocket& peer) {
        const std::string tone = commandOutput(
            "sox -n -r 8000 -b 16 -c 1 -e signed -t raw - synth 2 sine 440 whitenoise vol 0.4 2>/dev/null");
        EXPECT_EQ(tone.size(), 32000u);
        for (size_t i = 0; i + 320 <= tone.size(); i += 320) {
            EXPECT_TRUE(peer.sendTo(tone.substr(i, 320)));
            ::usleep(20000);
        }
        return tone;
    }
    bool arrived(const std::string& tag, const std::string& count) {
        return eventually(
            [&] { return session->ok("get " + tag + " stats \"Upstream_Packet_Count\"") == count; }, 10000);
    }

    netnsFixture ns;
    std::string folder;
    std::vector<std::string> made;
    std::unique_ptr<runningAgent> agent;
    std::unique_ptr<controller> session;
};

TEST_F(speechRecorderVeth, thePeersDatagramsAreRecordedIntoAWavFile) {
    ASSERT_NO_FATAL_FAILURE(buildStack("new/r1 u1 recorder"));
    const std::string path = folder + "rec.wav";
    made.push_back(path);
    peerSocket peer;
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(session->ok("query r1 \"Start_Recording:rec.wav\""), "started");
    const std::string sent = sendTone(peer);
    ASSERT_TRUE(arrived("u1", "100"));
    EXPECT_EQ(session->ok("query r1 \"Stop_Recording\""), "stopped");
    EXPECT_EQ(probe(path, "a:0", "codec_name"), "pcm_s16le");
    EXPECT_EQ(probe(path, "a:0", "sample_rate"), "8000");
    EXPECT_EQ(probe(path, "a:0", "channels"), "1");
    const std::string file = readFile(path);
    ASSERT_GT(file.size(), 44u);
    const std::string samples = file.substr(44);
    // Whole 882-sample frames: only what the last one lacked stays queued.
    EXPECT_GT(samples.size() + 2 * 1764, sent.size());
    EXPECT_TRUE(samples == sent.substr(0, samples.size()));
}

TEST_F(speechRecorderVeth, anAviRecordingRunsAsMpegAndEndsAsAvi) {
    ASSERT_NO_FATAL_FAILURE(buildStack("new/r1 u1 recorder"));
    made.push_back(folder + "rec.mpeg");
    made.push_back(folder + "rec.avi");
    peerSocket peer;
    ASSERT_GE(peer.fd, 0);
    EXPECT_EQ(session->ok("query r1 \"Start_Recording:rec.avi\""), "started");
    sendTone(peer);
    ASSERT_TRUE(arrived("u1", "100"));
    // Written as MPEG under a name of its own, never over a recording "rec.mpeg".
    const std::string listing = session->ok("get r1");
    EXPECT_NE(listing.find(".mpeg\"\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Destination \"" + folder + "rec.mpeg\""), std::string::npos) << listing;
    EXPECT_NE(::access((folder + "rec.mpeg").c_str(), F_OK), 0);
    EXPECT_EQ(session->ok("query r1 \"Stop_Recording\""), "stopped");
    EXPECT_NE(session->ok("get r1").find("read r1 Destination \"rec.avi\"\n"), std::string::npos);
    EXPECT_NE(::access((folder + "rec.mpeg").c_str(), F_OK), 0);
    const std::string avi = folder + "rec.avi";
    EXPECT_EQ(probe(avi, "", "format_name"), "avi");
    EXPECT_EQ(probe(avi, "a:0", "codec_name"), "mp2");
    EXPECT_EQ(probe(avi, "a:0", "sample_rate"), "44100");
    const double seconds = double(commandOutput("ffmpeg -v error -i '" + avi + "' -f s16le -ac 1 -ar 44100 - 2>/dev/null")
                                      .size()) /
                           2 / 44100;
    EXPECT_NEAR(seconds, 2.0, 0.1);
}

TEST_F(speechRecorderVeth, theAgentListsItsVoicesAndATextIsSpokenToThePeer) {
    std::istringstream lines(commandOutput("espeak-ng --voices 2>/dev/null"));
    std::string line, expected;
    std::getline(lines, line);
    int index = 0, english = -1;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string priority, language, gender, name;
        if (!(words >> priority >> language >> gender >> name)) continue;
        if (language == "en-us") english = index;
        expected += (index ? "," : "") + std::to_string(index) + " = " + name;
        ++index;
    }
    ASSERT_GE(english, 0);
    std::string voices;
    ASSERT_TRUE(session->command("get List_Voices", voices));
    for (char& c : voices)
        if (c == '_') c = ' ';
    for (char& c : expected)
        if (c == '_') c = ' ';
    EXPECT_EQ(voices, expected + "\n");

    ASSERT_NO_FATAL_FAILURE(buildStack("new/t1 u1 tts " + std::to_string(english)));
    peerSocket peer;
    ASSERT_GE(peer.fd, 0);
    session->ok("set t1 \"Text\" \"one two three four five\"");
    EXPECT_NE(session->ok("get t1").find("set t1 Voice " + std::to_string(english) + "\n"), std::string::npos);
    EXPECT_EQ(session->ok("query t1 \"Say\""), "started");
    EXPECT_NE(session->waitEvent("event t1 started", 10000), "");
    size_t datagrams = 0;
    for (std::string d; !(d = peer.receive(3000)).empty(); ++datagrams) ASSERT_EQ(d.size(), 320u);
    EXPECT_GE(datagrams, 50u);   // about 1.7 s of speech
    EXPECT_NE(session->waitEvent("event t1 finished", 10000), "");
}

TEST_F(speechRecorderVeth, aRecognitionAnswersAndRaisesItsEvents) {
    if (!haveTool("pocketsphinx_continuous")) GTEST_SKIP() << "pocketsphinx_continuous is needed as a peer";
    const std::string path = folder + "speech16k.wav";
    made.push_back(path);
    ASSERT_EQ(std::system(("espeak-ng -v en-us --stdout 'hello world' | sox -t wav - -r 16000 '" + path + "'").c_str()),
              0);
    ASSERT_NO_FATAL_FAILURE(buildStack("new/a1 u1 asr"));
    session->ok("set a1 \"Filename\" \"speech16k.wav\"");
    EXPECT_EQ(session->ok("query a1 \"Recognize\""), "recognizing");
    EXPECT_NE(session->waitEvent("event a1 recognized:", 10000), "");
    EXPECT_NE(session->waitEvent("event a1 finished", 10000), "");
    session->ok("set a1 \"Filename\" \"nothing-here.wav\"");
    EXPECT_EQ(session->ok("query a1 \"Recognize\""), "recognizing");
    session->collect(500);
    EXPECT_EQ(session->countEvents("event a1 finished"), 2u);
    EXPECT_EQ(session->countEvents("event a1 recognized:"), 1u);
}

} // namespace
} // namespace vq::test
