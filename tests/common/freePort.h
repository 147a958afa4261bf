#pragma once
// A loopback port whose TCP and UDP ports are both free now, for an agent a test starts. It is
// drawn below the kernel's range of ephemeral ports (32768 and up here), so that the outgoing
// connections of tests running beside this one cannot take it between the draw and the agent's
// bind, as they could take a port the kernel handed out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>

namespace vq::test {

// A free port within [low, high); 0 when none was found in 200 draws.
inline int freeLoopbackPort(int low = 12000, int high = 32000) {
    static std::minstd_rand draw(
        uint32_t(getpid()) * 2654435761u ^
        uint32_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = low + int(draw() % uint32_t(high - low));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bool free = true;
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            const int s = ::socket(AF_INET, type, 0);
            free = free && s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (s >= 0) ::close(s);
        }
        if (free) return port;
    }
    return 0;
}

} // namespace vq::test
