#pragma once
// Runs the outside programs of the launcher: each is an argument vector of its own, found in a
// fixed list of system folders and started without a shell, with its standard output and error
// collected (bounded) and, where asked, ended when it runs past a limit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vq {

struct commandResult {
    bool started = false;    // the program was found and started
    bool timedOut = false;   // it ran past the limit and was ended
    int status = -1;         // its exit status; -1 when it did not exit by itself
    std::string output;      // standard output and standard error, at most OUTPUT_LIMIT bytes
};

class commandRunner {
public:
    using clock = std::chrono::steady_clock;
    // What a command may print before the rest is dropped.
    static constexpr size_t OUTPUT_LIMIT = 64 * 1024;

    // The system folders, searched in this order: /usr/sbin, /usr/bin, /sbin, /bin.
    static std::vector<std::string> systemSearchPath();

    commandRunner() : commandRunner(systemSearchPath()) {}
    explicit commandRunner(std::vector<std::string> searchPath) : searchPath(std::move(searchPath)) {}

    // The program's file in the first folder that holds an executable file of that name; a name
    // holding "/" is taken as it is. Empty when there is none.
    std::string locate(const std::string& name) const;

    // Runs argv (argv[0] located as above, stdin from /dev/null, in a process group of its own)
    // and collects what it writes until it ends. With a limit above zero, a program still running
    // after it is killed with its whole group, and timedOut is set.
    commandResult runAndCapture(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) const;

    // The clock that bounds the waits; tests move it on.
    std::function<clock::time_point()> now = [] { return clock::now(); };

private:
    std::vector<std::string> searchPath;
};

// The words of a command joined by blanks, for the log.
std::string commandText(const std::vector<std::string>& argv);

} // namespace vq
