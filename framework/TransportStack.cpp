// TransportStack: construction, sockets, the local address, the packet thread with its receive
// path, connections and OnSendRaw. The output buffer, statistics and records are in
// TransportStackOutput.cpp.
#include "framework/TransportStack.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "framework/PacketLossEngine.h"
#include "framework/TCPEndPoint.h"
#include "framework/UDPCollector.h"
#include "framework/UniThread.h"
#include "framework/util/addresses.h"
#include "framework/util/network.h"
#include "framework/util/processSettings.h"
#include "framework/util/urlText.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vq {

namespace {

int64_t nowMs()
{
    return static_cast<int64_t>(tickCount64());
}

std::string cutAtScope(const std::string& address)
{
    const size_t percent = address.find('%');
    return percent == std::string::npos ? address : address.substr(0, percent);
}

bool isWildcard(const std::string& address)
{
    return address == "0.0.0.0" || address == "::";
}

// Reads every report of the socket's error queue; the first reported error number, or 0.
int drainErrorQueue(int fd)
{
    int found = 0;
    for (int i = 0; i < 64; ++i) {
        char data[64];
        char control[512];
        iovec part{data, sizeof data};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR)) {
                sock_extended_err report;
                std::memcpy(&report, CMSG_DATA(c), sizeof report);
                if (!found)
                    found = static_cast<int>(report.ee_errno);
            }
        }
    }
    return found;
}

// An ICMP report a previous datagram left on the socket: the send that meets it did not go out.
bool isReportedIcmpError(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
           error == EPROTO;
}

std::atomic<uint32_t (*)()> tickSource{nullptr};

} // namespace

uint32_t TransportStackPacketThread(void* parameter)
{
    static_cast<TransportStack*>(parameter)->RunPacketThread();
    return 10;
}

// ---- construction -----------------------------------------------------------------------

TransportStack::TransportStack(const char* stackName, int localPort, const char* remote, int remotePortValue,
                               int level, int index, const char* localAddress)
    : BasicObject(nullptr, 0, nullptr, level, stackName, true), udpPort(localPort), tcpPort(localPort),
      tlsPort(localPort ? localPort + 1 : 0), interfaceIndex(index)
{
    kind = 't';
    SetTimerRate(10);
    std::string text = remote ? remote : "";
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.find('[') != std::string::npos || text.find('.') != std::string::npos ||
        text.find(':') == std::string::npos) {
        std::string host;
        int port = 0;
        uriGetHostPort(text.c_str(), host, &port);
        if (port) {
            text = host;
            remotePortValue = port;
        }
    }
    remoteAddress = text.substr(0, 1023);
    remotePort.store(remotePortValue);
    configuredLocalAddress = std::string(localAddress ? localAddress : "").substr(0, 1023);
    txLoss = std::make_unique<PacketLossEngine>();
    rxLoss = std::make_unique<PacketLossEngine>();
    packetThread = std::make_unique<UniThread>();
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const uint32_t ticks = Ticks();
    txWindowStart = ticks;
    rxWindowStart = ticks;
    const int64_t now = nowMs();
    lastOutputTime.store(now);
    lastReceiveTime.store(now);
    firstPacketTime.store(now);
}

TransportStack::~TransportStack()
{
    StopPacketThread();
    // The timer thread calls this stack's OnTimer: it ends before the stack's parts go.
    StopTimer();
    if (chained) {
        chained->Deactivate();
        delete chained;
        chained = nullptr;
    }
    TransportStack::CloseSockets();
    {
        LockHold hold(connectionLock);
        while (connections)
            RemoveConnection(connections);
    }
    DropQueues();
    {
        std::lock_guard<std::mutex> g(forwardMutex);
        if (forwardList) {
            forwardList->DeleteList();
            delete forwardList;
            forwardList = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> g(recordMutex);
        for (FILE** file : {&sendRecord, &receiveRecord, &replayFile})
            if (*file) {
                std::fclose(*file);
                *file = nullptr;
            }
    }
    if (sslContext)
        SSL_CTX_free(sslContext);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

// ---- virtual hooks ------------------------------------------------------------------------

void TransportStack::BeforeOnReceive() {}
void TransportStack::AfterOnReceive() {}
void TransportStack::UpdateQueueStats() {}
void TransportStack::OnLocalAddress(const char*) {}
void TransportStack::OnHold() {}
void TransportStack::BeforeReceive() {}
void TransportStack::OnOutputDone() {}
void TransportStack::AfterReceive() {}
void TransportStack::OnResume() {}
void TransportStack::OnFirstPacket() {}
void TransportStack::OnCertificate(const char*, const char*) {}

void TransportStack::OnResolveFailed(const char* name)
{
    Log(this, "Cannot resolve %s", name ? name : "");
}

void TransportStack::OnPacketSent(TransportData* packet, bool)
{
    Log(this, "PacketThread sent [%X] [%d]", packet ? packet->GetId() : 0u, packet ? int(packet->GetDataLength()) : 0);
}

TransportData* TransportStack::NewData(const void* data, uint32_t length, BasicObject* list)
{
    return new TransportData(this, data, length, list);
}

bool TransportStack::IsSameAs(TransportStack* other)
{
    if (!other)
        return false;
    return equalsNoCase(GetName(), other->GetName()) && GetLocalPort() == other->GetLocalPort() &&
           GetRemotePort() == other->GetRemotePort() &&
           equalsNoCase(GetRemoteAddress(), other->GetRemoteAddress());
}

bool TransportStack::IsSameListAs(TransportStack* other)
{
    if (!other || GetCount() != other->GetCount())
        return false;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* mine = static_cast<TransportStack*>(o);
        bool partner = false;
        for (BasicObject* p = other->GetFirst(); p && !partner; p = p->GetNext())
            partner = mine->IsSameAs(static_cast<TransportStack*>(p));
        if (!partner)
            return false;
    }
    return true;
}

// ---- accessors ----------------------------------------------------------------------------

int TransportStack::GetActivePort() const
{
    const int mask = transports.load();
    if (mask == TRANSPORT_TCP)
        return tcpPort.load();
    if (mask == TRANSPORT_TLS)
        return tlsPort.load();
    return udpPort.load();
}

std::string TransportStack::GetRemoteAddress() const
{
    std::lock_guard<std::mutex> g(addressMutex);
    return remoteAddress;
}

void TransportStack::SetRemoteAddress(const std::string& address)
{
    std::lock_guard<std::mutex> g(addressMutex);
    remoteAddress = address.substr(0, 1023);
}

void TransportStack::SetLastSource(const std::string& address, int port)
{
    {
        std::lock_guard<std::mutex> g(addressMutex);
        lastSourceAddress = address.substr(0, 1023);
    }
    lastSourcePort.store(port);
}

std::string TransportStack::GetLastSourceAddress() const
{
    std::lock_guard<std::mutex> g(addressMutex);
    return lastSourceAddress;
}

std::string TransportStack::GetConfiguredLocalAddress() const
{
    std::lock_guard<std::mutex> g(addressMutex);
    return configuredLocalAddress;
}

void TransportStack::SetLocalInterface(const std::string& address)
{
    std::lock_guard<std::mutex> g(addressMutex);
    configuredLocalAddress = address.substr(0, 1023);
}

std::string TransportStack::GetEffectiveLocalAddress() const
{
    std::lock_guard<std::mutex> g(addressMutex);
    return effectiveLocalAddress;
}

void TransportStack::SetIPv6All(bool on)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        static_cast<TransportStack*>(o)->SetIPv6(on);
}

