#pragma once
// The echo layer (type "echo"): sends every packet it receives back where it came from, as a
// copy with source and destination swapped. Placed under two lower layers it relays what
// comes up one of them into the other.
#include "core/protocol.h"

#include <atomic>

namespace vq {

class echo : public protocol {
public:
    explicit echo(bool broadcastFlag = false);

    void setBroadcast(bool flag) { broadcast = flag; }
    bool getBroadcast() const { return broadcast; }

    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    std::string getDefinition() override;
    bool init() override;

private:
    std::atomic<bool> broadcast{false};
};

} // namespace vq
