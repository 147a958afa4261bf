#pragma once
// Thin layers that adapt what flows down a stack to one far end. "aws" and "azure" sit above an
// mqtt layer and turn every payload into the JSON object of the cloud IoT hubs (one member
// "message"); "freepbx" tags what passes down. All three pass received packets up unchanged.
#include "core/protocol.h"

#include <memory>
#include <span>
#include <string>

namespace vq {

// The JSON text the hubs expect for a payload: the payload as the value of "message", inserted
// as it is (no escaping), unless it already holds a double quote followed by message.
std::string wrapCloudPayload(const std::string& text);

class cloudWrapper : public protocol {
public:
    explicit cloudWrapper(const std::string& typeName) : protocol(typeName) {}
    int getIndex(std::string& key, msg& packet) override;
    int sendUp(msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    std::string getDefinition() override;
};

class aws : public cloudWrapper {
public:
    aws() : cloudWrapper("aws") {}
};

class azure : public cloudWrapper {
public:
    azure() : cloudWrapper("azure") {}
};

class freepbx : public protocol {
public:
    freepbx() : protocol("freepbx") {}
    int getIndex(std::string& key, msg& packet) override;
    int sendUp(msg& packet) override;
    int sendDown(std::unique_ptr<msg> packet) override;
    bool addressToString(std::span<const uint8_t> address, std::string& text) override;
    bool stringToAddress(const std::string& text, std::span<uint8_t> address) override;
    std::string getDefinition() override;
};

} // namespace vq