void TransportStack::SetBindAny(bool on)
{
    bindAnyUdp.store(on);
    bindAnyTcp.store(on);
    bindAnyTls.store(on);
}

void TransportStack::SetLoopbackMode(bool on)
{
    loopbackAddressMode.store(on);
    if (on)
        SetBindAny(true);
}

void TransportStack::MarkFirstPacket()
{
    receivedFirst.store(true);
    firstPacketTime.store(nowMs() - firstPacketTime.load());
}

uint32_t TransportStack::Ticks()
{
    auto source = tickSource.load();
    return source ? source() : tickCount();
}

void TransportStack::SetTickSource(uint32_t (*source)())
{
    tickSource.store(source);
}

// ---- hold ---------------------------------------------------------------------------------

void TransportStack::SetHold(bool value, bool notify)
{
    holdTx.store(value);
    holdRx.store(value);
    if (notify)
        OnHold();
    if (!value)
        OnResume();
}

void TransportStack::SetHoldTx(bool value, bool notify)
{
    holdTx.store(value);
    if (notify)
        OnHold();
    if (!value)
        OnResume();
}

void TransportStack::SetHoldRx(bool value, bool notify)
{
    holdRx.store(value);
    if (notify)
        OnHold();
    if (!value)
        OnResume();
}

void TransportStack::SetHoldAll(bool value, bool tx, bool rx, bool notify)
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext()) {
        auto* stack = static_cast<TransportStack*>(o);
        if (tx && rx)
            stack->SetHold(value, notify);
        else if (tx)
            stack->SetHoldTx(value, notify);
        else if (rx)
            stack->SetHoldRx(value, notify);
    }
}

// ---- local address ------------------------------------------------------------------------

std::string TransportStack::GetLocalAddress(bool withScope)
{
    const bool v6 = ipv6.load();
    std::string result;
    if (loopbackAddressMode.load()) {
        result = v6 ? "::1" : "127.0.0.1";
    } else {
        for (;;) {
            if (interfaceIndex.load() == -1) {
                result = GetConfiguredLocalAddress();
                if (!withScope)
                    result = cutAtScope(result);
                if (result.empty()) {
                    interfaceIndex.store(0);
                    continue;
                }
                break;
            }
            const int wanted = interfaceIndex.load();
            std::string remembered;
            bool found = false;
            for (int position = 0; position < 10 && !found; ++position) {
                std::string address;
                int inOut = -1;
                getAdapterAddress(v6, &address, position, inOut, withScope, nullptr, true, nullptr);
                Log(this, "Found address %s %d:%d:%d", address.c_str(), position, wanted, int(bindAnyUdp.load()));
                if (address.empty() || isWildcard(address))
                    continue;
                if (position == wanted && !bindAnyUdp.load()) {
                    result = address;
                    found = true;
                } else {
                    remembered = address;
                }
            }
            if (!found)
                result = remembered.empty() ? (v6 ? "::" : "0.0.0.0") : remembered;
            break;
        }
    }
    std::lock_guard<std::mutex> g(addressMutex);
    effectiveLocalAddress = result;
    return result;
}

