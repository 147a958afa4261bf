// A headless run of vqm whose project builds CoAP and MQTT stacks on a veth end, as a new user
// would run it: the agent holds the layers of their "new" lines, the script reads the pushed
// MQTT settings back, mosquitto in the peer's network namespace sees the client subscribe, and
// libcoap's client there is answered by the CoAP forward list and reads and sets the values of
// the emulated devices drawn on the CoAP element. Needs root, mosquitto and
// libcoap3-bin; skipped otherwise.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "monitor/headlessConfig.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

namespace vq::test {
namespace {

// Returns the raw wait status of std::system, which is 0 only when the command ended with exit
// code 0. Callers compare it with 0 and read nothing else from it.
int shell(const std::string& command) {
    return std::system(command.c_str());
}

// The layers of "list prot" without instance numbers and addresses in memory: one line per
// layer, its type, its description and the tag below it. Of the interfaces only the test's
// own adapter counts: the host's other adapters come and go with the tests running beside.
std::vector<std::string> layersOf(const std::string& listing, const std::string& adapter) {
    // Group 1 takes the type and description, group 2 the tag in the first parentheses. A line
    // shaped like "5 ip ip1 2(e1) 1 (0x55)" gives "ip ip1" and "e1", so the instance number in
    // front and the memory address at the end drop out. Lines of another shape, such as the
    // closing ok line, are skipped.
    static const std::regex line(R"(^\d+ (.*) \d+\((.*)\) \d+ \(.*\)$)");
    std::vector<std::string> out;
    std::istringstream in(listing);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        const std::string layer = m[1].str();
        // Both rfind calls with position 0 test for a prefix. The slash after the adapter name
        // makes the match exact, so "vqis1a" does not also accept an adapter whose name merely
        // begins that way. Layers that are not "phy" pass untouched.
        if (layer.rfind("phy ", 0) == 0 && layer.rfind("phy " + adapter + "/", 0) != 0) continue;
        out.push_back(layer + " on " + m[2].str());
    }
    // The order in which layers were built may differ between a project and typed lines, so the
    // lists are sorted before they are compared. Duplicates stay, so one layer too many still
    // shows as a difference.
    std::sort(out.begin(), out.end());
    return out;
}

// One command to the agent over UDP (the controller holds its only TCP place): the reply up to
// its end line, or what came before the deadline.
std::string askOverUdp(int port, const std::string& command) {
    // A failed socket needs no branch of its own: connect then fails on the descriptor -1 and the
    // function returns an empty reply, which callers treat as "not there yet".
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // connect on a UDP socket sends nothing. It fixes the peer, so recv takes datagrams from that
    // port alone, and a port nobody listens on yet can come back as an error that ends the loop
    // before the deadline.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, (command + "\n").data(), command.size() + 1, 0) == ssize_t(command.size() + 1)) {
        // One deadline covers the whole reply. The time left is worked out anew for each datagram,
        // so a listing that arrives in many pieces cannot stretch the wait beyond five seconds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (reply.find(okLine) == std::string::npos && reply.find(errorLine) == std::string::npos) {
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now()).count());
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
            // Larger than the largest UDP payload, so recv cannot cut a datagram short and lose
            // its rest.
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            reply.append(buffer, size_t(got));
        }
    }
    ::close(fd);
    return reply;
}

