// The own TCP/IP engine, written once as a template over the address size and instantiated
// for IPv4 and IPv6. Every read of the fed frame is checked against the bytes that were fed.
#include "net/tcpEngine.h"

#include "core/util/platform.h"
#include "core/util/process.h"

#include <cstdio>
#include <cstring>

namespace vq {

tcpEngineState<4> tcpEngine;
tcpEngineState<16> tcpEngine6;
uint16_t tcpEngineNextLocalPort = 1024;

namespace {

tcpEngineAppFn appCallback = nullptr;
tcpEngineLogFn logHook = nullptr;

constexpr uint8_t tcpFin = 0x01;
constexpr uint8_t tcpSyn = 0x02;
constexpr uint8_t tcpRst = 0x04;
constexpr uint8_t tcpAck = 0x10;
constexpr uint8_t tcpUrg = 0x20;
constexpr uint8_t tcpCtl = 0x3f;

uint16_t read16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

void write16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

bool isZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Network-order 16-bit values as the engine keeps them (ports, listen entries).
uint16_t readNet16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void writeNet16(uint8_t* p, uint16_t v)
{
    std::memcpy(p, &v, 2);
}

template <size_t N>
struct engine {
    using state = tcpEngineState<N>;
    using connection = tcpEngineConnectionT<N>;
    static constexpr size_t H = state::ipHeaderSize;
    static constexpr size_t ipAt = tcpEngineLinkArea;
    static constexpr size_t tcpAt = tcpEngineLinkArea + H;
    static constexpr uint16_t mssValue = state::segmentSize;
    static constexpr bool v6 = N == 16;

    state& s;

    uint8_t* ipHeader() { return s.buffer + ipAt; }
    uint8_t* tcpHeader() { return s.buffer + tcpAt; }
    uint8_t* sourceAddress() { return ipHeader() + (v6 ? 8 : 12); }
    uint8_t* destinationAddress() { return ipHeader() + (v6 ? 24 : 16); }

    void log(const char* text)
    {
        if (logHook && s.currentLayer) logHook(s.currentLayer, text);
    }

    void callback()
    {
        if (appCallback) appCallback(v6);
    }

    void drop()
    {
        s.length = 0;
        s.flags = 0;
    }

    void newIss()
    {
        if (!s.issFixed && !randomBytes(s.iss, 4)) {
            uint32_t fallback = currentTickMs() * 2654435761u;
            for (int i = 0; i < 4; ++i) s.iss[i] = uint8_t(fallback >> (24 - 8 * i));
        }
    }

    // ---- checksums ----

    // Pseudo header (payload length and protocol as one addend, then both addresses) and the
    // upper-layer packet that follows the IP header.
    uint16_t upperChecksum(uint8_t protocol)
    {
        const uint16_t upperLength = uint16_t(s.length - H);
        uint16_t sum = uint16_t(upperLength + protocol);
        if (sum < protocol) sum++;   // carry of the one addend
        sum = tcpEngineChecksumAdd(sum, sourceAddress(), 2 * N);
        sum = tcpEngineChecksumAdd(sum, s.buffer + tcpAt, upperLength);
        return sum == 0 ? 0xffff : sum;
    }

    uint16_t ipChecksum()
    {
        uint16_t sum = tcpEngineChecksumAdd(0, ipHeader(), 20);
        return sum == 0 ? 0xffff : sum;
    }

    // ---- building segments ----