bool TransportStack::IsLocalAddress(const std::string& text, bool v6)
{
    std::string address = text;
    address.erase(std::remove(address.begin(), address.end(), '['), address.end());
    address.erase(std::remove(address.begin(), address.end(), ']'), address.end());
    if (address == "127.0.0.1" || address == "::1" || equalsNoCase(address, "localhost"))
        return true;
    address = cutAtScope(address);
    const int count = getAdapterCount(v6);
    for (int position = 0; position < count; ++position) {
        std::string listed;
        int inOut = -1;
        if (getAdapterAddress(v6, &listed, position, inOut, false, nullptr, false, nullptr) &&
            equalsNoCase(listed, address))
            return true;
    }
    return false;
}

bool TransportStack::GetLocalAddressFor(const std::string& host, std::string& address)
{
    address.clear();
    const bool v6 = ipv6.load();
    std::string target;
    resolveHostName(host.c_str(), target, v6);
    if (target.empty())
        target = host;
    sockaddr_storage destination{};
    if (!buildSockaddr(9, target.c_str(), destination, 0))
        return false;
    unsigned long index = 0;
    if (iphlpGetBestInterfaceEx(reinterpret_cast<sockaddr*>(&destination), &index) != 0)
        return false;
    if (!v6)
        return getAdapterInfoV4(address, -1, nullptr, nullptr, static_cast<int>(index), false, nullptr);
    std::vector<SystemAdapter> adapters;
    if (iphlpGetAdaptersAddresses(AF_INET6, adapters) != 0)
        return false;
    for (const SystemAdapter& adapter : adapters) {
        if (adapter.index != index)
            continue;
        for (const in6_addr& item : adapter.ipv6) {
            uint16_t groups[8];
            for (int i = 0; i < 8; ++i)
                groups[i] = static_cast<uint16_t>((item.s6_addr[2 * i] << 8) | item.s6_addr[2 * i + 1]);
            std::string text;
            ipv6GroupsToText(groups, text);
            const bool linkLocal = item.s6_addr[0] == 0xfe && (item.s6_addr[1] & 0xc0) == 0x80;
            if (address.empty() || !linkLocal)
                address = linkLocal ? text + "%" + std::to_string(adapter.index) : text;
            if (!linkLocal)
                break;
        }
    }
    return !address.empty();
}

// ---- activation ---------------------------------------------------------------------------

bool TransportStack::Activate()
{
    // A running stack keeps its lock, sockets and packet thread: Deactivate comes first.
    if (activated.load()) {
        Log(this, "TransportStack is active already");
        return false;
    }
    {
        std::lock_guard<std::mutex> g(addressMutex);
        effectiveLocalAddress = ipv6.load() ? "::" : "0.0.0.0";
    }
    if (!(transports.load() & TRANSPORT_TCP))
        tlsPort.store(tcpPort.load());
    // Port 0 lets the system choose: two such listeners do not collide.
    if (tlsPort.load() == tcpPort.load() && tcpPort.load() != 0)
        tlsPort.store(tcpPort.load() + 1);
    if (!OpenSockets()) {
        Log(this, "Failed to start communications.");
        return false;
    }
    if (!BasicObject::Activate())
        return false;
    stackClock.store(0);
    stopping.store(false);
    if (IsPacketThreadEnabled() && !noPacketThread.load() && !chainMember) {
        if (pollFromTimer.load()) {
            Log(this, "PacketThread is attached to timer");
        } else if (!packetThread->Start(TransportStackPacketThread, this)) {
            Log(this, "Failed to start TransportStack thread");
            return false;
        }
    }
    activated.store(true);
    Log(this, "TransportStack activated");
    return true;
}

void TransportStack::StopPacketThread()
{
    stopping.store(true);
    if (Lock* lock = GetLock())
        lock->SetFlag(1);
    WakePacketThread();
    if (packetThread)
        packetThread->Join();
}

void TransportStack::Deactivate()
{
    BasicObject::Deactivate();
    StopPacketThread();
    DropQueues();
    CloseSockets();
    activated.store(false);
    if (chained) {
        chained->Deactivate();
        delete chained;
        chained = nullptr;
    }
    Log(this, "TransportStack deactivated [%d Active Objects, %u Bytes sent (%u bps), %u Bytes received (%u bps)]",
        GetDataCount(), GetBytesSent(), GetTxBitrate(), GetBytesReceived(), GetRxBitrate());
}

// ---- sockets ------------------------------------------------------------------------------

