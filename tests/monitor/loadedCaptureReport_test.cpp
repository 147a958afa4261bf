// "vqm -load" (offscreen, with a private home) of a project whose one configuration, saved open,
// holds a pcap player element naming a capture of a sipp call: loading the element analyses the
// capture and the report lands in a file of the private temporary folder, with the call's
// session and its ladder. Needs root for the network namespace in which sipp calls itself and
// tcpdump records; skips otherwise.
#include "agent/agentTestUtil.h"
#include "agent/tempHome.h"
#include "common/netSlot.h"
#include "net/vethPeerUtil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vq::test {
namespace {

class loadedCaptureReport : public tempHome {};

TEST_F(loadedCaptureReport, theLoadedPcapPlayerShowsTheCallsReport) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    for (const char* tool : {"sipp", "tcpdump", "ip"})
        if (!toolPresent(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string home = root + "/homeL";
    const std::string project = home + "/Velotra Quillmar/project/";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(home + "/run");
    ::chmod((home + "/run").c_str(), 0700);
    const netSlot slot;   // the namespace name
    if (!slot.held()) GTEST_SKIP() << "every test subnet is held by other test programs";
    const std::string ns = slot.name("vqld");
    const std::string script =
        "cd \"" + project + "\" && ip netns add " + ns + " && ip netns exec " + ns + " ip link set lo up && "
        "{ ip netns exec " + ns + " tcpdump -i lo -U -w call.pcap udp >/dev/null 2>&1 & T=$!; "
        "ip netns exec " + ns + " timeout 60 sipp -sn uas -i 127.0.0.1 -p 5070 -nostdin >/dev/null 2>&1 & U=$!; "
        "sleep 1.5; ip netns exec " + ns + " timeout 60 sipp -sn uac 127.0.0.1:5070 -i 127.0.0.1 -p 5061 "
        "-m 1 -nostdin >/dev/null 2>&1; R=$?; sleep 1; kill $T $U; wait $T $U 2>/dev/null; echo sipp=$R; }; "
        "ip netns del " + ns;
    writeFile(root + "/call.sh", script);
    ASSERT_EQ(std::system(("sh " + root + "/call.sh >" + root + "/call.txt 2>&1").c_str()), 0);
    ASSERT_NE(readWholeFile(root + "/call.txt").find("sipp=0"), std::string::npos) << readWholeFile(root + "/call.txt");

    const int offset = freePortOffset();
    ASSERT_GT(offset, 0);
    std::filesystem::create_directories(home + "/.config/Velotra Quillmar");
    writeFile(home + "/.config/Velotra Quillmar/agent.conf",
              "port_offset = " + std::to_string(offset) + "\nserial_ports = none\n");
    writeFile(project + "a.cfg", "-!-!-!-!-\n0,418,199,0,255,0,pcap layer,pcap,80,25,-1,1,1\nGroup_Name:STACK\n"
                                 "Type:pcap\nName=p1\nFilename=" + project + "call.pcap\n-!-!-!-!-\n");
    // The configuration is saved open, so that loading the project opens it.
    writeFile(project + "p.prj", "2105\n1\na.cfg\nA\n127.0.0.1:" + std::to_string(2105 + offset) +
                                     "\n1\n1\ns.lua\nmain\n0\n1\n1\n");
    writeFile(project + "s.lua", "function main()\nend\n");
    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/vqm";
    shellChild vqm("env HOME='" + home + "' XDG_RUNTIME_DIR='" + home + "/run' QT_QPA_PLATFORM=offscreen " + program +
                   " -load '" + project + "p.prj' >" + root + "/out 2>" + root + "/err");

    // The report is the temporary file that holds the analysis of the session.
    const std::string folder = home + "/run/velotra-quillmar";
    std::string path;
    within(60000, [&] {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            if (!entry.is_regular_file(ignored)) continue;
            if (readWholeFile(entry.path().string()).find("Session #1") != std::string::npos) {
                path = entry.path().string();
                return true;
            }
        }
        return false;
    });
    vqm.stop();
    ASSERT_FALSE(path.empty()) << readWholeFile(root + "/out") << readWholeFile(root + "/err");
    const std::string report = readWholeFile(path);
    EXPECT_NE(report.find("call finished"), std::string::npos);
    // Requests in green pointing right, replies in purple pointing left.
    struct row {
        const char* label;
        const char* colour;
        bool right;
    };
    for (const row& l : {row{" INVITE ", "green", true}, row{" ACK ", "green", true}, row{" BYE ", "green", true},
                         row{" 200 OK ", "purple", false}}) {
        const size_t at = report.find(l.label);
        ASSERT_NE(at, std::string::npos) << l.label;
        const size_t lineStart = report.rfind("<h2 style='color:", at);
        const size_t lineEnd = report.find("</tt></h2>", at);
        ASSERT_NE(lineStart, std::string::npos) << l.label;
        const std::string ladder = report.substr(lineStart, lineEnd - lineStart);
        EXPECT_EQ(ladder.rfind(std::string("<h2 style='color:") + l.colour + ";'>", 0), 0u) << ladder;
        EXPECT_NE(ladder.find(l.right ? "&#9658;" : "&#9668;"), std::string::npos) << ladder;
    }
}

} // namespace
} // namespace vq::test
