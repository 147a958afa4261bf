// The STUN client stack of the older framework: Binding requests over its own UDP socket, the
// wait for their answers, address translation, the classic NAT type test and port prediction.
#include "applayers/STUNStack.h"
#include "core/util/platform.h"
#include "framework/util/addresses.h"
#include "framework/util/textEncodings.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <strings.h>

namespace vq {

const char* stunNatTypeName(int code)
{
    static const char* const names[] = {"Unknown",           "UDP Blocked",   "Symmetric UDP Firewall",
                                        "Open Internet",     "Full Cone",     "Symmetric Nat",
                                        "Port Restricted Nat", "Restricted Nat"};
    return code >= 0 && code < 8 ? names[code] : names[0];
}

STUNStack::STUNStack(const char* name, int localPort, const char* remoteAddress, int remotePort, int debugLevel,
                     int interfaceIndex)
    : TransportStack(name ? name : "", localPort, remoteAddress ? remoteAddress : "", remotePort, debugLevel,
                     interfaceIndex, "")
{
    SetTimerRate(50);
    CreateIceCredentials();
}

STUNStack::~STUNStack()
{
    // The packet thread delivers into the received list: it ends before the list goes.
    StopPacketThread();
    StopTimer();
    std::lock_guard g(receivedLock);
    if (received) {
        BasicObject* o = received->GetFirst();
        while (o) {
            BasicObject* next = o->GetNext();
            delete o;
            o = next;
        }
        received = nullptr;
        handedOut = nullptr;
    }
    OPENSSL_cleanse(icePassword.data(), icePassword.size());
}

void STUNStack::CreateIceCredentials()
{
    // The password keys MESSAGE-INTEGRITY of ICE checks: drawn from getrandom(), not rand().
    iceUfrag.fill(0);
    icePassword.fill(0);
    randomBytes(iceUfrag.data(), iceUfrag.size());
    randomBytes(icePassword.data(), icePassword.size());
}

bool STUNStack::GetIceUfrag(std::string& out)
{
    out = base64Encode(std::span<const uint8_t>(iceUfrag.data(), iceUfrag.size()));
    return true;
}

bool STUNStack::GetIcePassword(std::string& out)
{
    out = base64Encode(std::span<const uint8_t>(icePassword.data(), icePassword.size()));
    return true;
}

std::string STUNStack::GetIntegrityKey() const
{
    std::lock_guard g(keyLock);
    return integrityKey;
}

void STUNStack::SetIntegrityKey(const std::string& key)
{
    std::lock_guard g(keyLock);
    OPENSSL_cleanse(integrityKey.data(), integrityKey.size());
    integrityKey = key.substr(0, integrityKeyMax);
}

TransportData* STUNStack::NewData(const void* data, uint32_t length, BasicObject* list)
{
    return new STUNData(this, data, length, list);
}

void STUNStack::OnReceive()
{
    auto* message = new STUNData(this, GetDataBytes(), GetDataLength(), nullptr);
    message->SetSource(GetLastSourceAddress(), GetLastSourcePort());
    if (!message->IsValid()) {
        delete message;
        return;
    }
    OnStunReceived(message);
    appendReceived(message);
}

void STUNStack::appendReceived(STUNData* message)
{
    {
        std::lock_guard g(receivedLock);
        // A peer spraying answers does not grow the list without bound: the oldest go.
        while (received && received->GetCount() >= maxReceived) {
            BasicObject* oldest = received->GetFirst();
            if (oldest == handedOut) oldest = oldest->GetNext();
            if (!oldest || oldest == received) break;
            delete oldest;
        }
        message->InsertAfter(received);
        received = message;
        ++arrivals;
    }
    receivedSignal.notify_all();
}

void STUNStack::OnStunReceived(STUNData*) { Log(this, "STUN Packet Received"); }

void STUNStack::OnWaitStep(int) {}

int STUNStack::ReceivedCount()
{
    std::lock_guard g(receivedLock);
    return received ? received->GetCount() : 0;
}

bool STUNStack::Answers(const STUNData* response, const STUNData* request)
{
    if (!response || !request || !response->IsSameTransaction(request)) return false;
    bool changeIp = false, changePort = false;
    if (STUNAttrib* change = request->FindAttribute(STUN_ATTR_CHANGE_REQUEST)) {
        changeIp = change->GetChangeIp();
        changePort = change->GetChangePort();
    }
    // A message made here (no source) is matched on its transaction alone; a request sent to a
    // host name is matched on the port (the name was resolved where it was sent).
    if (response->GetSourceAddressText().empty()) return true;
    uint8_t literal[16];
    const std::string& destination = request->GetAddress();
    const bool numeric = inet_pton(AF_INET, destination.c_str(), literal) == 1 ||
                         inet_pton(AF_INET6, destination.c_str(), literal) == 1;
    if (!changeIp && numeric && strcasecmp(response->GetSourceAddressText().c_str(), destination.c_str()) != 0)
        return false;
    if (!changePort && response->GetSourcePortNumber() != request->GetPort()) return false;
    return true;
}

STUNData* STUNStack::SendBindingRequest(STUNAttrib* attribute, const char* address, int port)
{
    auto* request = new STUNData(this);
    request->SetType(STUN_BINDING_REQUEST);
    if (address) request->SetAddress(address);
    if (port) request->SetPort(port);
    if (attribute) request->AddAttribute(attribute->Clone());
    request->Encode();
    STUNData* copy = request->Clone();
    SendData(request, false);
    return copy;
}

STUNData* STUNStack::WaitForResponse(STUNData* request, int timeoutMs)
{
    if (!request) return nullptr;
    const auto stepLength = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs / 100 : 0);
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock hold(receivedLock);
    for (int step = 0; step < 100; ++step) {
        const auto stepEnd = start + stepLength * (step + 1);
        for (;;) {
            STUNData* match = nullptr;
            for (BasicObject* o = received ? received->GetFirst() : nullptr; o; o = o->GetNext()) {
                auto* m = static_cast<STUNData*>(o);
                if (Answers(m, request)) {
                    match = m;
                    break;
                }
            }
            if (match) {
                BasicObject* o = received->GetFirst();
                while (o) {
                    BasicObject* next = o->GetNext();
                    if (o != match) delete o;
                    o = next;
                }
                received = match;
                handedOut = match;
                return match;
            }
            const uint64_t seen = arrivals;
            hold.unlock();
            OnWaitStep(step);
            hold.lock();
            if (arrivals != seen) continue;
            if (!receivedSignal.wait_until(hold, stepEnd, [&] { return arrivals != seen; })) break;
        }
    }
    return nullptr;
}