bool TransportStack::OpenSockets()
{
    if (noPacketThread.load() && !chainMember)
        return true;
    const bool v6 = ipv6.load();
    if (GetDebugLevel() == 2) {
        Log(this, "Interfaces [%d]:", interfaceIndex.load());
        const int floor = getAdapterOctetFloor();
        const int count = getAdapterCount(v6);
        for (int position = 0; position < count; ++position) {
            std::string address;
            int inOut = -1;
            getAdapterAddress(v6, &address, position, inOut, true, nullptr, false, nullptr);
            if (floor != 0) {
                std::string floored;
                int flooredInOut = -1;
                getAdapterAddress(v6, &floored, position, flooredInOut, true, nullptr, true, nullptr);
                if (floored != address)
                    address += " [f]";
            }
            Log(this, "Reg %d: %s", position, address.c_str());
        }
    }

    const std::string local = GetLocalAddress(true);
    if (isWildcard(local) && !bindAnyUdp.load())
        return false;
    OnLocalAddress(local.c_str());
    if (noCommunications.load())
        return true;

    // The chain is made once per activation: the packet thread may be using it while a running
    // stack reopens its own sockets.
    if (multiHome.load() && !chainMember && !chained) {
        TransportStack* last = this;
        const int count = getAdapterCount(v6);
        for (int position = 0; position < count; ++position) {
            std::string address;
            int inOut = -1;
            if (!getAdapterAddress(v6, &address, position, inOut, true, nullptr, true, nullptr) ||
                address.empty() || isWildcard(address) || equalsNoCase(address, local))
                continue;
            auto* stack = new TransportStack(GetName().c_str(), GetLocalPort(), GetRemoteAddress().c_str(),
                                             GetRemotePort(), GetDebugLevel(), position,
                                             GetConfiguredLocalAddress().c_str());
            stack->chainMember = true;
            stack->SetIPv6(v6);
            stack->SetTos(GetTos());
            stack->SetLogFile(GetLogFile());
            if (!stack->Activate()) {
                delete stack;
                continue;
            }
            last->chained = stack;
            last = stack;
        }
    }

    const int mask = transports.load();
    const int family = v6 ? AF_INET6 : AF_INET;
    if (mask & TRANSPORT_UDP) {
        const int port = GetLocalPort();
        int fd = -1;
        if (collector) {
            fd = collector->GetSocket(port);
            if (fd < 0)
                Log(this, "Collector socket not found for %d", port);
            else
                collector->ReleaseSocket(port);
        } else {
            Log(this, "Collector not found");
        }
        if (fd < 0) {
            fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                Log(this, "Cannot start UDP socket: socket()");
                return false;
            }
            Log(this, "Attempting to bind UDP [%d] [%s]:%d", interfaceIndex.load(), local.c_str(), port);
            sockaddr_storage address{};
            const bool any = bindAnyUdp.load();
            const int size = buildSockaddr(port, any ? (v6 ? "::" : nullptr) : local.c_str(), address, 0);
            if (!size || ::bind(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(size)) != 0) {
                Log(this, "Cannot start UDP socket: %d=bind()", errno);
                ::close(fd);
                return false;
            }
        }
        const int bufferSize = 102400;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize) != 0) {
            Log(this, "Cannot set RCV buffer size");
            ::close(fd);
            return false;
        }
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize) != 0) {
            Log(this, "Cannot set SND buffer size");
            ::close(fd);
            return false;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (!v6) {
            const int tos = GetTos();
            if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
                Log(this, "Cannot set DiffServ value");
                ::close(fd);
                return false;
            }
        }
        // ICMP errors of unconnected datagram sockets are reported only with these.
        const int on = 1;
        if (v6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
        else
            setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        sockaddr_storage bound{};
        socklen_t boundLength = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
            Log(this, "UDP Cannot call getsockname");
            ::close(fd);
            return false;
        }
        std::string text;
        int boundPort = 0;
        sockaddrToText(reinterpret_cast<sockaddr*>(&bound), text, &boundPort);
        if (port == 0)
            udpPort.store(boundPort);
        Log(this, "UDP Socket initialized ([%s]:%d)", text.c_str(), boundPort);
        udpSocket.store(fd);
    }
    if ((mask & TRANSPORT_TCP) && !OpenListener(TRANSPORT_TCP))
        return false;
    if ((mask & TRANSPORT_TLS) && !OpenListener(TRANSPORT_TLS))
        return false;
    // A running packet thread waits on the new sockets from now on.
    WakePacketThread();
    return true;
}

bool TransportStack::OpenListener(int which)
{
    const bool tlsListener = which == TRANSPORT_TLS;
    const char* kindText = tlsListener ? "TLS" : "TCP";
    const bool v6 = ipv6.load();
    const int port = tlsListener ? GetTlsPort() : GetTcpPort();
    const std::string local = GetEffectiveLocalAddress();
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        Log(this, "Cannot start %s socket: socket()", kindText);
        return false;
    }
    Log(this, "Attempting to bind %s [%s]:%d", kindText, local.c_str(), port);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    const bool any = tlsListener ? bindAnyTls.load() : bindAnyTcp.load();
    const int size = buildSockaddr(port, any ? (v6 ? "::" : nullptr) : local.c_str(), address, 0);
    if (!size || ::bind(fd, reinterpret_cast<sockaddr*>(&address), socklen_t(size)) != 0) {
        Log(this, "Cannot start %s socket: %d=bind()", kindText, errno);
        ::close(fd);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        Log(this, "%s Cannot call getsockname", kindText);
        ::close(fd);
        return false;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
        Log(this, "Cannot start %s socket: listen()", kindText);
        ::close(fd);
        return false;
    }
    std::string text;
    int boundPort = 0;
    sockaddrToText(reinterpret_cast<sockaddr*>(&bound), text, &boundPort);
    if (port == 0)
        (tlsListener ? tlsPort : tcpPort).store(boundPort);
    Log(this, "%s Socket initialized ([%s]:%d)", kindText, text.c_str(), boundPort);
    (tlsListener ? tlsSocket : tcpSocket).store(fd);
    return true;
}

void TransportStack::CloseSockets()
{
    if (noCommunications.load())
        return;
    // Every open socket is closed once, also when its transport was switched off meanwhile.
    const int tcp = tcpSocket.exchange(-1);
    if (tcp >= 0) {
        ::close(tcp);
        Log(this, "TCP Socket terminated");
    }
    const int tls = tlsSocket.exchange(-1);
    if (tls >= 0) {
        ::close(tls);
        Log(this, "TLS Socket terminated");
    }
    const int udp = udpSocket.exchange(-1);
    if (udp >= 0) {
        ::close(udp);
        Log(this, "UDP Socket terminated");
    }
    WakePacketThread();
}

