#include "sim/cc2531Simulator.h"

#include <cstdio>
#include <thread>

namespace vq::sim {

namespace {

// Held while a simulator hands a frame to its partner and while a pair is undone, so a partner
// that goes away is never written to.
std::mutex pairing;

} // namespace

cc2531Simulator::~cc2531Simulator() {
    {
        std::lock_guard g(pairing);
        std::lock_guard s(stateMutex);
        if (peer) {
            std::lock_guard p(peer->stateMutex);
            peer->peer = nullptr;
        }
        peer = nullptr;
    }
    stop();
}

void cc2531Simulator::pair(cc2531Simulator& other) {
    std::lock_guard g(pairing);
    {
        std::lock_guard s(stateMutex);
        peer = &other;
    }
    std::lock_guard s(other.stateMutex);
    other.peer = this;
}

std::string cc2531Simulator::hex(const std::vector<uint8_t>& body) {
    std::string text;
    char cell[4];
    for (size_t i = 0; i < body.size(); ++i) {
        std::snprintf(cell, sizeof cell, i ? " %02X" : "%02X", body[i]);
        text += cell;
    }
    return text;
}

void cc2531Simulator::sendBody(const std::vector<uint8_t>& body, bool corruptCheck) {
    std::string frame;
    frame += char(0xFE);
    uint8_t check = 0;
    for (uint8_t b : body) {
        frame += char(b);
        check ^= b;
    }
    frame += char(corruptCheck ? uint8_t(check ^ 0x5A) : check);
    std::lock_guard g(frameMutex);
    options now = currentOptions();
    if (now.noise && noiseRandom() % 2 == 0) {
        std::string junk;
        for (unsigned i = 0, n = 1 + noiseRandom() % 5; i < n; ++i) {
            uint8_t b = uint8_t(noiseRandom());
            junk += char(b == 0xFE ? 0x00 : b);
        }
        writeRaw(junk);
    }
    if (!now.split || frame.size() < 3) {
        writeRaw(frame);
        return;
    }
    size_t cut = 1 + noiseRandom() % (frame.size() - 1);
    writeRaw(frame.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(now.splitDelayMs));
    writeRaw(frame.substr(cut));
}

void cc2531Simulator::consume(std::string& input) {
    for (;;) {
        size_t start = input.find(char(0xFE));
        if (start == std::string::npos) {
            input.clear();
            return;
        }
        input.erase(0, start);
        if (input.size() < 2) return;
        const size_t length = uint8_t(input[1]);
        if (input.size() < length + 5) return;
        std::vector<uint8_t> body(input.begin() + 1, input.begin() + long(length + 4));
        const uint8_t check = uint8_t(input[length + 4]);
        input.erase(0, length + 5);
        uint8_t expected = 0;
        for (uint8_t b : body) expected ^= b;
        if (check != expected) {
            ++bad;
            noteCommand("bad " + hex(body));
            continue;
        }
        noteCommand(hex(body));
        if (!silent) answer(body);
    }
}

void cc2531Simulator::answer(const std::vector<uint8_t>& body) {
    const uint8_t cmd0 = body[1], cmd1 = body[2];
    auto respond = [&](uint8_t status) { sendBody({0x01, uint8_t(0x60 | (cmd0 & 0x1F)), cmd1, status}); };
    if (cmd0 == 0x21 && cmd1 == 0x02) {
        // Transport revision 2, product 0, version 2.6, maintenance 3.
        sendBody({0x05, 0x61, 0x02, 0x02, 0x00, 0x02, 0x06, 0x03});
    } else if (cmd0 == 0x21 && cmd1 == 0x11) {
        // UTC seconds, hour, minute, second, month, day, year 2024.
        sendBody({0x0B, 0x61, 0x11, 0, 0, 0, 0, 12, 0, 0, 1, 1, 0xE8, 0x07});
    } else if (cmd0 == 0x22 && cmd1 == 0x09 && body.size() >= 4) {
        const uint8_t attribute = body[3];
        {
            std::lock_guard g(stateMutex);
            if (attribute == 0x53 && body.size() >= 6) ownShort = uint16_t(body[4] | (body[5] << 8));
            if (attribute == 0x50 && body.size() >= 6) ownPan = uint16_t(body[4] | (body[5] << 8));
            if (attribute == 0xE2 && body.size() >= 12)
                for (size_t i = 0; i < 8; ++i) ownExtended[i] = body[4 + i];
        }
        respond(0);
    } else if (cmd0 == 0x22 && cmd1 == 0x03) {
        macStarted = true;
        respond(0);
    } else if (cmd0 == 0x22 && cmd1 == 0x05 && body.size() >= 31) {
        respond(0);
        uint16_t senderShort;
        std::array<uint8_t, 8> senderExtended;
        {
            std::lock_guard g(stateMutex);
            requests.push_back(body);
            senderShort = ownShort;
            senderExtended = ownExtended;
        }
        std::lock_guard g(pairing);
        cc2531Simulator* partner;
        {
            std::lock_guard s(stateMutex);
            partner = peer;
        }
        if (partner) partner->deliverFrom(body, senderShort, senderExtended);
    } else {
        respond(0);
    }
}

void cc2531Simulator::deliverFrom(const std::vector<uint8_t>& request, uint16_t senderShort,
                                  const std::array<uint8_t, 8>& senderExtended) {
    const size_t length = request[30];
    if (request.size() < 31 + length) return;
    std::vector<uint8_t> source(8, 0), destination(8, 0);
    const uint8_t sourceMode = request[14], destinationMode = request[3];
    if (sourceMode == 2) {
        source[0] = uint8_t(senderShort);
        source[1] = uint8_t(senderShort >> 8);
    } else {
        source.assign(senderExtended.begin(), senderExtended.end());
    }
    // The request carries the address last byte first.
    if (destinationMode == 2) {
        destination[0] = request[5];
        destination[1] = request[4];
    } else {
        for (size_t i = 0; i < 8; ++i) destination[i] = request[11 - i];
    }
    const uint16_t pan = uint16_t(request[12] | (request[13] << 8));
    indicate(sourceMode, source, destinationMode, destination, pan,
             std::vector<uint8_t>(request.begin() + 31, request.begin() + long(31 + length)));
}

void cc2531Simulator::indicate(uint8_t sourceMode, const std::vector<uint8_t>& source, uint8_t destinationMode,
                               const std::vector<uint8_t>& destination, uint16_t pan,
                               const std::vector<uint8_t>& payload, bool corruptCheck) {
    std::vector<uint8_t> body(47 + payload.size(), 0);
    body[0] = uint8_t(body.size() - 3);
    body[1] = 0x42;
    body[2] = 0x85;
    body[3] = sourceMode;
    for (size_t i = 0; i < 8 && i < source.size(); ++i) body[4 + i] = source[i];
    body[12] = destinationMode;
    for (size_t i = 0; i < 8 && i < destination.size(); ++i) body[13 + i] = destination[i];
    body[27] = body[29] = uint8_t(pan);
    body[28] = body[30] = uint8_t(pan >> 8);
    body[46] = uint8_t(payload.size());
    for (size_t i = 0; i < payload.size(); ++i) body[47 + i] = payload[i];
    sendBody(body, corruptCheck);
}

std::vector<std::vector<uint8_t>> cc2531Simulator::dataRequests() {
    std::lock_guard g(stateMutex);
    return requests;
}

uint16_t cc2531Simulator::shortAddress() {
    std::lock_guard g(stateMutex);
    return ownShort;
}

uint16_t cc2531Simulator::panId() {
    std::lock_guard g(stateMutex);
    return ownPan;
}

std::array<uint8_t, 8> cc2531Simulator::extendedAddress() {
    std::lock_guard g(stateMutex);
    return ownExtended;
}

} // namespace vq::sim
