#pragma once
// The snmp layer: configures and starts lwIP's SNMP agent inside the lwIP stack of the ip layer
// below (UDP port 161 there): the system group's contact, location, description and name, the
// read, trap and write communities, the trap destination and the device enterprise identifier,
// and sends generic traps on "SendGenericTrap <n>". The agent serves lwIP's MIB-2; the layer
// carries no packets (what reaches it from below is dropped).
//
// The agent is one per process and runs until the process ends, also after the layer is
// removed; several layers share it and the settings handed over last are in force. What it
// reads (texts, communities, the identifier) is kept in storage of the process that is only
// changed under lwIP's core lock, under which the agent reads it too.
//
// Communities are compared by the agent in full and are never logged; longer than 64 bytes they
// are refused. System texts are cut to 255 bytes.
#include "core/protocol.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vq {

class snmp : public protocol {
public:
    static constexpr size_t maxCommunity = 64;
    static constexpr size_t maxText = 255;
    static constexpr int enterpriseLength = 50;

    snmp(const std::string& contact = std::string(), const std::string& location = std::string(),
         const std::string& description = std::string(), const std::string& name = std::string());
    ~snmp() override;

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

    // Starts the agent once per process, with every datagram checked before lwIP decodes it
    // (checkSnmpDatagram); each call restarts sysUpTime from 0.
    static void startAgent();
    // Hands every setting to the agent; always true.
    bool applySettings();
    // The identifier made by the last init: 1.3.6.1.4.1 and 44 drawn sub-identifiers (0 to 256).
    std::vector<uint32_t> enterpriseOid();

private:
    std::mutex lock;   // leaf: guards the settings below
    std::string sysName, sysContact, sysDescription, sysLocation;
    std::string community = "public", communityTrap = "public", communityWrite = "public";
    std::vector<std::string> trapDestinations;
    std::vector<uint32_t> oid;
};

} // namespace vq