bool TransportStack::ReopenUdp(int port)
{
    CloseSockets();
    udpPort.store(port);
    Log(this, "Reopening at UDP port %d", port);
    return OpenSockets();
}

bool TransportStack::ReopenTcp(int port)
{
    CloseSockets();
    tcpPort.store(port);
    Log(this, "Reopening at TCP port %d", port);
    return OpenSockets();
}

bool TransportStack::ReopenTls(int port)
{
    CloseSockets();
    tlsPort.store(port);
    Log(this, "Reopening at TLS port %d", port);
    return OpenSockets();
}

bool TransportStack::ReopenDestination(const std::string& address, int port)
{
    CloseSockets();
    remotePort.store(port);
    SetRemoteAddress(address);
    Log(this, "Reopening at dest [%s]:%d", address.c_str(), port);
    return OpenSockets();
}

bool TransportStack::OpenSocketsAll()
{
    bool ok = true;
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        if (!static_cast<TransportStack*>(o)->OpenSockets())
            ok = false;
    return ok;
}

void TransportStack::CloseSocketsAll()
{
    for (BasicObject* o = GetFirst(); o; o = o->GetNext())
        static_cast<TransportStack*>(o)->CloseSockets();
}

// ---- packet thread ------------------------------------------------------------------------

void TransportStack::WakePacketThread()
{
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(wakeFd, &one, sizeof one);
    }
}

void TransportStack::RunPacketThread()
{
    Log(this, "TransportStack packet thread started: local:%s/%d remote:%s/%d", GetEffectiveLocalAddress().c_str(),
        GetLocalPort(), GetRemoteAddress().c_str(), GetRemotePort());
    Lock* lock = GetLock();
    auto stopped = [&] { return stopping.load() || (lock && lock->GetFlag(0) != 0); };
    while (!stopped()) {
        ProcessPacket();
        if (stopped())
            break;
        WaitForActivity();
    }
    Log(this, "TransportStack packet thread terminated");
}

void TransportStack::ProcessPacket()
{
    try {
        AcceptConnections();
        InsertOutgoing();
        BeforeReceive();
        PacketThread();
        AfterReceive();
    } catch (...) {
        Log(this, "processpacket crash detected");
    }
}

void TransportStack::WaitForActivity()
{
    // Announce the wait before looking at the output buffer, so that a packet queued meanwhile
    // either is seen here or wakes the poll.
    threadWaiting.store(true);
    int timeout = OutputDueInMs();
    const int64_t sanityLeft = lastReceiveTime.load() + 5001 - nowMs();
    const int sanity = int(std::clamp<int64_t>(sanityLeft, 0, 5001));
    timeout = timeout < 0 ? sanity : std::min(timeout, sanity);

    std::vector<pollfd> fds;
    fds.reserve(8);
    fds.push_back({wakeFd, POLLIN, 0});
    const int ownUdp = udpSocket.load();
    if (!noCommunications.load()) {
        for (TransportStack* s = this; s; s = s->chained) {
            if (s->udpSocket.load() >= 0)
                fds.push_back({s->udpSocket.load(), POLLIN, 0});
            if (s->tcpSocket.load() >= 0)
                fds.push_back({s->tcpSocket.load(), POLLIN, 0});
            if (s->tlsSocket.load() >= 0)
                fds.push_back({s->tlsSocket.load(), POLLIN, 0});
        }
        LockHold hold(connectionLock);
        for (BasicObject* o = connections ? connections.load()->GetFirst() : nullptr; o; o = o->GetNext()) {
            auto* c = static_cast<TCPEndPoint*>(o);
            if (c->GetSocket() < 0 || c->IsClosed()) {
                if (c->IsClosed())
                    timeout = 0;  // its close is reported in the next pass
                continue;
            }
            if (c->IsHandshaking()) {
                timeout = std::min(timeout, c->HandshakeLeftMs());
                fds.push_back({c->GetSocket(), c->HandshakeEvents(), 0});
                continue;
            }
            if (c->HasBufferedInput())
                timeout = 0;
            short events = POLLIN | POLLRDHUP;
            if (c->WantsWrite())
                events |= POLLOUT;
            fds.push_back({c->GetSocket(), events, 0});
        }
    }
    poll(fds.data(), fds.size(), timeout);
    threadWaiting.store(false);
    udpReadyHint = fds.size() > 1 && fds[1].fd == ownUdp && (fds[1].revents & (POLLIN | POLLERR));
    if (fds[0].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] ssize_t got = ::read(wakeFd, &count, sizeof count);
    }
    // Output that waited for room goes out as the sockets take it.
    bool writable = false;
    for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLOUT)
            writable = true;
    if (writable) {
        LockHold hold(connectionLock);
        for (BasicObject* o = connections ? connections.load()->GetFirst() : nullptr; o; o = o->GetNext()) {
            auto* c = static_cast<TCPEndPoint*>(o);
            if (c->WantsWrite())
                c->FlushOutput();
        }
    }
}

