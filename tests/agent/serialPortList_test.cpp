// 'list com' answers the serial ports that agent.conf's "serial_ports" names: none with "none",
// the listed paths that exist with paths, the system's serial ports when the key is absent.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include "../common/tempFolder.h"
#include "agent/agentSettings.h"
#include "core/util/process.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vq::test {
namespace {

namespace fs = std::filesystem;

// The reply to 'list com' of an agent started with the settings of this agent.conf text.
std::string listComWith(const tempDir& dir, const std::string& conf) {
    const std::string name = dir / "agent.conf";
    std::ofstream(name) << conf;
    agentSettings settings;
    std::string error;
    EXPECT_TRUE(settings.load(name, error)) << error;
    runningAgent agent([&](server& s) { settings.applyTo(s); });
    EXPECT_EQ(agent.state, 1);
    tcpClient c(agent.port());
    if (!c.send("list com\n")) return "(not sent)";
    return c.readUntil("-!-!-!-!-\n");
}

TEST(serialPortList, listComOffersTheConfiguredPortsThatExist) {
    // Stand-in devices: character devices that answer no probe at once, so the agent starts
    // without waiting for radio modules on them.
    tempDir dir;
    const std::string first = dir / "ttyUSB0", second = dir / "ttyACM3", missing = dir / "ttyUSB99";
    fs::create_symlink("/dev/null", first);
    fs::create_symlink("/dev/null", second);

    // A system scan that would find a port: "none" and a path list must not offer it.
    fs::create_directories(dir / "class/ttyUSB7");
    fs::create_directories(dir / "dev");
    fs::create_directory_symlink(dir.path / "class", dir / "class/ttyUSB7/device");
    fs::create_symlink("/dev/null", dir / "dev/ttyUSB7");
    setSerialPortFolders(dir / "class", dir / "dev");
    const std::string scanned = dir / "dev/ttyUSB7";

    struct listCase {
        std::string conf;
        std::string reply;
    };
    const std::vector<listCase> cases = {
        {"serial_ports = none\n", "\n"},
        {"serial_ports = " + second + "," + missing + ", " + first + "\n", second + "," + first + "\n"},
        {"serial_ports = " + missing + "\n", "\n"},
        {"enable_execute = 0\n", scanned + "\n"},
    };
    for (const listCase& k : cases) EXPECT_EQ(listComWith(dir, k.conf), k.reply + okLine) << k.conf;
    setSerialPortFolders("", "");
}

} // namespace
} // namespace vq::test
