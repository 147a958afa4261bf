#pragma once
// What the tcp layer's files need of lwIP without pulling lwIP's headers into each of them.
#include <mutex>
#include <string>

struct tcp_pcb;

namespace vq {

class protocol;

// Holds lwIP's core lock for one scope (lwIP's callbacks already hold it; the lock is
// recursive). Before lwIP runs, a process-wide lock of the tcp layers stands in for it.
class lwipCore {
public:
    lwipCore();
    ~lwipCore();
    lwipCore(const lwipCore&) = delete;
    lwipCore& operator=(const lwipCore&) = delete;

private:
    bool core = false;
};

namespace lwipAccess {
// The "Dest_Address" of the ip layer.
std::string destAddress(protocol* ipLayer);
bool isEstablished(const tcp_pcb* pcb);
// ESTABLISHED, or CLOSE_WAIT (the peer closed its side; ours still sends).
bool canSend(const tcp_pcb* pcb);
bool isListening(const tcp_pcb* pcb);
// Created and bound but neither connecting nor listening.
bool isFresh(const tcp_pcb* pcb);
int state(const tcp_pcb* pcb);
} // namespace lwipAccess

} // namespace vq