void TransportStack::PacketThread()
{
    for (int receives = 0; receives < 8; ++receives) {
        const int ready = WaitForData();
        if (ready == 0) {
            const int64_t now = nowMs();
            if (now - lastReceiveTime.load() > 5000) {
                Log(this, "Sanity check: Nothing received");
                lastReceiveTime.store(now);
            }
            return;
        }
        lastReceiveTime.store(nowMs());
        std::string source;
        int sourcePort = 0;
        std::lock_guard<std::recursive_mutex> delivery(deliveryMutex);
        const int n = ReceiveRaw(source, sourcePort, ready);
        if (n > 0) {
            SetLastSource(source, sourcePort);
            SetDataLength(uint32_t(n));
            if (isGlobalMirrorEnabled())
                OnSendRaw(GetData(), n, getGlobalMirrorAddress(), sourcePort, TRANSPORT_UDP, &flushFlag);
            Log(this, "PacketThread: (%d) Listening [%u / %u Bytes] (%s/%d)", ready, unsigned(n), GetBytesReceived(),
                source.c_str(), sourcePort);
            if (learnRemote.load() && learnPending.load()) {
                SetRemoteAddress(source);
                SetRemotePort(sourcePort);
                learnPending.store(false);
            }
            bool accepted = acceptAnySource.load();
            if (!accepted && equalsNoCase(source, GetRemoteAddress()))
                accepted = sourcePort == GetRemotePort() || acceptAnyPort.load();
            if (!accepted) {
                Log(this, "Packet has been filtered out");
            } else if (loopback.load()) {
                Log(this, "Ignoring packet!!!");
            } else if (rxLoss->ShouldDrop()) {
                Log(this, "RX LossEngine: Packet dropped");
            } else {
                if (!receivedFirst.load()) {
                    MarkFirstPacket();
                    OnFirstPacket();
                }
                BeforeOnReceive();
                OnReceive();
                AfterOnReceive();
            }
        } else if (n == -1) {
            if (lastSocketError == ECONNREFUSED)
                Log(this, "PacketThread: icmp port unreachable");
            else
                Log(this, "PacketThread: recvfrom failed [%d]", lastSocketError);
        }
    }
}

int TransportStack::WaitForData()
{
    readyFromChain = false;
    if (noCommunications.load())
        return 0;
    if (chained && chained->WaitForData()) {
        readyFromChain = true;
        readyTransport.store(TRANSPORT_UDP);
        return TRANSPORT_UDP;
    }
    const int mask = transports.load();
    const int udp = udpSocket.load();
    if ((mask & TRANSPORT_UDP) && udp >= 0) {
        bool ready;
        if (packetThread->IsCurrentThread()) {
            ready = udpReadyHint;
        } else {
            pollfd p{udp, POLLIN, 0};
            ready = poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR));
        }
        if (ready) {
            readyTransport.store(TRANSPORT_UDP);
            return TRANSPORT_UDP;
        }
    }
    if ((mask & (TRANSPORT_TCP | TRANSPORT_TLS)) && connections) {
        LockHold hold(connectionLock);
        for (BasicObject* o = connections ? connections.load()->GetFirst() : nullptr; o; o = o->GetNext()) {
            auto* c = static_cast<TCPEndPoint*>(o);
            if (c->IsHandshaking()) {
                pollfd p{c->GetSocket(), c->HandshakeEvents(), 0};
                if (c->HandshakeLeftMs() > 0 && poll(&p, 1, 0) <= 0)
                    continue;
                readyTransport.store(TRANSPORT_TLS);
                return TRANSPORT_TLS;
            }
            if (c->IsClosed() || c->Readable()) {
                const int kind = c->IsTls() ? TRANSPORT_TLS : TRANSPORT_TCP;
                readyTransport.store(kind);
                return kind;
            }
        }
    }
    return 0;
}

int TransportStack::ReceiveRaw(std::string& address, int& port, int transport)
{
    if (noCommunications.load())
        return 0;
    if (chained && readyFromChain) {
        readyFromChain = false;
        const int n = chained->ReceiveRaw(address, port, transport);
        if (n > 0) {
            // The chunk is in the chained stack's block: this stack delivers it.
            SetData(chained->GetDataBytes(), uint32_t(n));
        } else if (n < 0) {
            lastSocketError = chained->lastSocketError;
        }
        return n;
    }
    const int mask = transports.load();
    if (transport == TRANSPORT_UDP && (mask & TRANSPORT_UDP)) {
        const int fd = udpSocket.load();
        if (fd < 0)
            return 0;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, GetData(), TRANSPORT_RECEIVE_BLOCK, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            int error = errno;
            const int reported = drainErrorQueue(fd);
            if (error == EAGAIN || error == EWOULDBLOCK) {
                udpReadyHint = false;
                if (!reported)
                    return 0;
                error = reported;
            }
            lastSocketError = error;
            return -1;
        }
        if (n == 0)
            return 0;
        sendTransport.store(TRANSPORT_UDP);
        CountReceived(uint32_t(n));
        if (fromLength != lastFromLength || std::memcmp(&from, &lastFrom, fromLength) != 0) {
            sockaddrToText(reinterpret_cast<sockaddr*>(&from), lastFromText, &lastFromPort);
            std::memcpy(&lastFrom, &from, fromLength);
            lastFromLength = fromLength;
        }
        address = lastFromText;
        port = lastFromPort;
        return int(n);
    }
    if ((transport == TRANSPORT_TCP || transport == TRANSPORT_TLS) && (mask & (TRANSPORT_TCP | TRANSPORT_TLS))) {
        LockHold hold(connectionLock);
        BasicObject* o = connections ? connections.load()->GetFirst() : nullptr;
        while (o) {
            auto* c = static_cast<TCPEndPoint*>(o);
            o = o->GetNext();
            if (c->IsHandshaking()) {
                const int step = c->ContinueAccept();
                if (step < 0)
                    RemoveConnection(c);
                else if (step > 0)
                    AnnounceTls(c);
                continue;
            }
            const int n = c->Receive(GetData(), int(TRANSPORT_RECEIVE_BLOCK));
            if (n > 0) {
                c->GetPeer(address, port);
                CountReceived(uint32_t(n));
                return n;
            }
            if (c->CheckClosed())
                RemoveConnection(c);
        }
    }
    return 0;
}

