#pragma once
// Small layers for the net tests: a wire below the ethernet layers that records every frame
// sent down and carries frames up, and upper layers that take the packets whose protocol tag
// is their type.
#include "core/protocol.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq::test {

using bytes = std::vector<uint8_t>;

inline bytes bytesOf(const msg& m)
{
    const uint8_t* p = m.getData(-1);
    return p ? bytes(p, p + m.getLength(-1)) : bytes();
}

inline std::unique_ptr<msg> packetOfBytes(const bytes& b)
{
    auto m = std::make_unique<msg>();
    m->setData(b.data(), int(b.size()));
    return m;
}

// An ethernet frame: destination, source, EtherType, payload.
inline bytes frameOf(const bytes& destination, const bytes& source, uint16_t etherType, const bytes& payload)
{
    bytes f = destination;
    f.insert(f.end(), source.begin(), source.end());
    f.push_back(uint8_t(etherType >> 8));
    f.push_back(uint8_t(etherType));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The interface: frames come up through in(); frames sent down are kept.
class netWire : public protocol {
public:
    netWire() : protocol("phy") {}
    std::vector<bytes> sent;
    int sendDown(std::unique_ptr<msg> packet) override
    {
        sent.push_back(bytesOf(*packet));
        return 1;
    }
};

// An upper layer keyed by the protocol tag the ethernet layer set; it keeps what reaches it.
class tagTaker : public protocol {
public:
    explicit tagTaker(const std::string& type) : protocol(type) {}
    struct arrival {
        bytes payload;
        std::string tag, l2Source, l2Destination;
    };
    std::vector<arrival> got;
    int getIndex(std::string& key, msg& packet) override
    {
        key = packet.getProtocol();
        return 1;
    }
    int sendUp(msg& packet) override
    {
        got.push_back({bytesOf(packet), packet.getProtocol(), packet.getL2Source(), packet.getL2Destination()});
        return 2;
    }
};

} // namespace vq::test
