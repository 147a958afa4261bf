// The agent's settings file and the in-band command path used by event actions.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "agent/agentSettings.h"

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
        {"# agent\nlisten_address = 0.0.0.0\nport_offset = 3\naccess_user = u\naccess_password = p\nenable_execute = yes\n",
         0600, true},
        {"access_password = p\n", 0644, false},
        {"port_offset = -1\n", 0600, false},
        {"port_offset = 2x\n", 0600, false},
        {"colour = red\n", 0600, false},
        {"just words\n", 0600, false},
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
            EXPECT_EQ(s.accessPassword, "p");
            EXPECT_TRUE(s.executeEnabled);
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
