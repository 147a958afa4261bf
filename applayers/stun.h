#pragma once
// The stun layer: STUN through the layer graph above a udp layer.
//  - As a client it sends Binding requests to a configured server ("Server_L3_Addr",
//    "Server_L4_Addr") and waits for the answer: "translate" (public address), "detect" (the
//    classic NAT type test), the sip layer's public-address lookup and the SIP endpoint's
//    translations through the layer's localSTUNStack.
//  - As a small server it answers every Binding request it receives; with partner stun layers
//    on another address or port ("Diff_L3_STUN", "Diff_L4_STUN", "Diff_L3_L4_STUN") it names a
//    CHANGED-ADDRESS in its answers to change requests. The answer always leaves from this
//    layer's own address and port.
//
// Threads: bindingRequest blocks its caller (the command thread, the SIP threads) for up to 10 s
// on a condition variable; sendUp runs on the thread that delivers packets from below. The
// pending request and the response are guarded by the layer's lock; requests of one layer are
// made one at a time. A response is taken only from the address and port the request went to
// (a change request may be answered from the other address or port it asked for).
#include "applayers/STUNStack.h"
#include "core/protocol.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class stun;

// The stack a stun layer owns: never opens a socket; its address translation is the layer's.
class localSTUNStack : public STUNStack {
public:
    explicit localSTUNStack(stun* layer);
    bool TranslateAddress(std::string& address, int& port, const char* target, int targetPort) override;

private:
    stun* layer;
};

class stun : public protocol {
public:
    // The wait of one Binding request.
    static constexpr int responseWaitMs = 10000;

    stun();
    ~stun() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;

    // One Binding request and its wait; mode 1 asks for change-IP and change-port, mode 2 for
    // change-port. Empty server texts stand for the configured ones. True when a mapped address
    // came back.
    bool bindingRequest(std::string& mappedAddress, std::string& mappedPort, std::string& changedAddress,
                        std::string& changedPort, const std::string& serverAddress, const std::string& serverPort,
                        int mode);
    bool translateAddress(std::string& address, int& port, const char* target, int targetPort);
    int detectNatType();
    static const char* natTypeName(int code) { return stunNatTypeName(code); }

    localSTUNStack* getStack() { return stack.get(); }
    void setServerAddress(const std::string& text);
    void setServerPort(const std::string& text);
    std::string getServerAddress();
    std::string getServerPort();
    void setDiffL3(stun* partner);
    void setDiffL4(stun* partner);
    void setDiffL3L4(stun* partner);
    bool isServer() const { return server.load(); }

    // The wait of bindingRequest (tests shorten it).
    void setResponseWait(int ms) { waitMs.store(ms); }

private:
    enum partnerKind { diffL3, diffL4, diffL3L4 };
    // Makes the request pending and sends it down; false when it could not be sent.
    bool sendBindingRequest(const std::string& address, const std::string& port, STUNAttrib* attribute);
    std::unique_ptr<STUNData> answerBindingRequest(STUNData& request, msg& packet);
    // A Binding Request with attributes below 0x8000 that this layer does not know is answered
    // with error 420 naming them (RFC 5389 7.3.1).
    void refuseUnknownAttributes(STUNData& request, msg& packet, const std::vector<uint16_t>& unknown);
    void setPartner(partnerKind kind, stun* partner);
    stun* getPartner(partnerKind kind);
    // The address of the ip layer below the layer (its instance name) and the port of the udp
    // layer below it (after the first "/" of its instance name); empty when there is none.
    static std::string ipAddressBelow(protocol* layer);
    static std::string udpPortBelow(protocol* layer);

    std::unique_ptr<localSTUNStack> stack;
    // One request at a time.
    std::mutex requestLock;
    // Guards pending, response and the partners.
    std::mutex stateLock;
    std::condition_variable responded;
    std::unique_ptr<STUNData> pending;
    std::unique_ptr<STUNData> response;
    std::string serverAddress;
    std::string serverPort;
    stun* partners[3] = {nullptr, nullptr, nullptr};
    std::atomic<bool> server{false};
    std::atomic<int> waitMs{responseWaitMs};
};

} // namespace vq
