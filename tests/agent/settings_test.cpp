// The agent's settings file and the in-band command path used by event actions.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "agent/agentSettings.h"
#include "common/freePort.h"
#include "core/util/productVersion.h"
#include "link/lowLevelIfList.h"

#include <algorithm>

#include <sys/stat.h>

#include <fstream>

namespace vq::test {
namespace {

std::string writeSettings(const std::string& text, mode_t mode) {
    char name[] = "/tmp/vq-agent-conf-XXXXXX";
    int fd = mkstemp(name);
    ::close(fd);
    std::ofstream(name) << text;
    chmod(name, mode);
    return name;
}

TEST(agentSettingsFile, readsEveryKeyAndGuardsThePassword) {
    struct settingsCase {
        std::string text;
        mode_t mode;
        bool ok;
    };
    const std::vector<settingsCase> cases = {
        {"# agent\nlisten_address = 0.0.0.0\nport_offset = 3\naccess_user = u\naccess_password = p#1\n"
         "enable_execute = yes\n  # indented comment\nvirtual_media = 1\n",
         0600, true},
        {"access_password = p\n", 0644, false},
        {"port_offset = -1\n", 0600, false},
        {"port_offset = 2x\n", 0600, false},
        {"colour = red\n", 0600, false},
        {"just words\n", 0600, false},
        {"virtual_media = yes\n", 0600, false},
        {"# " + std::string(2 << 20, 'x') + "\n", 0600, false},   // far longer than settings are
    };
    for (const auto& k : cases) {
        std::string file = writeSettings(k.text, k.mode);
        agentSettings s;
        std::string error;
        EXPECT_EQ(s.load(file, error), k.ok) << k.text;
        EXPECT_EQ(error.empty(), k.ok) << k.text;
        if (k.ok) {
            EXPECT_EQ(s.listenAddress, "0.0.0.0");
            EXPECT_EQ(s.portOffset, 3);
            EXPECT_EQ(s.accessUser, "u");
            EXPECT_EQ(s.accessPassword, "p#1");   // '#' starts a comment only at a line's start
            EXPECT_TRUE(s.executeEnabled);
            EXPECT_TRUE(s.virtualMedia);
        }
        if (!k.ok) {
            EXPECT_NE(error.find(file), std::string::npos) << error;
        }
        // A refused password never shows in the message.
        EXPECT_EQ(error.find(" p\n"), std::string::npos);
        unlink(file.c_str());
    }
    agentSettings defaults;
    std::string error;
    EXPECT_TRUE(defaults.load("/nonexistent/agent.conf", error));
    EXPECT_EQ(defaults.listenAddress, "127.0.0.1");
    EXPECT_FALSE(defaults.executeEnabled);
    EXPECT_FALSE(defaults.virtualMedia);
}

// "virtual_media = 1" reaches the interface enumeration: "list if 1" shows the seven virtual
// media, "list if" none of them.
TEST(agentSettingsFile, virtualMediaAreListedWhenTheSettingAsksForThem) {
    std::string file = writeSettings("virtual_media = 1\n", 0600);
    agentSettings settings;
    std::string error;
    ASSERT_TRUE(settings.load(file, error)) << error;
    unlink(file.c_str());
    runningAgent agent([&](server& a) { settings.applyTo(a); });
    ASSERT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    ASSERT_TRUE(c.send("list if 1\n"));
    std::string all = c.readUntil(okLine);
    for (const char* medium : {"Virtual-IEEE802-15-4", "Virtual-Ethernet", "Virtual-BLE", "Virtual-LoRa",
                               "Virtual-NB-IoT", "Virtual-4G", "Virtual-5G"})
        EXPECT_NE(all.find(medium), std::string::npos) << medium << " in " << all;
    EXPECT_EQ(size_t(std::count(all.begin(), all.end(), '\n')) - 1, agent->getInterfaceList()->size())
        << all;
    ASSERT_TRUE(c.send("list if\n"));
    EXPECT_EQ(c.readUntil(okLine).find("Virtual-"), std::string::npos);
}

// The program itself: a short usage for --help and -h, exit status 2 for anything unknown.
TEST(agentProgram, helpPrintsTheUsageAndUnknownArgumentsExitWithTwo) {
    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/quillmar";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    struct run {
        std::string arguments;
        int status;
        bool usageOnStdout;
    };
    for (const run& r : {run{"--help", 0, true}, run{"-h", 0, true}, run{"--bogus", 2, false}, run{"x", 2, false}}) {
        std::string out = commandOutput("'" + program + "' " + r.arguments + " 2>/dev/null; echo \"status $?\"");
        std::string err = commandOutput("'" + program + "' " + r.arguments + " 2>&1 >/dev/null");
        EXPECT_NE(out.find("status " + std::to_string(r.status)), std::string::npos) << r.arguments << ": " << out;
        const std::string& usage = r.usageOnStdout ? out : err;
        EXPECT_NE(usage.find("Usage: quillmar"), std::string::npos) << r.arguments;
        EXPECT_NE(usage.find("agent.conf"), std::string::npos) << r.arguments;
        EXPECT_NE(usage.find("2105"), std::string::npos) << r.arguments;
    }
}

// The program names the one version of the product (the About box's) in --version and in the
// line that says it listens.
TEST(agentProgram, versionAndBannerGiveTheProductVersion) {
    const std::string program = std::string(VQ_BINARY_DIR) + "/bin/quillmar";
    if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    const std::string expected = std::string(productNameText) + " " + productVersionText;
    EXPECT_EQ(expected, "Velotra Quillmar 1.00b2134k");
    EXPECT_EQ(commandOutput("'" + program + "' --version"), expected + "\n");

    char folder[] = "/tmp/vq-agent-banner-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string base = folder;
    ASSERT_EQ(mkdir((base + "/Velotra Quillmar").c_str(), 0700), 0);
    const std::string settings = base + "/Velotra Quillmar/agent.conf";
    std::ofstream(settings) << "port_offset = " << freeLoopbackPort() - 2105 << "\n";
    chmod(settings.c_str(), 0600);
    // Bounded only against a start that hangs: a start either listens or ends.
    const std::string out = commandOutput(
        "cd '" + base + "' && HOME='" + base + "' XDG_CONFIG_HOME='" + base + "' XDG_RUNTIME_DIR='" + base +
        "' '" + program + "' > out 2>&1 & p=$!; for i in $(seq 1200); do grep -q 'listening on' '" + base +
        "/out' && break; kill -0 $p 2>/dev/null || break; sleep 0.1; done; kill $p; wait $p; cat '" + base + "/out'");
    commandOutput("rm -rf '" + base + "'");
    EXPECT_NE(out.find(expected + ": agent "), std::string::npos) << out;
}

TEST(agentCommandLine, eventActionsRunOnATemporarySessionWhoseRepliesAreOnlyLogged) {
    server agent(0, nullptr);
    std::vector<commandWords> seen;
    bool executeReached = false;
    agent.addCommandFamily(commandStep::construct, [&](session& s, const commandWords& w) {
        seen.push_back(w);
        EXPECT_EQ(s.getKind(), session::inBand);
        return std::optional<bool>(true);
    });
    agent.addCommandFamily(commandStep::fileTransfer, [&](session&, const commandWords& w) {
        if (w[0] == "execute") executeReached = true;
        return std::optional<bool>();
    });
    agent.setExecuteEnabled(true);
    agent.runCommandLine("new 1 udp \"Name\"\n");
    agent.runCommandLine("execute \"ls\"\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (commandWords{"new", "1", "udp", "Name"}));
    // Shell commands never run from in-band sessions, whatever the setting.
    EXPECT_FALSE(executeReached);
}

} // namespace
} // namespace vq::test