bool TransportStack::AcceptConnections()
{
    const int mask = transports.load();
    if (mask & TRANSPORT_TCP) {
        const int listener = tcpSocket.load();
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const int fd = listener >= 0 ? accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength,
                                               SOCK_NONBLOCK | SOCK_CLOEXEC)
                                     : -1;
        if (fd >= 0) {
            sendTransport.store(TRANSPORT_TCP);
            std::string peer;
            int peerPort = 0;
            sockaddrToText(reinterpret_cast<sockaddr*>(&from), peer, &peerPort);
            LockHold hold(connectionLock);
            auto* c = new TCPEndPoint(peer, peerPort, this, fd, connections, GetDebugLevel(), false);
            connections = c;
            c->SetLogFile(GetLogFile());
            c->EnableCloseDetection();
            Log(this, "New %X TCP Connection ([%s]:%d) Total: %d", unsigned(fd), peer.c_str(), peerPort,
                connections.load()->GetCount());
        }
    }
    if (mask & TRANSPORT_TLS) {
        const int listener = tlsSocket.load();
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const int fd = listener >= 0 ? accept4(listener, reinterpret_cast<sockaddr*>(&from), &fromLength,
                                               SOCK_NONBLOCK | SOCK_CLOEXEC)
                                     : -1;
        if (fd < 0)
            return false;
        sendTransport.store(TRANSPORT_TLS);
        std::string peer;
        int peerPort = 0;
        sockaddrToText(reinterpret_cast<sockaddr*>(&from), peer, &peerPort);
        SetRemoteAddress(peer);
        SetRemotePort(peerPort);
        LockHold hold(connectionLock);
        auto* c = new TCPEndPoint(peer, peerPort, this, fd, connections, GetDebugLevel(), true);
        connections = c;
        c->SetLogFile(GetLogFile());
        c->EnableCloseDetection();
        // The handshake goes on in later passes while the client has more to send, so a slow
        // client holds up no other traffic.
        const int step = c->InitTls() ? c->ContinueAccept() : -1;
        if (step < 0) {
            // A connection whose handshake failed is not kept.
            RemoveConnection(c);
            return false;
        }
        if (step > 0)
            AnnounceTls(c);
    }
    return true;
}

void TransportStack::AnnounceTls(TCPEndPoint* connection)
{
    std::string peer;
    int peerPort = 0;
    connection->GetPeer(peer, peerPort);
    Log(this, "New %X TLS Connection ([%s]:%d) Total: %d", unsigned(connection->GetSocket()), peer.c_str(), peerPort,
        connections ? connections.load()->GetCount() : 0);
}

// ---- connections --------------------------------------------------------------------------

TCPEndPoint* TransportStack::FindConnection(const std::string& address, int port, bool tls)
{
    return connections ? connections.load()->FindEndPoint(address, port, tls, false) : nullptr;
}

void TransportStack::RemoveConnection(TCPEndPoint* connection)
{
    BasicObject* rest = connection->Unlink();
    if (connections == connection)
        connections = static_cast<TCPEndPoint*>(rest);
    delete connection;
}

bool TransportStack::CloseConnection(const std::string& address, int port, bool tls)
{
    LockHold hold(connectionLock);
    TCPEndPoint* c = connections ? connections.load()->FindEndPoint(address, port, tls, true) : nullptr;
    if (!c)
        return false;
    c->CloseSocket();
    RemoveConnection(c);
    return true;
}

bool TransportStack::HasConnection(const std::string& address, int port, bool tls)
{
    LockHold hold(connectionLock);
    return connections && connections.load()->FindEndPoint(address, port, tls, true);
}

int TransportStack::GetConnectionCount()
{
    LockHold hold(connectionLock);
    return connections ? connections.load()->GetCount() : 0;
}

// ---- sending ------------------------------------------------------------------------------

int TransportStack::ChooseTransport(const std::string& address, int port, int transport)
{
    int chosen = sendTransport.load();
    if (transport != TRANSPORT_ANY) {
        if (transport & TRANSPORT_TCP)
            chosen = TRANSPORT_TCP;
        else if (transport & TRANSPORT_UDP)
            chosen = TRANSPORT_UDP;
        else if (transport & TRANSPORT_TLS)
            chosen = TRANSPORT_TLS;
    } else if (transports.load() & TRANSPORT_TCP) {
        const int preferred = sendTransport.load();
        if (preferred & TRANSPORT_TCP)
            chosen = TRANSPORT_TCP;
        else if (preferred & TRANSPORT_TLS)
            chosen = TRANSPORT_TLS;
        if (connections) {
            LockHold hold(connectionLock);
            if (FindConnection(address, port, true))
                chosen = TRANSPORT_TLS;
            else if (FindConnection(address, port, false))
                chosen = TRANSPORT_TCP;
        }
    }
    return chosen;
}