    // The IP header and the TCP checksum of a segment whose TCP header is written; length is
    // the IP packet's length.
    void finish()
    {
        uint8_t* ip = ipHeader();
        uint8_t* tcp = tcpHeader();
        tcp[16] = tcp[17] = 0;
        tcp[18] = tcp[19] = 0;
        if constexpr (v6) {
            ip[0] = 0x60;
            ip[1] = ip[2] = ip[3] = 0;
            write16(ip + 4, uint16_t(s.length - 40));
            ip[6] = 6;
            ip[7] = tcpEngineTtl;
        } else {
            ip[8] = tcpEngineTtl;
            ip[9] = 6;
            write16(ip + 2, s.length);
        }
        write16(tcp + 16, uint16_t(~upperChecksum(6)));
        if constexpr (!v6) {
            ip[0] = 0x45;
            ip[1] = 0;
            ip[6] = ip[7] = 0;
            write16(ip + 4, ++s.ipId);
            ip[10] = ip[11] = 0;
            write16(ip + 10, uint16_t(~ipChecksum()));
        }
        s.flags = 0;
    }

    // A segment of the current connection with the control bits, the TCP header length (20 or
    // 24 with the MSS option) and the data that sendData holds.
    void build(uint8_t control, size_t headerLength, uint16_t dataLength)
    {
        connection& c = *s.current;
        uint8_t* tcp = tcpHeader();
        std::memcpy(tcp + 8, c.rcvNext, 4);
        std::memcpy(tcp + 4, c.sndNext, 4);
        writeNet16(tcp + 0, c.localPort);
        writeNet16(tcp + 2, c.remotePort);
        std::memcpy(sourceAddress(), s.hostAddress, N);
        std::memcpy(destinationAddress(), c.remoteAddress, N);
        write16(tcp + 14, mssValue);
        tcp[12] = uint8_t((headerLength / 4) << 4);
        tcp[13] = control;
        if (headerLength == 24) {
            tcp[20] = 2;
            tcp[21] = 4;
            write16(tcp + 22, mssValue);
        }
        s.length = uint16_t(H + headerLength + dataLength);
        finish();
    }

    void sendControl(uint8_t control) { build(control, 20, 0); }
    void sendSyn(uint8_t control) { build(control, 24, 0); }

    // The reset for a segment without connection: numbers from the segment, ports swapped.
    void sendResetFor()
    {
        uint8_t* tcp = tcpHeader();
        uint8_t sequence[4];
        std::memcpy(sequence, tcp + 4, 4);
        std::memcpy(tcp + 4, tcp + 8, 4);
        std::memcpy(tcp + 8, sequence, 4);
        tcpEngineAdd32(tcp + 8, 1);
        uint8_t port[2];
        std::memcpy(port, tcp, 2);
        std::memcpy(tcp, tcp + 2, 2);
        std::memcpy(tcp + 2, port, 2);
        tcp[12] = 0x50;
        tcp[13] = tcpRst | tcpAck;
        std::memcpy(destinationAddress(), sourceAddress(), N);
        std::memcpy(sourceAddress(), s.hostAddress, N);
        s.length = uint16_t(H + 20);
        finish();
    }

    // ---- connections ----

    connection* freeRecord()
    {
        connection* taken = nullptr;
        for (auto& c : s.connections)
            if (c.state == engineClosed) return &c;
        for (auto& c : s.connections)
            if (c.state == engineTimeWait && (!taken || c.timer > taken->timer)) taken = &c;
        return taken;
    }

    // Reads the MSS option of the segment's header (the scan stays inside the header).
    void readOptions(connection& c, size_t headerLength)
    {
        const uint8_t* options = tcpHeader() + 20;
        const size_t end = headerLength - 20;
        for (size_t i = 0; i < end;) {
            uint8_t kind = options[i];
            if (kind == 0) break;
            if (kind == 1) {
                ++i;
                continue;
            }
            if (i + 1 >= end) break;
            uint8_t size = options[i + 1];
            if (kind == 2 && size == 4) {
                if (i + 4 > end) break;
                uint16_t value = read16(options + i + 2);
                c.initialMss = c.mss = value < mssValue ? value : mssValue;
                break;
            }
            if (size == 0) break;
            i += size;
        }
    }

