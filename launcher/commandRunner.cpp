#include "launcher/commandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace vq {

std::vector<std::string> commandRunner::systemSearchPath()
{
    return {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
}

namespace {

bool executableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child until the deadline; true with its status when it ended.
bool reap(pid_t pid, int& status, const commandRunner& runner, commandRunner::clock::time_point deadline,
          bool bounded)
{
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, bounded ? WNOHANG : 0);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return true;   // nothing left to wait for
        if (r == 0) {
            if (runner.now() >= deadline) return false;
            ::usleep(20 * 1000);
        }
    }
}

} // namespace

std::string commandRunner::locate(const std::string& name) const
{
    if (name.empty()) return std::string();
    if (name.find('/') != std::string::npos) return executableFile(name) ? name : std::string();
    for (const std::string& folder : searchPath) {
        const std::string path = folder + "/" + name;
        if (executableFile(path)) return path;
    }
    return std::string();
}

commandResult commandRunner::runAndCapture(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds limit) const
{
    commandResult result;
    if (argv.empty()) return result;
    const std::string program = locate(argv[0]);
    if (program.empty()) return result;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;

    const bool bounded = limit > std::chrono::milliseconds::zero();
    const clock::time_point deadline = now() + limit;
    char buffer[4096];
    for (;;) {
        if (bounded && now() >= deadline) {
            result.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, bounded ? 100 : -1);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t room = OUTPUT_LIMIT - result.output.size();
        result.output.append(buffer, std::min(room, size_t(n)));
    }
    ::close(fds[0]);

    int status = 0;
    if (result.timedOut || !reap(pid, status, *this, deadline, bounded)) {
        result.timedOut = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        reap(pid, status, *this, deadline, false);
        return result;
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

std::string commandText(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

} // namespace vq