bool STUNStack::TranslateAddress(std::string& address, int& port, const char* target, int targetPort)
{
    // The response stays in the received list, which the next wait clears: one request at a time.
    std::lock_guard one(requestLock);
    STUNData* request = SendBindingRequest(nullptr, target, targetPort);
    STUNData* response = WaitForResponse(request, 2000);
    delete request;
    if (!response) return false;
    std::lock_guard g(receivedLock);
    STUNAttrib* mapped = response->GetMappedAddress();
    if (!mapped) return false;
    address = mapped->GetAddress();
    port = mapped->GetPort();
    return true;
}

int STUNStack::DetectNatType()
{
    std::lock_guard one(requestLock);
    // One test: the request, its wait and the texts of what came back.
    struct answer {
        bool responded = false;
        bool mapped = false;
        std::string mappedText;
        std::string changedAddress;
        int changedPort = 0;
    };
    auto test = [this](STUNAttrib* attribute, const char* address, int port) {
        answer a;
        STUNData* request = SendBindingRequest(attribute, address, port);
        STUNData* response = WaitForResponse(request, 2000);
        delete request;
        if (!response) return a;
        std::lock_guard g(receivedLock);
        a.responded = true;
        if (STUNAttrib* m = response->GetMappedAddress()) {
            a.mapped = true;
            m->FormatAddress(a.mappedText);
        }
        if (STUNAttrib* c = response->GetChangedAddress()) {
            a.changedAddress = c->GetAddress();
            a.changedPort = c->GetPort();
        }
        return a;
    };

    const answer first = test(nullptr, nullptr, 0);
    if (!first.responded) return STUN_NAT_UDP_BLOCKED;
    std::string local;
    joinHostPort(GetLocalAddress(false).c_str(), GetLocalPort(), local);
    const bool untranslated = first.mapped && strcasecmp(first.mappedText.c_str(), local.c_str()) == 0;

    STUNAttrib change;
    change.SetChangeRequest(true, true);
    const answer second = test(&change, nullptr, 0);
    if (second.responded) return untranslated ? STUN_NAT_OPEN_INTERNET : STUN_NAT_FULL_CONE;
    if (untranslated) return STUN_NAT_SYMMETRIC_FIREWALL;

    const answer again = test(nullptr, first.changedAddress.c_str(), 0);
    if (!again.responded) return STUN_NAT_SYMMETRIC;
    if (!again.mapped) return STUN_NAT_UNKNOWN;
    if (strcasecmp(again.mappedText.c_str(), first.mappedText.c_str()) != 0) return STUN_NAT_SYMMETRIC;

    change.SetChangeRequest(false, true);
    // Test III goes where test I went (see the stun layer's test sequence).
    const answer third = test(&change, nullptr, 0);
    return third.responded ? STUN_NAT_RESTRICTED : STUN_NAT_PORT_RESTRICTED;
}

bool stunPredictPort(std::string& address, int& port, const char* baseName, int localPort, const char* serverAddress1,
                     const char* serverAddress2, int serverPort, int debugLevel, int interfaceIndex)
{
    std::string base = baseName ? baseName : "";
    auto translate = [&](const std::string& name, const char* server, std::string& mappedAddress, int& mappedPort) {
        auto* stack = new STUNStack(name.c_str(), localPort, server, serverPort, debugLevel, interfaceIndex);
        if (!stack->Start()) {
            delete stack;
            return -1;
        }
        const bool ok = stack->TranslateAddress(mappedAddress, mappedPort, nullptr, 0);
        stack->Stop();
        delete stack;
        return ok ? 1 : 0;
    };
    std::string address1, address2;
    int port1 = 0, port2 = 0;
    const int first = translate(base + "1", serverAddress1, address1, port1);
    if (first < 0) return false;
    const int second = translate(base + "2", serverAddress2, address2, port2);
    if (second < 0 || first == 0 || second == 0) return false;
    address = address1;
    port = 2 * port2 - port1;
    return true;
}

} // namespace vq