    void updateRtt(connection& c)
    {
        int8_t m = int8_t(c.rto - c.timer);
        m = int8_t(m - int8_t(c.rttAverage >> 3));
        c.rttAverage = uint8_t(c.rttAverage + m);
        if (m < 0) m = int8_t(-m);
        m = int8_t(m - int8_t(c.rttDeviation >> 2));
        c.rttDeviation = uint8_t(c.rttDeviation + m);
        c.rto = uint8_t((c.rttAverage >> 3) + c.rttDeviation);
    }

    // After the callback of a new, polled or established connection.
    void appSend(bool countRetransmissions = true)
    {
        connection& c = *s.current;
        if (countRetransmissions) {
            if (s.flags & flagAbort) {
                s.sendLength = 0;
                c.state = engineClosed;
                sendControl(tcpRst | tcpAck);
                return;
            }
            if (s.flags & flagClose) {
                s.sendLength = 0;
                c.unacked = 1;
                c.state = engineFinWait1;
                c.retransmissions = 0;
                sendControl(tcpFin | tcpAck);
                return;
            }
            if (s.sendLength > 0) {
                if (s.flags & flagAcked) c.unacked = 0;
                if (c.unacked == 0) {
                    if (s.sendLength > c.mss) s.sendLength = c.mss;
                    c.unacked = s.sendLength;
                } else {
                    s.sendLength = c.unacked;
                }
            }
            c.retransmissions = 0;
        }
        s.appData = s.sendData;
        if (s.sendLength > 0 && c.unacked > 0) {
            build(0x18, 20, c.unacked);
            return;
        }
        if (s.flags & flagNewData) {
            sendControl(tcpAck);
            return;
        }
        drop();
    }

    // ---- input ----

    void input()
    {
        const size_t fed = s.length;
        s.flags = 0;
        if (fed > tcpEngineBufferSize) return drop();
        if (fed < tcpEngineLinkArea + H) {
            log("ip: packet shorter than reported in IP header.");
            return drop();
        }
        uint8_t* ip = ipHeader();
        size_t packetLength;
        uint8_t next;
        if constexpr (v6) {
            if ((ip[0] >> 4) != 6) {
                log("ipv6: invalid version.");
                return drop();
            }
            packetLength = size_t(read16(ip + 4)) + 40;
            if (packetLength > fed - tcpEngineLinkArea) {
                log("ip: packet shorter than reported in IP header.");
                return drop();
            }
            s.length = uint16_t(packetLength);
            const uint8_t* destination = destinationAddress();
            if (!isZero(s.hostAddress, 16) && std::memcmp(destination, s.hostAddress, 16) != 0 &&
                !(destination[0] == 0xff && destination[1] == 0x02))
                return drop();
            next = ip[6];
            if (next == 58) return icmp6();
            if (next != 6) {
                log("ip: neither tcp nor icmp6.");
                return drop();
            }
        } else {
            if (ip[0] != 0x45) {
                log("ip: invalid version or header length.");
                return drop();
            }
            packetLength = read16(ip + 2);
            if (packetLength > fed - tcpEngineLinkArea) {
                log("ip: packet shorter than reported in IP header.");
                return drop();
            }
            if (packetLength < 20) {
                log("ip: header longer than the packet.");
                return drop();
            }
            s.length = uint16_t(packetLength);
            if ((ip[6] & 0x3f) || ip[7]) {
                log("ip: fragment dropped.");
                return drop();
            }
            if (!isZero(s.hostAddress, 4) && std::memcmp(destinationAddress(), s.hostAddress, 4) != 0) return drop();
            if (ipChecksum() != 0xffff) {
                log("ip: bad checksum.");
                return drop();
            }
            next = ip[9];
            if (next == 1) return icmp4();
            if (next != 6) {
                log("ip: neither tcp nor icmp.");
                return drop();
            }
        }
        tcpInput();
    }