bool TransportStack::OnSendRaw(const void* data, int length, const std::string& address, int port, int transport,
                               bool* flush)
{
    Log(this, "OnSendRaw attempting to send %d bytes ([%s]:%d) [%d,%d]", length, address.c_str(), port,
        int(holdTx.load()), int(holdRx.load()));
    if (const auto registered = sendCallback.get(); registered.callback) {
        registered.callback(registered.user, static_cast<const uint8_t*>(data), length, address.c_str(), port);
        return true;
    }
    if (noCommunications.load()) {
        Log(this, "NoCommunications");
        return true;
    }
    const int destinationPort = port == -1 ? GetLastSourcePort() : port;
    const std::string destination = address.empty() ? GetLastSourceAddress() : address;
    if (holdTx.load()) {
        Log(this, "OnHoldTX");
        return true;
    }
    if (destinationPort == 0) {
        Log(this, "RemotePort Zero");
        return true;
    }
    if (chained)
        chained->OnSendRaw(data, length, address, port, transport, flush);
    const int chosen = ChooseTransport(destination, destinationPort, transport);
    if (chosen == TRANSPORT_TCP || chosen == TRANSPORT_TLS)
        return SendStream(data, length, destination, destinationPort, chosen);
    return SendUdp(data, length, destination, destinationPort, flush);
}

bool TransportStack::SendUdp(const void* data, int length, std::string address, int port, bool* flush)
{
    const bool v6 = ipv6.load();
    sockaddr_storage destination{};
    socklen_t destinationLength = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> g(cacheMutex);
        if (!cachedValid || address != cachedText) {
            std::string target = address;
            if (v6 && target.find('.') != std::string::npos &&
                target.find_first_not_of("0123456789.") == std::string::npos) {
                bool allNonZero = true;
                size_t start = 0;
                while (start <= target.size()) {
                    const size_t dot = std::min(target.find('.', start), target.size());
                    if (std::atoi(target.substr(start, dot - start).c_str()) == 0)
                        allNonZero = false;
                    start = dot + 1;
                }
                if (allNonZero)
                    std::replace(target.begin(), target.end(), '.', ':');
            }
            std::string resolved;
            resolveHostName(target.c_str(), resolved, v6);
            cachedText = address;
            cachedValid = true;
            bool numericV6 = false;
            if (!resolved.empty()) {
                target = resolved;
            } else if (!isIpAddress(target.c_str(), numericV6)) {
                failed = true;
                cachedLength = 0;
                if (flush)
                    *flush = true;
            }
            if (!failed) {
                if (flush)
                    *flush = false;
                cachedLength = socklen_t(buildSockaddr(port, target.c_str(), cachedDestination, 0));
            }
        } else if ((flush && *flush) || cachedLength == 0) {
            // The name failed before.
            failed = true;
        }
        if (!failed) {
            // The cache holds the address; the port is the one of this sending.
            if (cachedDestination.ss_family == AF_INET6)
                reinterpret_cast<sockaddr_in6*>(&cachedDestination)->sin6_port = htons(uint16_t(port));
            else
                reinterpret_cast<sockaddr_in*>(&cachedDestination)->sin_port = htons(uint16_t(port));
            destination = cachedDestination;
            destinationLength = cachedLength;
        }
    }
    if (failed) {
        OnResolveFailed(address.c_str());
        return true;
    }
    Log(this, "OnSendRaw UDP [%u / %u Bytes] ([%s]:%d)", unsigned(length), GetBytesSent(), address.c_str(), port);
    const int fd = udpSocket.load();
    if (fd < 0 || destinationLength == 0)
        return false;
    ssize_t sent = sendto(fd, data, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&destination), destinationLength);
    if (sent < 0 && isReportedIcmpError(errno))
        sent = sendto(fd, data, size_t(length), MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&destination), destinationLength);
    if (sent < 0)
        return false;
    CountSent(uint32_t(length));
    return true;
}

bool TransportStack::SendStream(const void* data, int length, const std::string& address, int port, int transport)
{
    // Only a connection of the chosen kind to this very port carries the data: a TLS sending
    // never goes out in clear over a plain connection, nor a plain one into a TLS connection,
    // nor either to another service of the same host.
    LockHold hold(connectionLock);
    TCPEndPoint* c = FindConnection(address, port, transport == TRANSPORT_TLS);
    if (!c) {
        c = new TCPEndPoint(address, port, this, -1, connections, GetDebugLevel(), transport == TRANSPORT_TLS);
        c->SetLogFile(GetLogFile());
        connections = c;
        if (!c->Connect()) {
            Log(this, "Couldn't create socket");
            RemoveConnection(c);
            return false;
        }
        c->EnableCloseDetection();
        if (c->IsTls() && (!c->InitTls() || !c->ConnectTls())) {
            RemoveConnection(c);
            return false;
        }
        // The packet thread's wait takes the new connection in.
        WakePacketThread();
    }
    Log(this, c->IsTls() ? "OnSendRaw TLS [%u / %u Bytes] ([%s]:%d)" : "OnSendRaw TCP [%u / %u Bytes] ([%s]:%d)",
        unsigned(length), GetBytesSent(), address.c_str(), port);
    if (!c->Send(data, length))
        return false;
    CountSent(uint32_t(length));
    return true;
}

} // namespace vq