class headlessIotStack : public tempHome {
protected:
    // GTEST_SKIP and a failed ASSERT both return from here at once and keep the test body from
    // running, but TearDown still runs. Whatever is set up must therefore be recorded before the
    // next step that can leave.
    void SetUp() override {
        tempHome::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a veth pair";
        for (const char* tool : {"ip", "ping", "ethtool", "mosquitto", "coap-client-notls"})
            if (!toolPresent(tool)) GTEST_SKIP() << "needs " << tool;
        if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
        // The slot index keeps the names of test programs running side by side apart: index 3
        // gives the namespace "vqis3" and the ends "vqis3a" and "vqis3b".
        const std::string id = std::to_string(slot.index());
        netns = "vqis" + id;
        near = "vqis" + id + "a";
        far = "vqis" + id + "b";
        // Removes what a run that never reached TearDown may have left under the same names. The
        // result is ignored because normally there is nothing to delete.
        shell("ip netns del " + netns + " >/dev/null 2>&1");
        if (shell("ip netns add " + netns + " >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot create a network namespace";
        // Set as soon as the namespace exists and ahead of the ASSERTs below, so a failure in any
        // of them still gets cleaned up.
        created = true;
        // The trailing netns argument creates the far end directly inside the namespace; it never
        // shows up among the host's adapters.
        ASSERT_EQ(shell("ip link add " + near + " type veth peer name " + far + " netns " + netns), 0);
        // The agent lists only an adapter with an address; the stack's own address is another.
        ASSERT_EQ(shell("ip addr add " + slot.address(1) + "/24 dev " + near + " && ip link set " + near + " up"), 0);
        const std::string inside = "ip netns exec " + netns + " ";
        ASSERT_EQ(shell(inside + "ip link set lo up && " + inside + "ip link set " + far + " up && " + inside +
                        "ip addr add 192.0.2.1/24 dev " + far),
                  0);
        // The kernel leaves checksums of a veth to hardware that is not there; lwIP checks them.
        if (shell(inside + "ethtool -K " + far + " tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool cannot turn off checksum offload";
    }
    void TearDown() override {
        // False when SetUp skipped before it made the namespace; names that may be empty or not
        // ours are then left alone. Deleting one end of a veth pair removes the other with it.
        if (created) {
            shell("ip link del " + near + " >/dev/null 2>&1");
            shell("ip netns del " + netns + " >/dev/null 2>&1");
        }
        tempHome::TearDown();
    }

    // A home whose agent settings name the port offset.
    std::string makeHome(const std::string& name, int offset) {
        // The name tells the homes of one test apart: a test that runs vqm and later a plain agent
        // gives each its own directory and port offset.
        const std::string home = root + "/" + name;
        std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
        // Serves as XDG_RUNTIME_DIR, which must be accessible to its owner alone, hence the mode
        // set on the next line.
        std::filesystem::create_directories(home + "/run");
        ::chmod((home + "/run").c_str(), 0700);
        // The offset moves the agent away from port 2105: with offset 40 it is reached at 2145.
        // The tests add the same offset in the project file and in their own connections, so all
        // of them have to use the one value.
        writeFile(home + "/.config/Velotra Quillmar/agent.conf",
                  "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
        return home;
    }
    bool peerPings() {
        return shell("ip netns exec " + netns + " ping -c 1 -W 1 192.0.2.10 >/dev/null 2>&1") == 0;
    }

    netSlot slot;   // the names and the subnet of the root-namespace end
    // The namespace, the veth end the agent opens and the end inside the namespace.
    std::string netns, near, far;
    // Whether TearDown has a namespace and a veth pair to remove.
    bool created = false;
};

// The script keeps vqm and its layers alive while the test looks from outside; the file
// "checked.txt" then lets it finish. Only after vqm has ended is the same stack typed on a plain
// agent, since both use the same adapter, and the two layer lists must agree.
TEST_F(headlessIotStack, theProjectBuildsCoapAndMqttStacksThatPeersReach) {
    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    const int port = 2105 + offset;
    const std::string home = makeHome("homeA", offset);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    const std::string inside = "ip netns exec " + netns + " ";
    writeFile(root + "/mosquitto.conf",
              "listener 1883 192.0.2.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type all\n");
    // Started before vqm so the client finds a listener on its first connect. With -v the broker
    // logs each packet, and that log is the evidence for the subscription below; it is polled
    // because another process writes it.
    shellChild broker(inside + "mosquitto -v -c " + root + "/mosquitto.conf >" + root + "/broker 2>&1");
    ASSERT_TRUE(within(10000, [&] { return readWholeFile(root + "/broker").find("listen socket") != std::string::npos; }))
        << readWholeFile(root + "/broker");

    // The first number is the block's own, the second that of the block below it, -1 for the
    // bottom. Blocks 3 (udp) and 5 (tcp) both name block 2, so one ip layer carries two branches:
    // coap on udp and mqtt on tcp.
    writeFile(project + "a.cfg",
              block(0, -1, "phy", near, "Exact_Match=1\n") +
                  block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                  block(2, 1, "ip", "ip1",
                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                        "Avoid_L3_Overlapping=0\n") +
                  block(3, 2, "udp", "u1", "Port=5683\n") +
                  block(4, 3, "coap", "c1", "Forward_List=fwd\nUrl=coap://192.0.2.1/time\n") +
                  block(5, 2, "tcp", "t1", "Port=1883\n") +
                  block(6, 5, "mqtt", "m1",
                        "Url=192.0.2.1\nClientId=vq-el\nTopic=vq/el\nQoS=1\nEnable_Subscribe=1\nBroker=0\n"));
    // Ties the configuration to the tag "A", under which the script addresses its elements: the
    // block "m1" becomes "A_m1". The address must hold the same port that agent.conf produces.
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(port) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    // The script reads the pushed settings back, then waits for the test's word.
    const std::string word = project + "checked.txt";
    // The first print shows that the settings reached the layer and can be read back. The loop
    // then looks for the word 600 times, 50 ms apart, so the script ends by itself after about
    // half a minute even when no word comes.
    writeFile(project + "s.lua",
              "function main()\n"
              "  print(get('A_m1', 'Url'), get('A_m1', 'ClientId'), get('A_m1', 'Topic'), get('A_m1', 'QoS'))\n"
              "  local f = nil\n"
              "  for i = 1, 600 do\n"
              "    f = io.open('" + word + "', 'r')\n"
              "    if f then break end\n"
              "    sleep(50)\n"
              "  end\n"
              "  if f then print(f:read('*a')) f:close() else print('no word from the test') end\n"
              "end\n");

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    // Standard output and standard error go to separate files because the output is later compared
    // character by character, while errors serve only as text for a failure message.
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    std::string listing;
    // "m1" and "c1" are the tops of the two branches, so once both are listed the layers below
    // them exist too. The listing of the last round is kept and compared with the plain agent's
    // layers at the end.
    const bool built = within(30000, [&] {
        listing = askOverUdp(port, "list prot");
        return listing.find("/m1") != std::string::npos && listing.find("/c1") != std::string::npos;
    });
    // The topic and QoS come from block 6, and the broker writes them in this form when it accepts
    // a subscription. Without a built stack the wait is skipped.
    const bool subscribed =
        built && within(20000, [&] { return readWholeFile(root + "/broker").find("vq/el (QoS 1)") != std::string::npos; });
    std::string posted, other;
    if (built && within(10000, [&] { return peerPings(); })) {
        // The response code shows only in the client's verbose output, hence -v 7. "fwd" is on the
        // forward list and is answered 2.04, while "other" is not and gets 4.04. The timeout keeps
        // a silent stack from holding up the test.
        posted = commandOutput(inside + "timeout 20 coap-client-notls -v 7 -m post -e hello coap://192.0.2.10/fwd 2>&1");
        other = commandOutput(inside + "timeout 20 coap-client-notls -m post -e hello coap://192.0.2.10/other 2>&1");
    }
    // Written under another name and then renamed: a rename within a directory is atomic, so the
    // script never opens a file that is still empty or half written. This happens whatever the
    // checks above found, as vqm is still waiting for it.
    writeFile(word + ".part", "checked");
    std::filesystem::rename(word + ".part", word);
    // The expectations come after this point so that none of them can leave the test while the
    // script still waits, and so that the logs are read when both programs have finished writing.
    const int status = vqm.wait(60000);
    broker.stop();
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    ASSERT_TRUE(built) << listing;
    const std::string script = project + "s.lua";
    EXPECT_EQ(out, "running (0) => " + script + "\n" + "192.0.2.1\tvq-el\tvq/el\t1\nchecked\ndone (0) <= " + script + "\n");
    const std::string log = readWholeFile(root + "/broker");
    EXPECT_TRUE(subscribed) << log;
    EXPECT_NE(log.find("New client connected from 192.0.2.10"), std::string::npos) << log;
    EXPECT_NE(log.find("as vq-el"), std::string::npos) << log;
    EXPECT_NE(log.find("Received SUBSCRIBE from vq-el"), std::string::npos) << log;
    EXPECT_NE(posted.find("2.04"), std::string::npos) << posted;
    EXPECT_NE(other.find("4.04"), std::string::npos) << other;
    const std::vector<std::string> applied = layersOf(listing, near);

    // The same stack typed on a plain agent, on the same adapter once vqm let it go.
    const int plainOffset = freePortOffset();
    ASSERT_GT(plainOffset, 0);
    // A fresh home with an offset of its own, so nothing the first agent stored or listened on can
    // affect the comparison.
    const std::string plainHome = makeHome("homeB", plainOffset);
    shellChild agent("env HOME='" + plainHome + "' XDG_RUNTIME_DIR='" + plainHome + "/run' " +
                     std::string(VQ_BINARY_DIR) + "/bin/quillmar >" + root + "/agentOut 2>" + root + "/agentErr");
    ASSERT_TRUE(within(20000, [&] { return readWholeFile(root + "/agentOut").find("listening on") != std::string::npos; }))
        << readWholeFile(root + "/agentOut") << readWholeFile(root + "/agentErr");
    tcpClient typed(uint16_t(2105 + plainOffset));
    ASSERT_TRUE(typed.isConnected());
    // One line per block of a.cfg, in an order where each layer follows the one it names as its
    // lower neighbour. Settings such as Url or Topic are left out, because layersOf compares only
    // type, description and the tag below.
    for (const std::string& line :
         {"activate if 0 \"" + near + "\"", "new/\"e1\" \"" + near + "\" ethernet 02:00:00:00:00:10",
          std::string("new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0"), std::string("new/\"u1\" \"ip1\" udp 5683"),
          std::string("new/\"c1\" \"u1\" \"coap\" \"fwd\""), std::string("new/\"t1\" \"ip1\" tcp 1883"),
          std::string("new/\"m1\" \"t1\" \"mqtt\"")}) {
        // Each reply is read up to its ok line before the next command goes out, so the replies
        // cannot run together and a refusal is reported with the line that caused it.
        ASSERT_TRUE(typed.send(line + "\n"));
        const std::string reply = typed.readUntil(okLine);
        ASSERT_NE(reply.find(okLine), std::string::npos) << line << " => " << reply;
    }
    ASSERT_TRUE(typed.send("list prot\n"));
    const std::vector<std::string> expected = layersOf(typed.readUntil(okLine), near);
    typed.close();
    agent.stop();
    // Two empty lists would also be equal; this keeps the comparison below from passing when
    // nothing was listed.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(applied, expected) << listing;
}

// A script drives the mqtt layer with the MQTT functions, each argument a word of its own:
// it subscribes with mqttSubscribe, takes what mosquitto_pub sends as the layer's "data" event,
// and publishes with mqttPublish what mosquitto_sub receives.
TEST_F(headlessIotStack, aScriptPublishesAndSubscribesThroughTheMqttLayer) {
    // SetUp asks only for the tools that all the tests share, so the mosquitto clients are checked
    // here.
    if (!toolPresent("mosquitto_pub") || !toolPresent("mosquitto_sub")) GTEST_SKIP() << "needs mosquitto-clients";
    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    const std::string home = makeHome("homeA", offset);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    const std::string inside = "ip netns exec " + netns + " ";
    writeFile(root + "/mosquitto.conf",
              "listener 1883 192.0.2.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type all\n");
    shellChild broker(inside + "mosquitto -v -c " + root + "/mosquitto.conf >" + root + "/broker 2>&1");
    ASSERT_TRUE(within(10000, [&] { return readWholeFile(root + "/broker").find("listen socket") != std::string::npos; }))
        << readWholeFile(root + "/broker");
    // Ends after one message (-C 1) or 90 seconds (-W 90). It starts ahead of vqm so that its
    // subscription is in place by the time the script publishes, which is the script's last step.
    shellChild receiver(inside + "mosquitto_sub -h 192.0.2.1 -t vq/from-script -C 1 -W 90 >" + root + "/received 2>&1");

    writeFile(project + "a.cfg",
              block(0, -1, "phy", near, "Exact_Match=1\n") +
                  block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                  block(2, 1, "ip", "ip1",
                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                        "Avoid_L3_Overlapping=0\n") +
                  block(3, 2, "tcp", "t1", "Port=1883\n") +
                  block(4, 3, "mqtt", "m1",
                        "Url=192.0.2.1\nClientId=vq-script\nTopic=vq/auto\nEnable_Publish=1\nEnable_Subscribe=1\n"
                        "Broker=0\n"));
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    // The script may run before the MQTT connection is up, so it repeats the subscription until
    // the answer is 'ok'. An event such as "data hello-script 1" then yields "hello-script": %S+
    // stops at a blank, so the payload must not contain one. "or ''" lets a round without an event
    // fall through the match instead of raising an error.
    writeFile(project + "s.lua",
              "function main()\n"
              "  local r\n"
              "  for i = 1, 600 do\n"
              "    r = mqttSubscribe('A_m1', 'vq/to-script', 1)\n"
              "    if r == 'ok' then break end\n"
              "    sleep(100)\n"
              "  end\n"
              "  print('subscribe', r)\n"
              "  local got\n"
              "  for i = 1, 600 do\n"
              "    got = string.match(getEvent('A_m1', 100) or '', '^data (%S+) 1')\n"
              "    if got then break end\n"
              "  end\n"
              "  print('received', got)\n"
              "  print('publish', mqttPublish('A_m1', 'vq/from-script', 'from-lua'))\n"
              "end\n");

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    // The message is sent only after the broker has logged the script's subscription; sent
    // earlier, it would have no subscriber to go to and the script would wait in vain.
    const bool subscribed =
        within(60000, [&] { return readWholeFile(root + "/broker").find("vq/to-script (QoS 1)") != std::string::npos; });
    if (subscribed) {
        EXPECT_EQ(shell(inside + "mosquitto_pub -h 192.0.2.1 -t vq/to-script -m hello-script -q 1"), 0);
    }
    // No word file is needed here: the script ends by itself once it has received and published,
    // or once its loops run out.
    const int status = vqm.wait(90000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    EXPECT_TRUE(subscribed) << readWholeFile(root + "/broker");
    const std::string script = project + "s.lua";
    EXPECT_EQ(out, "running (0) => " + script + "\nsubscribe\tok\nreceived\thello-script\npublish\tok\ndone (0) <= " + script +
                       "\n");
    // mosquitto_sub writes its file at its own pace and may finish after vqm has ended, so the
    // file is polled rather than read once.
    EXPECT_TRUE(within(10000, [&] { return readWholeFile(root + "/received") == "from-lua\n"; }))
        << readWholeFile(root + "/received") << readWholeFile(root + "/broker");
}

// What a script publishes reaches mosquitto's subscriber byte for byte (JSON with quotes and
// blanks, an empty payload, a topic with a blank), and a publication or connect that the layer
// refuses makes the function answer false.
TEST_F(headlessIotStack, aScriptsPublicationsArriveAsWrittenAndRefusalsAnswerFalse) {
    if (!toolPresent("mosquitto_sub")) GTEST_SKIP() << "needs mosquitto-clients";
    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    const std::string home = makeHome("homeA", offset);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    const std::string inside = "ip netns exec " + netns + " ";
    writeFile(root + "/mosquitto.conf",
              "listener 1883 192.0.2.1\nallow_anonymous true\npersistence false\nlog_dest stderr\nlog_type all\n");
    shellChild broker(inside + "mosquitto -v -c " + root + "/mosquitto.conf >" + root + "/broker 2>&1");
    ASSERT_TRUE(within(10000, [&] { return readWholeFile(root + "/broker").find("listen socket") != std::string::npos; }))
        << readWholeFile(root + "/broker");
    // payload and lua spell the same bytes twice, once as the subscriber must print them and once
    // as source text for the script. Changing one without the other makes the comparison fail.
    struct row {
        std::string topic, payload, lua;   // lua: the payload as a Lua literal
    };
    // In the last row the Lua text is "back\\slash 'q'", which Lua reads as back\slash 'q', the
    // same bytes as the payload. It stands in double quotes because the payload contains
    // apostrophes.
    const std::vector<row> rows = {
        {"vq/json", "{\"temp\": 21.5, \"unit\": \"C\"}", "'{\"temp\": 21.5, \"unit\": \"C\"}'"},
        {"vq/obj", "{\"a\":1}", "'{\"a\":1}'"},
        {"vq/empty", "", "''"},
        {"vq/a b", "x", "'x'"},
        {"vq/esc", "back\\slash 'q'", "\"back\\\\slash 'q'\""},
    };
    // The format prints one line per message, topic and payload parted by a bar, so an empty
    // payload still leaves a visible line "vq/empty|". The count equals the number of rows, so the
    // receiver exits after the last of them.
    shellChild receiver(inside + "mosquitto_sub -h 192.0.2.1 -t 'vq/#' -F '%t|%p' -C " + std::to_string(rows.size()) +
                        " -W 90 >" + root + "/received 2>&1");
    // Waits until the broker has taken the subscription. Publications made before that would be
    // missed, and the exact comparison at the end could not succeed.
    ASSERT_TRUE(within(10000, [&] { return readWholeFile(root + "/broker").find("vq/# (QoS 0)") != std::string::npos; }))
        << readWholeFile(root + "/broker");

    writeFile(project + "a.cfg",
              block(0, -1, "phy", near, "Exact_Match=1\n") +
                  block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                  block(2, 1, "ip", "ip1",
                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                        "Avoid_L3_Overlapping=0\n") +
                  block(3, 2, "tcp", "t1", "Port=1883\n") +
                  block(4, 3, "mqtt", "m1",
                        "Url=192.0.2.1\nClientId=vq-bytes\nTopic=vq/auto\nEnable_Publish=1\nEnable_Subscribe=1\n"
                        "Broker=0\n"));
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    std::string script = "function main()\n"
                         "  local r\n"
                         "  for i = 1, 600 do\n"
                         "    r = mqttSubscribe('A_m1', 'vq/none', 0)\n"
                         "    if r == 'ok' then break end\n"
                         "    sleep(100)\n"
                         "  end\n"
                         "  print('subscribe', r)\n";
    // The fourth row becomes print(mqttPublish('A_m1', 'vq/a b', 'x', 0)). The topic is put
    // between single quotes without escaping, so a topic in the table must not contain an
    // apostrophe or a backslash.
    for (const row& r : rows) script += "  print(mqttPublish('A_m1', '" + r.topic + "', " + r.lua + ", 0))\n";
    // The order matters: the second connect is refused because the client is still connected, and
    // only the disconnect after it creates the state in which the last publication is refused. The
    // first refusal comes from leaving out the payload argument, unlike the empty string among the
    // rows, which is accepted.
    script += "  print('no message', mqttPublish('A_m1', 'c/out/x'))\n"
              "  print('connected already', mqttConnect('A_m1', '192.0.2.1', 'again'))\n"
              "  print('disconnect', query('A_m1', 'Disconnect'))\n"
              "  print('not connected', mqttPublish('A_m1', 'vq/late', 'late'))\n"
              "end\n";
    writeFile(project + "s.lua", script);

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    const int status = vqm.wait(90000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    // One "ok" for each row, then the refusals, which print Lua's false, while the disconnect
    // between them answers ok.
    std::string printed = "running (0) => " + project + "s.lua\nsubscribe\tok\n";
    for (size_t i = 0; i < rows.size(); ++i) printed += "ok\n";
    printed += "no message\tfalse\nconnected already\tfalse\ndisconnect\tok\nnot connected\tfalse\n"
               "done (0) <= " + project + "s.lua\n";
    EXPECT_EQ(out, printed);
    std::string expected;
    // The rows are joined in table order, so the comparison also demands that the messages arrive
    // in the order in which they were published.
    for (const row& r : rows) expected += r.topic + "|" + r.payload + "\n";
    EXPECT_TRUE(within(20000, [&] { return readWholeFile(root + "/received") == expected; }))
        << readWholeFile(root + "/received") << readWholeFile(root + "/broker");
}

// The same project run again, on a plain agent, as typed lines: the layers they build.
std::vector<std::string> typedLayers(const std::string& home, const std::string& root, int offset,
                                     const std::string& adapter, const std::vector<std::string>& lines) {
    // The adapter must be free by now, so callers wait for vqm to end first.
    shellChild agent("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + std::string(VQ_BINARY_DIR) +
                     "/bin/quillmar >" + root + "/agentOut 2>" + root + "/agentErr");
    // EXPECT instead of ASSERT throughout, since ASSERT can only be used in a function that
    // returns void. After a failure the function carries on and returns whatever was listed.
    EXPECT_TRUE(within(20000, [&] { return readWholeFile(root + "/agentOut").find("listening on") != std::string::npos; }))
        << readWholeFile(root + "/agentOut") << readWholeFile(root + "/agentErr");
    tcpClient typed(uint16_t(2105 + offset));
    EXPECT_TRUE(typed.isConnected());
    for (const std::string& line : lines) {
        EXPECT_TRUE(typed.send(line + "\n"));
        const std::string reply = typed.readUntil(okLine);
        EXPECT_NE(reply.find(okLine), std::string::npos) << line << " => " << reply;
    }
    typed.send("list prot\n");
    std::vector<std::string> layers = layersOf(typed.readUntil(okLine), adapter);
    typed.close();
    agent.stop();
    return layers;
}

// The readouts in an observation's output, as indexes into the chip's drift sequence.
std::vector<size_t> driftIndexes(const std::string& observed) {
    // Each entry is exactly six characters long and ends in C; the search below relies on both.
    static const std::vector<std::string> sequence = {"27.43C", "30.24C", "33.34C", "36.75C",
                                                      "40.52C", "36.57C", "33.00C"};
    std::vector<size_t> seen;
    // Looks at the six characters that end in each C. In "27.43C30.24C" the first C is at 5 and
    // compare(0, 6) finds index 0; the next is at 11 and compare(6, 6) finds index 1. Starting at
    // 5 keeps at - 5 from going below zero, and a C in other text matches no entry.
    for (size_t at = 5; (at = observed.find('C', at)) != std::string::npos; ++at)
        for (size_t i = 0; i < sequence.size(); ++i)
            if (observed.compare(at - 5, 6, sequence[i]) == 0) seen.push_back(i);
    return seen;
}

// A script publishes to the agent's own broker: the mqtt layer of the broker's stack, whose
// client names the stack's own address, connects to its own broker inside the stack, and
// mosquitto_sub, subscribed to that broker from the peer's namespace, receives what the script
// publishes there.
TEST_F(headlessIotStack, aScriptPublishesToTheAgentsOwnBrokerThatMosquittoSubReads) {
    if (!toolPresent("mosquitto_sub")) GTEST_SKIP() << "needs mosquitto-clients";
    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    const std::string home = makeHome("homeA", offset);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    const std::string inside = "ip netns exec " + netns + " ";
    // Url is the address of the ip block itself and Broker is 1, so client and broker sit in the
    // same stack and no mosquitto broker is started in this test.
    writeFile(project + "a.cfg",
              block(0, -1, "phy", near, "Exact_Match=1\n") +
                  block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                  block(2, 1, "ip", "ip1",
                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                        "Avoid_L3_Overlapping=0\n") +
                  block(3, 2, "tcp", "t1", "Port=1883\n") +
                  block(4, 3, "mqtt", "m1",
                        "Url=192.0.2.10\nClientId=vq-own\nTopic=vq/auto\nEnable_Publish=1\nEnable_Subscribe=1\n"
                        "Broker=1\n"));
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    // Connected once its subscription is taken; then it publishes for half a minute, so the
    // subscriber that comes once the stack answers hears one of them.
    writeFile(project + "s.lua",
              "function main()\n"
              "  local r\n"
              "  for i = 1, 600 do\n"
              "    r = mqttSubscribe('A_m1', 'vq/none', 0)\n"
              "    if r == 'ok' then break end\n"
              "    sleep(100)\n"
              "  end\n"
              "  print('subscribe', r)\n"
              "  local sent = 0\n"
              "  for i = 1, 120 do\n"
              "    if mqttPublish('A_m1', 'vq/from-script', 'from-lua') == 'ok' then sent = sent + 1 end\n"
              "    sleep(250)\n"
              "  end\n"
              "  print('published', sent > 0)\n"
              "end\n");

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    // The subscriber is started only when the stack answers pings, so its retries are spent on
    // waiting for the broker and not on an address that does not exist yet.
    ASSERT_TRUE(within(60000, [&] { return peerPings(); })) << readWholeFile(root + "/err");
    // mosquitto_sub gives up on a broker that does not listen yet: it is started again until it
    // has heard one publication.
    shellChild receiver("sh -c 'for i in $(seq 60); do " + inside + "mosquitto_sub -h 192.0.2.10 -t vq/from-script -C 1 "
                        "-W 60 >" + root + "/received 2>>" + root + "/subErr && break; sleep 1; done'");
    // Each try of the receiver empties this file before mosquitto_sub writes to it, while the
    // error file collects the messages of all tries for the failure report.
    EXPECT_TRUE(within(60000, [&] { return readWholeFile(root + "/received").find("from-lua\n") != std::string::npos; }))
        << readWholeFile(root + "/received") << readWholeFile(root + "/subErr") << readWholeFile(root + "/out")
        << readWholeFile(root + "/err");
    const int status = vqm.wait(90000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    const std::string script = project + "s.lua";
    EXPECT_EQ(out, "running (0) => " + script + "\nsubscribe\tok\npublished\ttrue\ndone (0) <= " + script + "\n");
}

// Here the script reports through "applied.txt" that the configuration is in place and then holds
// vqm open until "checked.txt" appears. In between, the client in the namespace reads, observes
// and sets the devices; afterwards the layers are compared with those of typed lines.
TEST_F(headlessIotStack, theProjectBuildsEmulatedDevicesThatLibcoapsClientReadsAndSets) {
    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    const int port = 2105 + offset;
    const std::string home = makeHome("homeA", offset);
    const std::string project = root + "/project/";
    std::filesystem::create_directories(project);
    // Sensor, actuator, i2c and gpio (blocks 5, 6, 7 and 9) all stand on the coap block 4, and the
    // bmp280 stands on the i2c block 7. The requests below reach them by path: "temperature" and
    // "light" for the sensor list, "switch" for the actuator, "bmp" for the i2c topic and "port_3"
    // for input port P3.
    writeFile(project + "a.cfg",
              block(0, -1, "phy", near, "Exact_Match=1\n") +
                  block(1, 0, "ethernet", "e1", "Address=02:00:00:00:00:10\nUse_Physical_L2=0\n") +
                  block(2, 1, "ip", "ip1",
                        "DHCP=0\nAddress=192.0.2.10\nMask=255.255.255.0\nDefault_Gateway=192.0.2.1\n"
                        "Avoid_L3_Overlapping=0\n") +
                  block(3, 2, "udp", "u1", "Port=5683\n") + block(4, 3, "coap", "c1", "Forward_List=fwd\n") +
                  block(5, 4, "iotSensor", "s1", "Sensor_List=Temperature, Light\nRefresh_Timer=1000\n") +
                  block(6, 4, "iotActuator", "a1", "Actuator_List=Switch\n") +
                  block(7, 4, "i2c", "i2", "Address=0x76\nVirtual=1\nTopic=bmp\n") +
                  block(8, 7, "bmp280", "b1", "Period=1000\nSense=1\n") +
                  block(9, 4, "gpio", "g1", "Input_Port_List=P3\nOutput_Port_List=P5\n"));
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(port) + "\n0\n1\ns.lua\nmain\n0\n1\n1\n");
    // The script runs once the configuration is applied: it says so, then waits for the test's word.
    const std::string word = project + "checked.txt";
    // Created by the script as its first act; the test checks only that it exists.
    const std::string applied = project + "applied.txt";
    // With 1200 rounds of 50 ms the script waits up to about a minute, since the test makes
    // several requests, one of them an observation of several seconds, before it gives its word.
    writeFile(project + "s.lua",
              "function main()\n"
              "  local a = io.open('" + applied + "', 'w') a:write('applied') a:close()\n"
              "  local f = nil\n"
              "  for i = 1, 1200 do\n"
              "    f = io.open('" + word + "', 'r')\n"
              "    if f then break end\n"
              "    sleep(50)\n"
              "  end\n"
              "  if f then print(f:read('*a')) f:close() else print('no word from the test') end\n"
              "end\n");

    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' " + program + " -silent " + project +
                   "p.prj >" + root + "/out 2>" + root + "/err");
    std::string listing;
    // The listing is asked for once and only after the script has reported, so it shows the
    // finished configuration. An empty reply counts as not built.
    const bool built = within(30000, [&] { return std::filesystem::exists(applied); }) &&
                       !(listing = askOverUdp(port, "list prot")).empty();
    const std::string client = "ip netns exec " + netns + " timeout 20 coap-client-notls ";
    const std::string url = "coap://192.0.2.10/";
    std::string temperature, light, observed, level, posted, switched;
    if (built && within(10000, [&] { return peerPings(); })) {
        temperature = commandOutput(client + "-m get " + url + "temperature 2>&1");
        light = commandOutput(client + "-m get " + url + "light 2>&1");
        // -s 7 observes the resource for seven seconds, so the output holds a series of readouts
        // instead of a single one.
        observed = commandOutput(client + "-s 7 -m get " + url + "bmp 2>&1");
        // Repeats the request until the port reads "0". The result of the wait is ignored because
        // the last answer stays in level and is checked below.
        within(10000, [&] { return (level = commandOutput(client + "-m get " + url + "port_3 2>&1")) == "0\n"; });
        // Sets the switch first and reads it back with the next request, so "off" in the second
        // answer shows that the value was stored.
        posted = commandOutput(client + "-v 7 -m post -t 0 -e off " + url + "switch 2>&1");
        switched = commandOutput(client + "-m get " + url + "switch 2>&1");
    }
    writeFile(word + ".part", "checked");
    std::filesystem::rename(word + ".part", word);
    const int status = vqm.wait(60000);
    const std::string out = readWholeFile(root + "/out");
    EXPECT_EQ(status, 0) << out << readWholeFile(root + "/err");
    ASSERT_TRUE(built) << listing;
    // The sensor may report any value of this list, so the check accepts each of them. A search is
    // used because the client can print other text around the value.
    EXPECT_TRUE(std::regex_search(temperature, std::regex(R"((10|15|20|21|22|23|25|28|30|35|40|45)C)"))) << temperature;
    EXPECT_TRUE(std::regex_search(light, std::regex(R"((710|720|740|800|1000)lm)"))) << light;
    const std::vector<size_t> seen = driftIndexes(observed);
    // With fewer than two readouts the loop below would compare nothing and pass.
    ASSERT_GE(seen.size(), 2u) << observed;
    // The observation may begin anywhere in the sequence, but from there each readout must be the
    // next entry: indexes 1, 2, 3 pass, while 1, 3 or 1, 1 fail.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << observed;
    EXPECT_EQ(level, "0\n");
    EXPECT_NE(switched.find("off"), std::string::npos) << switched << posted;

    const int plainOffset = freePortOffset();
    ASSERT_GT(plainOffset, 0);
    // These lines build the tree of a.cfg from the bottom up. The i2c address is typed in decimal:
    // 118 is the 0x76 of block 7, as 7 * 16 + 6 = 118.
    const std::vector<std::string> expected = typedLayers(
        makeHome("homeB", plainOffset), root, plainOffset, near,
        {"activate if 0 \"" + near + "\"", "new/\"e1\" \"" + near + "\" ethernet 02:00:00:00:00:10",
         "new/\"ip1\" \"e1\" ip 192.0.2.10 192.0.2.1 255.255.255.0", "new/\"u1\" \"ip1\" udp 5683",
         "new/\"c1\" \"u1\" \"coap\" \"fwd\"", "new/\"s1\" \"c1\" \"iotSensor\"", "new/\"a1\" \"c1\" \"iotActuator\"",
         "new/\"i2\" \"c1\" \"i2c\" \"118\" \"/dev/i2c-1\" \"bmp\"", "new/\"b1\" \"i2\" bmp280 1000",
         "new/\"g1\" \"c1\" \"gpio\""});
    EXPECT_FALSE(expected.empty());
    // The listing was taken while vqm was running; it is reduced only here, with the same filter
    // as the typed one, so both leave out the host's other adapters.
    EXPECT_EQ(layersOf(listing, near), expected) << listing;
}

} // namespace
} // namespace vq::test
