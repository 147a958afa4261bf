#pragma once
// A controller's session with a running agent over TCP, and programs that a test starts through
// the shell: shared by the agent tests that drive stacks against peers in network namespaces.
#include "agentTestUtil.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vq::test {

// A controller's session: sends command lines and splits what arrives into replies and events.
class controller {
public:
    explicit controller(uint16_t port) : link(port) {}
    bool connected() const { return link.isConnected(); }

    // Sends one line; the reply text (without its end marker) and whether it ended with "ok".
    bool command(const std::string& line, std::string& reply) {
        reply.clear();
        if (!link.send(line + "\n")) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < end) {
            std::string block;
            int kind = readBlock(block);
            if (kind < 0) return false;
            if (kind == 0) continue;   // an event
            reply += block;
            return kind == 1;
        }
        return false;
    }
    // The reply to a command that must succeed ("" when it did not).
    std::string ok(const std::string& line) {
        std::string reply;
        bool good = command(line, reply);
        EXPECT_TRUE(good) << line << " => " << reply;
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return good ? reply : std::string();
    }
    // Waits (bounded) for an event line that holds the text; the line, or "" when none came.
    std::string waitEvent(const std::string& text, int ms = waitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const std::string& e : events)
                if (e.find(text) != std::string::npos) return e;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return std::string();
            std::string block;
            int kind = readBlock(block, left);
            if (kind < 0) continue;
            if (kind != 0) replies.push_back(block);
        }
    }
    size_t countEvents(const std::string& text) {
        return size_t(std::count_if(events.begin(), events.end(),
                                    [&](const std::string& e) { return e.find(text) != std::string::npos; }));
    }
    // Reads whatever events arrive within the time.
    void collect(int ms) { waitEvent("\x01never\x01", ms); }

private:
    // One framed block: 0 an event (kept), 1 an "ok" reply, 2 an "error" reply, -1 nothing in time.
    int readBlock(std::string& text, int ms = waitMs) {
        std::string block = link.readUntil("-!-!-!-!-\n", ms);
        for (auto [marker, kind] : {std::pair{eventLine, 0}, {okLine, 1}, {errorLine, 2}}) {
            if (block.size() >= marker.size() &&
                block.compare(block.size() - marker.size(), marker.size(), marker) == 0) {
                text = block.substr(0, block.size() - marker.size());
                if (kind == 0) events.push_back(text);
                return kind;
            }
        }
        partial += block;
        return -1;
    }

    tcpClient link;
    std::vector<std::string> events;
    std::vector<std::string> replies;   // replies that arrived while waiting for events
    std::string partial;
};

// A program started by the test through the shell and ended by it (SIGTERM, then waited for).
class child {
public:
    explicit child(const std::string& shellCommand) {
        std::string line = "exec " + shellCommand;
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    }
    ~child() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
};

} // namespace vq::test