    void icmp4()
    {
        uint8_t* message = tcpHeader();
        if (s.length < H + 8) {
            log("icmp: message shorter than its header.");
            return drop();
        }
        if (message[0] != 8) {
            log("icmp: not icmp echo.");
            return drop();
        }
        message[0] = 0;
        // The checksum field read little-endian, plus 0x0800 in ones' complement.
        uint16_t v = uint16_t(message[2] | message[3] << 8);
        v = uint16_t(v >= 0xfff7 ? v + 9 : v + 8);
        message[2] = uint8_t(v);
        message[3] = uint8_t(v >> 8);
        std::memcpy(destinationAddress(), sourceAddress(), 4);
        std::memcpy(sourceAddress(), s.hostAddress, 4);
        s.flags = 0;
    }

    void icmp6()
    {
        uint8_t* message = tcpHeader();
        const size_t upper = s.length - H;
        if (upper < 8) {
            log("icmp: message shorter than its header.");
            return drop();
        }
        if (message[0] == 135) {
            if (upper < 24 || std::memcmp(message + 8, s.hostAddress, 16) != 0) return drop();
            if (upper >= 32 && message[24] == 1) tcpEngine6NeighborAdd(sourceAddress(), message + 26);
            message[0] = 136;
            message[4] = 0x40;
            message[5] = message[6] = message[7] = 0;
            if (upper >= 32) {
                message[24] = 2;
                message[25] = 1;
                std::memcpy(message + 26, s.linkAddress, 6);
            }
        } else if (message[0] == 128) {
            message[0] = 129;
        } else {
            log("icmp: unknown ICMP message.");
            return drop();
        }
        std::memcpy(destinationAddress(), sourceAddress(), 16);
        std::memcpy(sourceAddress(), s.hostAddress, 16);
        message[2] = message[3] = 0;
        write16(message + 2, uint16_t(~upperChecksum(58)));
        s.flags = 0;
    }

