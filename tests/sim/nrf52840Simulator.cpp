#include "sim/nrf52840Simulator.h"

namespace vq::sim {

namespace {

std::mutex pairing;

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::string(prefix).size(), prefix) == 0;
}

} // namespace

nrf52840Simulator::~nrf52840Simulator() {
    {
        std::lock_guard g(pairing);
        if (peer) peer->peer = nullptr;
        peer = nullptr;
    }
    stop();
}

void nrf52840Simulator::pair(nrf52840Simulator& other) {
    std::lock_guard g(pairing);
    peer = &other;
    other.peer = this;
}

void nrf52840Simulator::setScanned(std::vector<std::string> entries) {
    std::lock_guard g(stateMutex);
    scanned = std::move(entries);
}

std::vector<std::string> nrf52840Simulator::sentPayloads() {
    std::lock_guard g(stateMutex);
    return payloads;
}

void nrf52840Simulator::consume(std::string& input) {
    for (;;) {
        size_t end = input.find_first_of("\r\n");
        if (end == std::string::npos) return;
        std::string command = input.substr(0, end);
        input.erase(0, end + 1);
        if (command.empty()) continue;
        noteCommand(command);
        if (!silent) answer(command);
    }
}

void nrf52840Simulator::answer(const std::string& command) {
    if (command == "ble id") {
        report("l7tr nrf52840 shell 1.4");
    } else if (command == "ble role") {
        report(master ? "role:master" : "role:slave");
    } else if (startsWith(command, "ble set_address ")) {
        std::lock_guard g(stateMutex);
        ownAddress = command.substr(16);
    } else if (startsWith(command, "ble connect ")) {
        report("evt:c:" + command.substr(12));
        // The paired dongle is the one connected to: it hears of the connection too.
        std::string address;
        {
            std::lock_guard g(stateMutex);
            address = ownAddress;
        }
        std::lock_guard g(pairing);
        if (peer) peer->report("evt:c:" + address);
    } else if (command == "ble l2cap_setup") {
        if (!channelAnswer) return;
        report("evt:s:0x0040");
        report("evt:rd");
    } else if (startsWith(command, "ble send ")) {
        const std::string payload = command.substr(9);
        {
            std::lock_guard g(stateMutex);
            payloads.push_back(payload);
        }
        report("evt:tx:" + std::to_string(payload.size() / 2));
        std::lock_guard g(pairing);
        if (peer) peer->report("evt:data " + payload);
    } else if (command == "ble l2cap_release") {
        report("evt:rl:0x0040");
    } else if (startsWith(command, "ble disconnect")) {
        report("evt:d:0");
    } else if (command == "ble list") {
        std::string list;
        {
            std::lock_guard g(stateMutex);
            for (size_t i = 0; i < scanned.size(); ++i) list += (i ? "," : "") + scanned[i];
        }
        report("scanned:" + list);
    }
    // "ble receive", "ble scan", "ble scan_stop", "ble adv", "ble reset": taken.
}

} // namespace vq::sim
