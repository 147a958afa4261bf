#include "sim/cc2540Simulator.h"

#include <cstdio>

namespace vq::sim {

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char cell[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", bytes[i]);
        text += cell;
    }
    return text;
}

} // namespace

void cc2540Simulator::setDevices(std::vector<device> found) {
    std::lock_guard g(stateMutex);
    devices = std::move(found);
}

void cc2540Simulator::sendEvent(uint8_t code, const std::vector<uint8_t>& parameters) {
    std::string packet;
    packet += char(0x04);
    packet += char(code);
    packet += char(uint8_t(parameters.size()));
    for (uint8_t b : parameters) packet += char(b);
    writeRaw(packet);
}

void cc2540Simulator::complete(uint8_t opcodeLow, uint8_t opcodeHigh, std::vector<uint8_t> returned) {
    std::vector<uint8_t> parameters{0x01, opcodeLow, opcodeHigh};
    parameters.insert(parameters.end(), returned.begin(), returned.end());
    sendEvent(0x0E, parameters);
}

void cc2540Simulator::vendor(uint16_t event, uint8_t status, const std::vector<uint8_t>& rest) {
    std::vector<uint8_t> parameters{uint8_t(event), uint8_t(event >> 8), status};
    parameters.insert(parameters.end(), rest.begin(), rest.end());
    sendEvent(0xFF, parameters);
}

void cc2540Simulator::dropLink() {
    if (!connected.exchange(false)) return;
    vendor(0x0606, 0x00, {uint8_t(linkHandle), uint8_t(linkHandle >> 8), 0x13});
}

void cc2540Simulator::consume(std::string& input) {
    for (;;) {
        size_t start = input.find(char(0x01));
        if (start == std::string::npos) {
            input.clear();
            return;
        }
        input.erase(0, start);
        if (input.size() < 4) return;
        const size_t length = uint8_t(input[3]);
        if (input.size() < 4 + length) return;
        std::vector<uint8_t> command(input.begin() + 1, input.begin() + long(4 + length));
        input.erase(0, 4 + length);
        noteCommand(hex(command));
        if (!silent) answer(command);
    }
}

void cc2540Simulator::answer(const std::vector<uint8_t>& c) {
    const uint16_t opcode = uint16_t(c[0] | (c[1] << 8));
    switch (opcode) {
    case 0x1001:   // Read_Local_Version_Information: HCI 8, revision 0x0123, LMP 8, maker 0x000D, 0x4567
        complete(c[0], c[1], {0x00, 0x08, 0x23, 0x01, 0x08, 0x0D, 0x00, 0x67, 0x45});
        return;
    case 0x0C03:   // Reset
        complete(c[0], c[1], {0x00});
        return;
    case 0x1009:   // Read_BD_ADDR: 00:1A:7D:DA:71:13, last byte first
        complete(c[0], c[1], {0x00, 0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00});
        return;
    case 0x1802:   // Write_Loopback_Mode
        complete(c[0], c[1], {loopbackStatus.load()});
        return;
    case 0xFE00:   // GAP device init: done
        vendor(0x0600, 0x00, {});
        return;
    case 0xFE04: {   // discovery: every device, then done
        std::vector<device> found;
        {
            std::lock_guard g(stateMutex);
            found = devices;
        }
        for (const device& d : found) {
            std::vector<uint8_t> rest{0x00, d.type};
            rest.insert(rest.end(), d.address.begin(), d.address.end());
            rest.push_back(0xC5);   // RSSI
            rest.push_back(0x00);   // no data
            vendor(0x060D, 0x00, rest);
        }
        vendor(0x0601, 0x00, {uint8_t(found.size())});
        return;
    }
    case 0xFE09: {   // establish link
        const uint8_t status = connectStatus.load();
        std::vector<uint8_t> rest{0x00};
        if (c.size() >= 12) rest.insert(rest.end(), c.begin() + 6, c.begin() + 12);
        else rest.insert(rest.end(), 6, 0);
        rest.push_back(uint8_t(linkHandle));
        rest.push_back(uint8_t(linkHandle >> 8));
        rest.insert(rest.end(), {0x50, 0x00, 0x00, 0x00, 0xD0, 0x07, 0x00});
        connected = status == 0;
        vendor(0x0605, status, rest);
        return;
    }
    case 0xFE0A: {   // terminate link
        const uint16_t handle = c.size() >= 5 ? uint16_t(c[3] | (c[4] << 8)) : 0;
        if (connected && handle == linkHandle) {
            connected = false;
            vendor(0x0606, 0x00, {uint8_t(handle), uint8_t(handle >> 8), 0x16});
        } else {
            sendEvent(0x0F, {0x12, 0x01, c[0], c[1]});   // command status: no such link
        }
        return;
    }
    default:   // configure address, advertising data, discoverable, end discoverable
        sendEvent(0x0F, {0x00, 0x01, c[0], c[1]});
        return;
    }
}

} // namespace vq::sim
