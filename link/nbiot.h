#pragma once
// The NB-IoT / LTE-M access layer (type "nbiot"), on a SIM7080G modem interface or on the
// virtual NB-IoT medium, with an ip layer above. Over the modem it selects the radio access,
// follows the modem's registration, reports it as "Registered <address>" / "Unregistered" and
// gives the address that the network assigned to the ip layer above; user data then travel
// through the modem's own sockets (the udp layer talks to the driver). Over the virtual medium
// it passes packets down and up unchanged. Either way it can record an LTE capture file.
#include "core/protocol.h"
#include "link/lteCapture.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace vq {

class SIM7080g;

class nbiot : public protocol {
public:
    static constexpr const char* modemPhyName = "SIM7080g+LTE-M+NB-IoT";

    nbiot();
    ~nbiot() override;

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
    // The "new" line that makes the layer again: its mode word 0 for LTE-M, 1 for NB-IoT.
    std::string getDefinition() override
    {
        return newCommandPrefix() + " " + idOf(lower) + " nbiot " + (lteMode ? "0" : "1");
    }

    // The agent's "new" word: LTE-M when set, NB-IoT otherwise.
    void setModeFlag(bool lteM) { lteMode = lteM; }
    bool isLteM() const { return lteMode.load(); }
    std::string getNetworkAddress();
    lteCapture& getCapture() { return pcap; }

    // The modem's registration reports (on the modem interface's reader thread).
    static void onRegistration(int status, void* layer);

private:
    std::shared_ptr<SIM7080g> modem();
    void detachModem();

    lteCapture pcap;
    std::atomic<bool> lteMode{false};
    std::mutex addressMutex;
    std::string networkAddress;   // under addressMutex
    std::mutex modemMutex;
    std::shared_ptr<SIM7080g> registeredModem;   // the driver that reports to this layer
};

} // namespace vq
