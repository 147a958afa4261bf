#pragma once
// Helpers of the tests that run peers in network namespaces: programs started through the
// shell and ended by the test, tcpdump captures read back with tshark, and bounded waits.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vq::test {

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string outputOf(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
        pclose(p);
    }
    return out;
}

inline bool toolPresent(const std::string& tool)
{
    return outputOf("command -v " + tool + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// Polls the condition for at most ms milliseconds; its last answer.
inline bool within(int ms, const std::function<bool()>& condition)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A program started through the shell; ended with SIGTERM (then waited for) by stop or the
// destructor.
class shellChild {
public:
    explicit shellChild(const std::string& command)
    {
        std::string line = "exec " + command;
        const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
        if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    }
    ~shellChild() { stop(); }
    shellChild(const shellChild&) = delete;
    shellChild& operator=(const shellChild&) = delete;
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // Waits for the program to end by itself; its exit status, or -1 when it did not end in time.
    int wait(int ms)
    {
        int status = 0;
        bool ended = within(ms, [&] { return pid <= 0 || waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
};

// tcpdump on an interface (inside a namespace when one is named), writing each frame as it
// comes; the file is read back with tshark.
class capture {
public:
    capture(const std::string& folder, const std::string& interface, const std::string& netns = std::string())
        : file(folder + "/" + interface + ".pcap"), log(folder + "/" + interface + ".log"),
          child((netns.empty() ? std::string() : "ip netns exec " + netns + " ") + "tcpdump -n -U --immediate-mode -Z root -i " +
                interface + " -w " + file + " 2>" + log)
    {
        ready = within(5000, [&] { return readWholeFile(log).find("listening on") != std::string::npos; });
    }
    void stop() { child.stop(); }
    // tshark's fields of the frames that pass the display filter, one line per frame.
    std::vector<std::string> fields(const std::string& filter, const std::string& names,
                                     const std::string& options = std::string())
    {
        std::string text = outputOf("tshark -r " + file + " " + options + " -Y '" + filter + "' -T fields " + names +
                                    " 2>/dev/null");
        std::vector<std::string> lines;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    // Waits until at least n frames pass the filter.
    bool waitFrames(const std::string& filter, size_t n, int ms = 5000)
    {
        return within(ms, [&] { return fields(filter, "-e frame.number").size() >= n; });
    }

    const std::string file, log;
    bool ready = false;

private:
    shellChild child;
};

} // namespace vq::test