    void tcpInput()
    {
        uint8_t* tcp = tcpHeader();
        if (s.length < H + 20) {
            log("tcp: segment shorter than its header.");
            return drop();
        }
        if (upperChecksum(6) != 0xffff) {
            log("tcp: bad checksum.");
            return drop();
        }
        const size_t headerLength = size_t(tcp[12] >> 4) * 4;
        if (headerLength < 20 || headerLength > s.length - H) {
            log("tcp: bad data offset.");
            return drop();
        }
        const uint8_t control = tcp[13];
        const uint16_t sourcePort = readNet16(tcp);
        const uint16_t destinationPort = readNet16(tcp + 2);

        connection* found = nullptr;
        for (auto& c : s.connections) {
            if (c.state != engineClosed && c.localPort == destinationPort && c.remotePort == sourcePort &&
                std::memcmp(c.remoteAddress, sourceAddress(), N) == 0) {
                found = &c;
                break;
            }
        }
        if (!found) {
            if ((control & tcpCtl) == tcpSyn) {
                for (uint16_t port : s.listenPorts)
                    if (port && port == destinationPort) return passiveOpen(headerLength);
            }
            if (control & tcpRst) return drop();
            return sendResetFor();
        }
        s.current = found;
        connection& c = *found;

        if (control & tcpRst) {
            c.state = engineClosed;
            log("tcp: got reset, aborting connection.");
            s.flags = flagAbort;
            callback();
            return drop();
        }

        uint16_t payload = uint16_t(s.length - H - headerLength);
        s.appData = tcp + headerLength;

        if (!(c.state == engineSynSent && (control & tcpCtl) == (tcpSyn | tcpAck)) &&
            (payload > 0 || (control & (tcpSyn | tcpFin))) && std::memcmp(tcp + 4, c.rcvNext, 4) != 0) {
            return sendControl(tcpAck);
        }

        if ((control & tcpAck) && c.unacked > 0) {
            uint8_t expected[4];
            std::memcpy(expected, c.sndNext, 4);
            tcpEngineAdd32(expected, c.unacked);
            if (std::memcmp(tcp + 8, expected, 4) == 0) {
                std::memcpy(c.sndNext, expected, 4);
                if (c.retransmissions == 0) updateRtt(c);
                s.flags = flagAcked;
                c.timer = c.rto;
                c.unacked = 0;
            }
        }

        switch (c.state) {
        case engineSynReceived:
            if (!(s.flags & flagAcked)) return drop();
            c.state = engineEstablished;
            s.flags = flagConnected;
            c.unacked = 0;
            if (payload > 0) {
                s.flags |= flagNewData;
                tcpEngineAdd32(c.rcvNext, payload);
            }
            s.length = payload;
            s.sendLength = 0;
            callback();
            return appSend();
        case engineSynSent:
            if ((s.flags & flagAcked) && (control & tcpCtl) == (tcpSyn | tcpAck)) {
                readOptions(c, headerLength);
                c.state = engineEstablished;
                std::memcpy(c.rcvNext, tcp + 4, 4);
                tcpEngineAdd32(c.rcvNext, 1);
                s.flags = flagConnected | flagNewData;
                c.unacked = 0;
                s.length = 0;
                s.sendLength = 0;
                callback();
                return appSend();
            }
            s.flags = flagAbort;
            callback();
            c.state = engineClosed;
            return sendResetFor();
        case engineEstablished:
            if (control & tcpFin) {
                if (c.unacked > 0) return drop();
                tcpEngineAdd32(c.rcvNext, uint16_t(payload + 1));
                s.flags |= flagClose;
                if (payload > 0) s.flags |= flagNewData;
                s.length = payload;
                callback();
                c.unacked = 1;
                c.state = engineLastAck;
                c.retransmissions = 0;
                return sendControl(tcpFin | tcpAck);
            }
            // The urgent bytes are acknowledged with the rest but not delivered.
            if (payload > 0) tcpEngineAdd32(c.rcvNext, payload);
            if (control & tcpUrg) {
                uint16_t urgent = read16(tcp + 18);
                if (urgent > payload) urgent = payload;
                s.appData += urgent;
                payload = uint16_t(payload - urgent);
            }
            if (payload > 0) s.flags |= flagNewData;
            {
                uint16_t window = read16(tcp + 14);
                c.mss = (window == 0 || window > c.initialMss) ? c.initialMss : window;
            }
            if (s.flags & (flagAcked | flagNewData)) {
                s.length = payload;
                s.sendLength = 0;
                callback();
                return appSend();
            }
            return drop();
        case engineFinWait1:
            if (payload > 0) tcpEngineAdd32(c.rcvNext, payload);
            if (control & tcpFin) {
                if (s.flags & flagAcked) {
                    c.state = engineTimeWait;
                    c.timer = 0;
                    c.unacked = 0;
                } else {
                    c.state = engineClosing;
                }
                tcpEngineAdd32(c.rcvNext, 1);
                s.flags = flagClose;
                s.length = 0;
                callback();
                return sendControl(tcpAck);
            }
            if (s.flags & flagAcked) {
                c.state = engineFinWait2;
                c.unacked = 0;
                return drop();
            }
            if (payload > 0) return sendControl(tcpAck);
            return drop();
        case engineFinWait2:
            if (payload > 0) tcpEngineAdd32(c.rcvNext, payload);
            if (control & tcpFin) {
                c.state = engineTimeWait;
                c.timer = 0;
                tcpEngineAdd32(c.rcvNext, 1);
                s.flags = flagClose;
                s.length = 0;
                callback();
                return sendControl(tcpAck);
            }
            if (payload > 0) return sendControl(tcpAck);
            return drop();
        case engineClosing:
            if (s.flags & flagAcked) {
                c.state = engineTimeWait;
                c.timer = 0;
            }
            return drop();
        case engineTimeWait:
            return sendControl(tcpAck);
        case engineLastAck:
            if (s.flags & flagAcked) {
                c.state = engineClosed;
                s.flags = flagClose;
                s.length = 0;
                callback();
            }
            return drop();
        default:
            return drop();
        }
    }

