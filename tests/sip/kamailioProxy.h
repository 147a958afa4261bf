#pragma once
// kamailio as a proxy and registrar for the call tests (tests/sip/data/kamailio.cfg): one
// subscriber row per user, usrloc in memory. Needs only the C library, so both the loopback
// and the namespace tests can include it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vq::kamailiotest {

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Stopped with its workers (its process group) when the object goes.
class kamailioProxy {
public:
    // On the given address and port (a free loopback port when 0); false when it did not stay up.
    // With checkCalls it also asks for the credentials of every INVITE and of the requests inside
    // a dialog (ACK aside).
    bool start(const std::string& dir, const std::string& address = "127.0.0.1", int listenPort = 0,
               bool checkCalls = false)
    {
        port = listenPort ? listenPort : freePort();
        const std::string db = dir + "/db";
        ::mkdir(db.c_str(), 0700);
        std::ofstream(db + "/version") << "id(int,auto) table_name(string) table_version(int) \n0:subscriber:7\n";
        std::ofstream(db + "/subscriber")
            << "id(int,auto) username(string) domain(string) password(string) ha1(string) ha1b(string) \n"
               "1:alice:" + address + ":s3cret:-:-\n2:service:" + address + ":pw5:-:-\n";
        std::string config = fileText(std::string(VQ_SOURCE_DIR) + "/tests/sip/data/kamailio.cfg");
        replaceAll(config, "LISTEN_ADDRESS", address);
        replaceAll(config, "LISTEN_PORT", std::to_string(port));
        replaceAll(config, "DB_FOLDER", db);
        std::ofstream(dir + "/kamailio.cfg") << config;
        log = dir + "/kamailio.out";

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string cfg = dir + "/kamailio.cfg";
        const char* argv[] = {"kamailio", "-f", cfg.c_str(), "-DD", "-E", "-Y", dir.c_str(), "-w", dir.c_str(),
                              checkCalls ? "-A" : nullptr, "WITH_CALL_AUTH", nullptr};
        // A process group of its own, so that its workers go with it whatever becomes of the main process.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&pid, "kamailio", &actions, &attributes, const_cast<char**>(argv), environ) != 0)
            pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0)
            startGuard();
        // Its workers have started (or it has given up) within a second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
    }
    ~kamailioProxy()
    {
        if (pid <= 0)
            return;
        // The guard leaves without a word of its own; then the group is stopped as usual.
        if (guardEnd >= 0) {
            const char done = 1;
            [[maybe_unused]] const ssize_t n = ::write(guardEnd, &done, 1);
            ::close(guardEnd);
            waitpid(guard, nullptr, 0);
        }
        kill(-pid, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 250 && !ended; ++i) {
            ended = waitpid(pid, nullptr, WNOHANG) == pid;
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Whatever is left of the group (workers that outlived the main process) goes now.
        kill(-pid, SIGKILL);
        if (!ended)
            waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int port = 0;
    std::string log;

private:
    // A process in the proxy's group that ends the group when this process ends, however it
    // ends (a killed test runs no destructor): it waits on a pipe whose writing end only this
    // process holds, and the end of the pipe is the end of this process.
    void startGuard()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        const pid_t group = pid;
        guard = ::fork();
        if (guard == 0) {
            // Calls safe after fork in a process with threads only.
            ::setpgid(0, group);
            ::dup2(ends[0], 3);
            ::close_range(0, 2, 0);
            ::close_range(4, ~0U, 0);
            char word;
            ssize_t n;
            do
                n = ::read(3, &word, 1);
            while (n < 0 && errno == EINTR);
            if (n == 0)
                ::kill(-group, SIGKILL);
            ::_exit(0);
        }
        ::close(ends[0]);
        if (guard < 0) {
            ::close(ends[1]);
            return;
        }
        guardEnd = ends[1];
    }
    static void replaceAll(std::string& text, const std::string& mark, const std::string& value)
    {
        for (size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    }
    pid_t guard = -1;
    int guardEnd = -1;
    static int freePort()
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        ::close(fd);
        return ntohs(a.sin_port);
    }
};

} // namespace vq::kamailiotest
