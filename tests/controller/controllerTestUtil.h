#pragma once
// Helpers of the link tests: a link that records its states and log lines, a socat fake agent
// that captures the exact bytes it receives and answers from a small script, and a real agent.
#include "agent/agentTestUtil.h"
#include "common/tempFolder.h"

#include "controller/client.h"
#include "controller/coordinator.h"
#include "core/sessionSink.h"
#include "elements/networkElement.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vq::test {

// Collects log lines; thread-safe.
class logCollector : public sessionSink {
public:
    bool writeStr(const std::string& text) override {
        std::lock_guard g(m);
        lines.push_back(text);
        return true;
    }
    std::vector<std::string> all() {
        std::lock_guard g(m);
        return lines;
    }
    int count(const std::string& part) {
        std::lock_guard g(m);
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    std::string joined() {
        std::lock_guard g(m);
        std::string text;
        for (auto& l : lines) text += l;
        return text;
    }

private:
    std::mutex m;
    std::vector<std::string> lines;
};

// A link that records every state it passes and logs into a collector.
class recordingClient : public client {
public:
    explicit recordingClient(coordinator* owner = nullptr, int level = 7) : client(owner) {
        setLogLevel(level);
        setSessionSink(&logs, false);
    }
    ~recordingClient() override { shutdownAndWait(); }

    void onStateChanged(int32_t newState) override {
        std::lock_guard g(m);
        if (states.empty() || states.back() != newState) states.push_back(newState);
    }
    // The hook runs before the link stores the state: wait for the stored one.
    bool waitState(int32_t wanted, int ms = waitMs) {
        return eventually([&] { return getState() == wanted; }, ms);
    }
    std::vector<int32_t> seen() {
        std::lock_guard g(m);
        return states;
    }
    void clearSeen() {
        std::lock_guard g(m);
        states.clear();
    }
    // Whether the states seen contain `wanted` in this order (others may lie between).
    bool passed(const std::vector<int32_t>& wanted) {
        auto s = seen();
        size_t at = 0;
        for (int32_t x : s)
            if (at < wanted.size() && x == wanted[at]) ++at;
        return at == wanted.size();
    }

    logCollector logs;

private:
    std::mutex m;
    std::vector<int32_t> states;
};

// A free TCP port on loopback now.
inline uint16_t freeTcpPort() {
    int offset = freePortOffset();
    return uint16_t(server::basePort + offset);
}

// socat listening on a loopback port, running a bash answer script per connection and writing
// every byte a controller sends into a capture file.
class fakeAgent {
public:
    // The script reads the connection's lines from its standard input ("$line") and writes the
    // answer frames to its standard output.
    explicit fakeAgent(const std::string& script) {
        writeFile(dir / "answer.sh", "#!/bin/bash\n" + script);
        // The port was free when it was chosen; a test program running meanwhile may have taken
        // it since, and then socat gives up and the fake starts on another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            stop();
            port = freeTcpPort();
            pid = fork();
            if (pid == 0) {
                setpgid(0, 0);   // one group with its children, so the destructor ends them all
                const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
                const std::string run = "EXEC:bash " + (dir / "answer.sh");
                execlp("socat", "socat", "-r", (dir / "capture").c_str(), listen.c_str(), run.c_str(), nullptr);
                _exit(127);
            }
            // Ready once socat itself listens (a probe's connection could reach another program).
            bool ended = false;
            eventually([&] {
                ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
                return ended || listening();
            });
            if (ended) pid = -1;   // collected: its number is no longer ours
            else if (listening()) break;
        }
    }
    ~fakeAgent() { stop(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Everything received so far.
    std::string captured() { return readFile(dir / "capture"); }
    // Waits until the capture holds the text.
    bool waitCaptured(const std::string& text, int ms = waitMs) {
        return eventually([&] { return captured().find(text) != std::string::npos; }, ms);
    }

    tempDir dir;
    uint16_t port = 0;
    pid_t pid = -1;

private:
    // Whether socat (and not some other program) listens on the port.
    bool listening() {
        const std::string owners = commandOutput("ss -Hltnp 'sport = :" + std::to_string(port) + "' 2>/dev/null");
        return owners.find("pid=" + std::to_string(pid) + ",") != std::string::npos;
    }
    void stop() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Lines of an answer script: every line is answered with its own text as the body.
inline const char* echoLoop = R"(ok() { printf '%s\n-!-!-!-!-ok-!-!-!-!-\n' "$1"; }
while IFS= read -r line; do
  case "$line" in
)";
inline const char* echoLoopEnd = R"(    *) ok "$line" ;;
  esac
done
)";

inline std::string answerScript(const std::string& cases) {
    return std::string(echoLoop) + cases + echoLoopEnd;
}

} // namespace vq::test