    void passiveOpen(size_t headerLength)
    {
        connection* record = freeRecord();
        if (!record) {
            log("tcp: found no unused connections.");
            return drop();
        }
        uint8_t* tcp = tcpHeader();
        connection& c = *record;
        c.timer = tcpEngineInitialRto;
        c.rto = tcpEngineInitialRto;
        c.rttAverage = 0;
        c.rttDeviation = 4;
        c.retransmissions = 0;
        c.localPort = readNet16(tcp + 2);
        c.remotePort = readNet16(tcp);
        std::memcpy(c.remoteAddress, sourceAddress(), N);
        c.state = engineSynReceived;
        newIss();
        std::memcpy(c.sndNext, s.iss, 4);
        c.unacked = 1;
        c.ownerLayer = s.currentLayer;
        c.layerConnection = nullptr;
        std::memcpy(c.rcvNext, tcp + 4, 4);
        tcpEngineAdd32(c.rcvNext, 1);
        c.mss = c.initialMss = mssValue;
        if (headerLength > 20) readOptions(c, headerLength);
        s.current = record;
        sendSyn(tcpSyn | tcpAck);
    }

    // ---- timer and poll ----

    void timer()
    {
        tcpEngineAdd32(s.iss, 1);
        s.length = 0;
        s.sendLength = 0;
        s.flags = 0;
        if (!s.current) return;
        connection& c = *s.current;
        if (c.state == engineTimeWait || c.state == engineFinWait2) {
            if (++c.timer >= tcpEngineTimeWaitTimeout) c.state = engineClosed;
            return;
        }
        if (c.state == engineClosed) return;
        if (c.unacked > 0) {
            if (c.timer != 0) {
                --c.timer;
                return;
            }
            const bool opening = c.state == engineSynSent || c.state == engineSynReceived;
            if (c.retransmissions == tcpEngineMaxRetransmissions ||
                (opening && c.retransmissions == tcpEngineMaxSynRetransmissions)) {
                c.state = engineClosed;
                s.flags = flagTimedOut;
                callback();
                return sendControl(tcpRst | tcpAck);
            }
            c.timer = uint8_t(tcpEngineInitialRto << (c.retransmissions > 4 ? 4 : c.retransmissions));
            ++c.retransmissions;
            switch (c.state) {
            case engineSynReceived:
                return sendSyn(tcpSyn | tcpAck);
            case engineSynSent:
                return sendSyn(tcpSyn);
            case engineEstablished:
                s.flags = flagRetransmit;
                callback();
                return appSend(false);
            case engineFinWait1:
            case engineClosing:
            case engineLastAck:
                return sendControl(tcpFin | tcpAck);
            default:
                return;
            }
        }
        if (c.state == engineEstablished) {
            s.flags = flagPoll;
            callback();
            appSend();
        }
    }

    void poll()
    {
        s.length = 0;
        s.sendLength = 0;
        s.flags = 0;
        if (!s.current) return;
        connection& c = *s.current;
        if (c.state == engineEstablished && c.unacked == 0) {
            s.flags = flagPoll;
            callback();
            appSend();
        }
    }

    void process(uint8_t kind)
    {
        s.sendData = s.buffer + state::sendOffset;
        if (kind == kindInput) input();
        else if (kind == kindTimer) timer();
        else if (kind == kindPoll) poll();
        else drop();
        s.flags = 0;
    }

    // ---- set-up ----

    void init()
    {
        std::memset(s.listenPorts, 0, sizeof s.listenPorts);
        for (auto& c : s.connections) c.state = engineClosed;
        tcpEngineNextLocalPort = 1024;
        s.sendData = s.buffer + state::sendOffset;
        if (!s.issFixed) newIss();
    }

