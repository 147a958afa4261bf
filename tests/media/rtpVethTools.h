#pragma once
// RTP on the kernel end of the agent's veth pair (tests/agent/httpVethStack.h): a UDP socket on
// a port of the kernel's address, the datagrams that reach it, and datagrams sent from it to the
// agent stack's address.
#include "agent/httpVethStack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace vq::test {

struct received {
    uint8_t pt;
    uint16_t sequence;
    uint32_t timestamp, ssrc;
    std::vector<uint8_t> payload;
};

// The fixed header and payload of a datagram; false for one shorter than the header.
inline bool parseRtp(const uint8_t* buffer, ssize_t n, received& r)
{
    if (n < 12)
        return false;
    r.pt = buffer[1] & 0x7F;
    r.sequence = uint16_t(buffer[2] << 8 | buffer[3]);
    r.timestamp = uint32_t(buffer[4]) << 24 | uint32_t(buffer[5]) << 16 | uint32_t(buffer[6]) << 8 | buffer[7];
    r.ssrc = uint32_t(buffer[8]) << 24 | uint32_t(buffer[9]) << 16 | uint32_t(buffer[10]) << 8 | buffer[11];
    r.payload.assign(buffer + 12, buffer + n);
    return true;
}

// Datagrams on the kernel end's port until count arrived or 5 s passed without one.
inline std::vector<received> receiveRtp(int fd, size_t count)
{
    std::vector<received> out;
    uint8_t buffer[2048];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        received r;
        if (parseRtp(buffer, n, r))
            out.push_back(std::move(r));
    }
    return out;
}

// A UDP socket on the kernel end's port.
inline int kernelSocket(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kernelAddress, &a.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void sendTo(int fd, const std::vector<uint8_t>& bytes, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, stackAddress, &a.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

} // namespace vq::test
