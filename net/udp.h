#pragma once
// The UDP layer: carries datagrams between the application layers stacked on it and the layers
// below. One instance serves one port or an evenly spaced range of ports; its instance name is
// "udp/<base port>". It sends and receives through lwIP UDP endpoints bound on the addresses of
// the ip layer below, or, when the interface below lets the operating system carry the traffic,
// through one kernel socket per port and a receive thread of its own.
#include "core/protocol.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct udp_pcb;
struct pbuf;
struct ip_addr;

namespace vq {

class ip;

class udp : public protocol {
public:
    static constexpr int headerSize = 8;
    // A datagram received from a kernel socket is delivered when it is shorter than this.
    static constexpr int receiveBufferSize = 15140;

    explicit udp(bool uncountedLayer = false);
    ~udp() override;

    // ---- protocol slots ------------------------------------------------------------------
    // The base commands; "Inject_Raw_Data" fails (no text) when the datagram was not sent.
    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool parameterValue(const std::string& key, std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool onUnknownIndex(std::string& key, msg& packet) override;
    std::string getDefinition() override;
    bool init() override;
    bool close() override;
    int getHeaderSize() override { return headerSize; }
    void onNotification(const std::string& name, protocol* source, void* data) override;

    // ---- ports ---------------------------------------------------------------------------
    // The number after "/" in the instance name; 0 when there is none.
    uint16_t portFromName() const;
    // The text after "/" in the instance name; empty when there is none.
    std::string portText() const;
    // Range and step are fixed by the agent when it creates the layer (read-only afterwards).
    void setPortRange(int32_t count) { portRange = count; }
    void setPortSkip(int32_t step) { portSkip = step; }
    int32_t getPortRange() const { return portRange; }
    int32_t getPortSkip() const { return portSkip; }
    int32_t getDestPort() const { return destPort.load(); }
    // Port i of the range: base + i * skip in 16-bit arithmetic.
    uint16_t portAt(int32_t i) const;
    // Position of the port within the range, or -1.
    int32_t indexOfPort(uint16_t port) const;

    // L3 source, "+" and L4 source of the last datagram received, or what setPeerKey stored
    // since (the tls layer keeps the peer of the last datagram it sent there).
    std::string getPeerKey();
    void setPeerKey(const std::string& key);

    // ---- lwIP endpoints --------------------------------------------------------------------
    // Local address "/" port "-" remote address "/" port; with plus, every "/" becomes "+".
    static std::string endpointKey(const struct udp_pcb* endpoint, bool plus = false);
    // The local ports of the bound endpoints, in port order.
    std::vector<uint16_t> endpointPorts();
    // Also takes the datagrams sent to a multicast group on the layer's ports: the stack's
    // interface joins the group and the ports are bound on it, now and at every address the ip
    // layer announces. Such datagrams climb with the group as their L3 destination. False when
    // the text is no multicast address of the stack's family.
    bool joinGroup(const std::string& group);

    // ---- operating-system sockets ------------------------------------------------------------
    const std::string& getLocalAddress() const { return localAddress; }
    // The local ports of the open sockets, in port order.
    std::vector<uint16_t> socketPorts();
    // Writes the packet as an Ethernet/IPv4/UDP frame into the capture file of the ethernet layer
    // below when one is open; false when no ethernet layer lies below (nothing to write into).
    bool writeCaptureFrame(msg& packet);

private:
    ip* findIp();
    // Destination from the ip layer's Dest_Address when missing; source address and port from
    // the ip layer and the instance name when missing. ipLayer: findIp()'s answer.
    void fillFromIp(msg& packet, ip* ipLayer);
    void subscribeToIp();
    int sendLwip(std::unique_ptr<msg> packet, ip* ipLayer);
    void bindEndpoints();
    // Binds the layer's ports on one group (caller holds lwIP's core lock and the ip layer's lock).
    void bindGroup(const std::string& group, ip* ipLayer);
    void removeEndpoints();
    static void lwipReceiveCallback(void* arg, struct udp_pcb* endpoint, struct pbuf* buffer,
                                    const struct ip_addr* address, uint16_t port);
    // Whether a silenceable event line raised now would be written: texts built only for such
    // lines (the endpoint's key, the hex of a datagram) are made only then.
    bool linesHeard() const { return !noEvents && eventLinesHeard(); }

    bool openSockets();
    int sendSocket(msg& packet);
    void receiveThread();
    void closeSockets();

    // The ip layer whose "NewAddress" this layer follows, with its instance number: the layer
    // leaves the list when it goes, unless that ip layer went first (numbers are never reused).
    ip* subscribedIp = nullptr;
    int subscribedIpNumber = 0;

    int32_t portRange = 1;
    int32_t portSkip = 1;
    std::atomic<int32_t> destPort{0};

    std::mutex peerMutex;
    std::string peerKey;   // under peerMutex

    // lwIP endpoints; changed under the ip layer's lwIP lock and endpointMutex.
    std::mutex endpointMutex;
    std::vector<struct udp_pcb*> endpoints;
    // The multicast groups asked for (under endpointMutex); their endpoints are in the list too,
    // after the unicast ones, so that sending picks a unicast source.
    std::vector<std::string> groups;

    // Operating-system sockets: the list is changed under socketMutex; the receive thread ends
    // when stopFlag is set and the wake-up descriptor is signalled.
    std::string localAddress;
    std::mutex socketMutex;
    std::vector<int> sockets;
    std::vector<uint16_t> socketPortList;
    std::atomic<bool> stopFlag{false};
    int wakeFd = -1;
    std::thread receiver;
};

} // namespace vq