    void resetConnections()
    {
        if (!s.issFixed) newIss();
        std::memset(s.buffer, 0, tcpEngineLinkArea);
        for (auto& c : s.connections) {
            c.state = engineClosed;
            std::memset(c.remoteAddress, 0, N);
        }
    }

    void listen(uint16_t port)
    {
        for (auto& entry : s.listenPorts) {
            if (entry == 0) {
                entry = port;
                return;
            }
        }
    }

    connection* connect(const uint8_t* remoteAddress, uint16_t remotePort)
    {
        connection* record = freeRecord();
        if (!record) return nullptr;
        connection& c = *record;
        c.state = engineSynSent;
        newIss();
        std::memcpy(c.sndNext, s.iss, 4);
        c.mss = c.initialMss = mssValue;
        c.unacked = 1;
        c.retransmissions = 0;
        c.timer = 1;
        c.rto = tcpEngineInitialRto;
        c.rttAverage = 0;
        c.rttDeviation = 16;
        uint16_t local = tcpEngineNextLocalPort;
        c.localPort = uint16_t(local >> 8 | local << 8);
        c.remotePort = remotePort;
        std::memcpy(c.remoteAddress, remoteAddress, N);
        std::memset(c.rcvNext, 0, 4);
        c.ownerLayer = s.currentLayer;
        c.layerConnection = nullptr;
        return record;
    }

