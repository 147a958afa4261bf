#pragma once
// Starts "sh -c <line>" for a test, as a program started from a terminal would run: every signal
// unblocked and at its default action. The test process blocks or ignores some on its threads
// (the agent code it links ignores SIGPIPE, timer threads block SIGALRM), and a spawned child
// inherits both, so a peer program could otherwise neither time out nor be ended by SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace vq::test {

// The child's pid, or -1 when it could not be started.
inline pid_t spawnShell(const std::string& line) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"sh", "-c", line.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "sh", nullptr, &attributes, const_cast<char**>(argv), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Ends a child: SIGTERM, and SIGKILL when it has not ended within graceMs. Its exit status, as
// waitpid gives it.
inline int endChild(pid_t pid, int graceMs = 10000) {
    int status = 0;
    if (pid <= 0) return status;
    kill(pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

} // namespace vq::test
