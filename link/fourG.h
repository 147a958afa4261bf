#pragma once
// The 4G access layer (type "4g") over the virtual 4G medium, with an ip layer above: it passes
// packets unchanged both ways and can record the LTE capture file of the NB-IoT layer.
#include "core/protocol.h"
#include "link/lteCapture.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vq {

class fourG : public protocol {
public:
    fourG();
    ~fourG() override;

    bool query(const std::vector<std::string>& words, std::string& result) override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool init() override;
    bool close() override;
    // The "new" line that makes the layer again (the type word takes no argument).
    std::string getDefinition() override { return newCommandPrefix() + " " + idOf(lower) + " 4g"; }

    lteCapture& getCapture() { return pcap; }

private:
    lteCapture pcap;
};

} // namespace vq
