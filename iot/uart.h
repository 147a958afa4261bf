#pragma once
// The uart layer: a serial port in a stack, with no backend. It has no parameters or queries
// of its own, stops the packets that come from below and tags those going down "uart".
#include "core/protocol.h"

namespace vq {

class uart : public protocol {
public:
    uart();

    void reset() override;
    bool init() override;
    bool close() override;
    std::string get() override;
    bool set(const std::string& key, const std::string& value) override;
    bool query(const std::vector<std::string>& words, std::string& result) override;
    int sendUp(msg& packet) override;
    int getIndex(std::string& key, msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    std::string getDefinition() override;
    protocol* clone() override;
    void onNotification(const std::string& name, protocol* source, void* data) override;
};

} // namespace vq
