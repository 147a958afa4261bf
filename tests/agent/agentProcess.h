#pragma once
// The quillmar program run by a test in a network namespace of the test's own, with a veth pair
// whose one end the agent captures on (kernel end "vqk" 192.168.31.1/24, agent end "vqs"), and a
// controller's TCP session to it. The program reads its settings and keeps its home folder in a
// folder of the test, so a second start on the same folder replays what the first saved.
#include "agentTestUtil.h"
#include "common/shellSpawn.h"
#include <gtest/gtest.h>
#include "link/linkTestUtil.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace vq::test {

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of the program; SIGTERM and a wait end it.
class agentProgram {
public:
    agentProgram(netnsFixture& ns, const std::string& folder) : folder(folder) {
        const std::string program = std::string(VQ_BINARY_DIR) + "/bin/quillmar";
        std::string line = "exec ip netns exec " + ns.name + " env HOME='" + folder + "/home' XDG_RUNTIME_DIR='" +
                           folder + "/run' XDG_CONFIG_HOME='" + folder + "/config' '" + program + "' > '" + folder +
                           "/out' 2> '" + folder + "/err'";
        // What an earlier run wrote must not pass for this run's words.
        std::remove((folder + "/out").c_str());
        std::remove((folder + "/err").c_str());
        pid = spawnShell(line);
    }
    ~agentProgram() { terminate(); }
    agentProgram(const agentProgram&) = delete;
    agentProgram& operator=(const agentProgram&) = delete;

    // True once the program says it listens; false when it ended first. A start either listens
    // or ends, however long a busy machine makes it take: the bound only ends a hung start.
    bool waitListening() {
        return pid > 0 && eventually(
                              [&] {
                                  return fileText(folder + "/out").find("listening on") != std::string::npos ||
                                         !running();
                              },
                              startGuardMs) &&
               running();
    }
    static constexpr int startGuardMs = 180000;
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }
    // Sends SIGTERM and waits; the exit status (a signal shows as 128 + its number).
    int terminate() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
        }
        return exitStatus;
    }
    // Ends a program that may no longer answer (SIGKILL) and waits for it.
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // What the program wrote on its standard error (the sanitizers' reports among it).
    std::string errors() const { return fileText(folder + "/err"); }

private:
    std::string folder;
    pid_t pid = -1;
    int exitStatus = -1;
};

// A controller's session: one command line at a time; event blocks are set aside.
class agentSession {
public:
    agentSession() : link(uint16_t(server::basePort)) {}
    bool connected() const { return link.isConnected(); }
    // The reply without its end marker; ok tells the ok line from the error line.
    std::string command(const std::string& line, bool* ok = nullptr) {
        if (ok) *ok = false;
        if (!link.send(line + "\n")) return std::string();
        for (;;) {
            std::string block = link.readUntil("-!-!-!-!-\n");
            if (block.empty()) return std::string();
            int kind = -1;
            for (auto [marker, k] : {std::pair{eventLine, 0}, {okLine, 1}, {errorLine, 2}}) {
                if (block.size() >= marker.size() &&
                    block.compare(block.size() - marker.size(), marker.size(), marker) == 0) {
                    block.resize(block.size() - marker.size());
                    kind = k;
                    break;
                }
            }
            if (kind == 0) continue;   // an event: read on
            if (kind < 0) return block;   // no framing line in time
            if (ok) *ok = kind == 1;
            return block;
        }
    }
    // The reply of a command that must succeed, without its last line end.
    std::string ok(const std::string& line) {
        bool good = false;
        std::string reply = command(line, &good);
        EXPECT_TRUE(good) << line << " => " << reply;
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return reply;
    }

private:
    tcpClient link;
};

// The namespace, the veth pair and a folder for the program's files.
class agentProgramTest : public ::testing::Test {
protected:
    static constexpr const char* kernelAddress = "192.168.31.1";

    void SetUp() override {
        std::string why = ns.create();
        if (!why.empty()) GTEST_SKIP() << "agent program tests skipped: " << why;
        if (access((std::string(VQ_BINARY_DIR) + "/bin/quillmar").c_str(), X_OK) != 0)
            GTEST_SKIP() << "agent program tests skipped: the quillmar program is not built";
        ns.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
        ns.run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
        ns.run("ip link set lo up");
        if (!ns.addVethPair("vqk", "vqs", 1500))
            GTEST_SKIP() << "agent program tests skipped: cannot create a veth pair";
        // lwIP checks every checksum; the kernel leaves those of a veth to absent hardware.
        if (ns.run("ethtool -K vqk tx off rx off >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "agent program tests skipped: ethtool cannot turn off checksum offload";
        ns.run(std::string("ip addr add ") + kernelAddress + "/24 dev vqk");
        char pattern[] = "/tmp/vq-program-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        for (const char* sub : {"/home", "/run", "/config", "/config/Velotra Quillmar"})
            ::mkdir((folder + sub).c_str(), 0700);
        // The machine's serial ports are left alone: no dongle is probed at each start.
        std::ofstream((folder + "/config/Velotra Quillmar/agent.conf").c_str()) << "serial_ports = none\n";
        if (!ns.enter()) GTEST_SKIP() << "agent program tests skipped: cannot enter the namespace";
    }
    void TearDown() override {
        session.reset();
        program.reset();
        ns.leave();
        if (!folder.empty()) shell("rm -rf '" + folder + "'");
    }
    // Starts the program and opens a session to it.
    void start() {
        session.reset();
        program = std::make_unique<agentProgram>(ns, folder);
        ASSERT_TRUE(program->waitListening()) << program->errors() << fileText(folder + "/out");
        session = std::make_unique<agentSession>();
        ASSERT_TRUE(session->connected()) << fileText(folder + "/out") << program->errors();
    }
    // Ends the program; its exit status, and nothing on its standard error from the sanitizers.
    void stopCleanly() {
        session.reset();
        ASSERT_TRUE(program);
        int status = program->terminate();
        std::string errors = program->errors();
        EXPECT_EQ(status, 0) << errors;
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }
    // The kernel end answers: a ping of the given payload size to the address succeeds.
    bool kernelPings(const std::string& address, int size = 56) {
        return eventually([&] {
            return ns.run("ping -q -c 1 -W 1 -s " + std::to_string(size) + " " + address + " >/dev/null 2>&1") == 0;
        });
    }

    netnsFixture ns;
    std::string folder;
    std::unique_ptr<agentProgram> program;
    std::unique_ptr<agentSession> session;
};

} // namespace vq::test