    void send(const void* data, int length)
    {
        if (length <= 0) return;
        if (length > mssValue) length = mssValue;
        s.sendData = s.buffer + state::sendOffset;
        s.sendLength = uint16_t(length);
        if (data != s.sendData) std::memmove(s.sendData, data, size_t(length));
    }
};

engine<4> v4{tcpEngine};
engine<16> v6{tcpEngine6};

} // namespace

std::recursive_mutex& tcpEngineLock()
{
    static std::recursive_mutex lock;
    return lock;
}

std::recursive_mutex& tcpEngine6Lock()
{
    static std::recursive_mutex lock;
    return lock;
}

void tcpEngineSetCallbacks(tcpEngineAppFn app, tcpEngineLogFn log)
{
    appCallback = app;
    logHook = log;
}

void tcpEngineGetCallbacks(tcpEngineAppFn& app, tcpEngineLogFn& log)
{
    app = appCallback;
    log = logHook;
}

// ---- IPv4 ---------------------------------------------------------------------------------------

void tcpEngineInit() { v4.init(); }
void tcpEngineResetConnections() { v4.resetConnections(); }
void tcpEngineListen(uint16_t port) { v4.listen(port); }
tcpEngineConnection* tcpEngineConnect(const uint8_t remoteAddress[4], uint16_t remotePort)
{
    return v4.connect(remoteAddress, remotePort);
}
void tcpEngineSend(const void* data, int length) { v4.send(data, length); }
void tcpEngineProcess(uint8_t kind) { v4.process(kind); }
void tcpEngineSetIpId(uint16_t id) { tcpEngine.ipId = id; }
void tcpEngineSetIss(uint32_t iss)
{
    for (int i = 0; i < 4; ++i) tcpEngine.iss[i] = uint8_t(iss >> (24 - 8 * i));
    tcpEngine.issFixed = true;
}

// ---- IPv6 ---------------------------------------------------------------------------------------

void tcpEngine6Init()
{
    v6.init();
    tcpEngine6NeighborInit();
}
void tcpEngine6ResetConnections() { v6.resetConnections(); }
void tcpEngine6Listen(uint16_t port) { v6.listen(port); }
tcpEngine6Connection* tcpEngine6Connect(const uint8_t remoteAddress[16], uint16_t remotePort)
{
    return v6.connect(remoteAddress, remotePort);
}
void tcpEngine6Send(const void* data, int length) { v6.send(data, length); }
void tcpEngine6Process(uint8_t kind) { v6.process(kind); }
void tcpEngine6SetIpId(uint16_t id) { tcpEngine6.ipId = id; }
void tcpEngine6SetIss(uint32_t iss)
{
    for (int i = 0; i < 4; ++i) tcpEngine6.iss[i] = uint8_t(iss >> (24 - 8 * i));
    tcpEngine6.issFixed = true;
}

void tcpEngine6NeighborInit()
{
    for (auto& n : tcpEngine6.neighbours) n.age = 128;
}

void tcpEngine6NeighborAdd(const uint8_t address[16], const uint8_t linkAddress[6])
{
    std::printf("Adding neighbor with link address %02x:%02x:%02x:%02x:%02x:%02x\n", linkAddress[0], linkAddress[1],
                linkAddress[2], linkAddress[3], linkAddress[4], linkAddress[5]);
    tcpEngineNeighbour* chosen = nullptr;
    for (auto& n : tcpEngine6.neighbours) {
        if (n.age == 128 || std::memcmp(n.address, address, 16) == 0) {
            chosen = &n;
            break;
        }
    }
    if (!chosen) {
        for (auto& n : tcpEngine6.neighbours)
            if (!chosen || n.age > chosen->age) chosen = &n;
    }
    std::memmove(chosen->address, address, 16);
    std::memmove(chosen->linkAddress, linkAddress, 6);
    chosen->age = 0;
}

// ---- checksums and arithmetic ------------------------------------------------------------------

uint16_t tcpEngineChecksumAdd(uint16_t sum, const uint8_t* data, size_t length)
{
    uint32_t total = sum;
    size_t i = 0;
    for (; i + 1 < length; i += 2) total += uint32_t(data[i] << 8 | data[i + 1]);
    if (i < length) total += uint32_t(data[i] << 8);
    while (total >> 16) total = (total & 0xffff) + (total >> 16);
    return uint16_t(total);
}

uint16_t tcpEngineChecksum(const uint8_t* data, size_t length)
{
    uint16_t sum = tcpEngineChecksumAdd(0, data, length);
    return sum == 0 ? 0xffff : sum;
}

uint16_t tcpEngineIpChecksum() { return v4.ipChecksum(); }
uint16_t tcpEngineTcpChecksum() { return v4.upperChecksum(6); }
uint16_t tcpEngineUdpChecksum() { return v4.upperChecksum(17); }
uint16_t tcpEngineUpperChecksum(uint8_t protocol) { return v4.upperChecksum(protocol); }
uint16_t tcpEngine6TcpChecksum() { return v6.upperChecksum(6); }
uint16_t tcpEngine6UdpChecksum() { return v6.upperChecksum(17); }
uint16_t tcpEngine6Icmp6Checksum() { return v6.upperChecksum(58); }
uint16_t tcpEngine6UpperChecksum(uint8_t protocol) { return v6.upperChecksum(protocol); }

void tcpEngineAdd32(uint8_t number[4], uint16_t amount)
{
    uint32_t value = uint32_t(number[0]) << 24 | uint32_t(number[1]) << 16 | uint32_t(number[2]) << 8 | number[3];
    value += amount;
    for (int i = 0; i < 4; ++i) number[i] = uint8_t(value >> (24 - 8 * i));
}

uint16_t tcpEngineSwap16(uint16_t value)
{
    return uint16_t(value >> 8 | value << 8);
}

// ---- timer records -------------------------------------------------------------------------------

uint32_t tcpEngineClock()
{
    return currentTickMs();
}

void tcpEngineTimerSet(tcpEngineTimer& timer, uint32_t interval)
{
    timer.interval = interval;
    timer.start = tcpEngineClock();
}

void tcpEngineTimerReset(tcpEngineTimer& timer)
{
    timer.start += timer.interval;
}

void tcpEngineTimerRestart(tcpEngineTimer& timer)
{
    timer.start = tcpEngineClock();
}

bool tcpEngineTimerExpired(const tcpEngineTimer& timer)
{
    return int32_t(tcpEngineClock() - timer.start) >= int32_t(timer.interval);
}

} // namespace vq
