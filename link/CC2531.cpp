/*
 * Drives a CC2531 radio stick over a serial port with framed, checksummed messages. Outgoing
 * bodies get a start byte and a check byte and are written under a lock. Incoming bytes collect in
 * a pending buffer, from which the assembler cuts frames one at a time; a caller either waits for
 * the next frame or polls and has received data passed to a callback. Both ways share the buffer
 * and the assembler state under the read lock, so a frame split over several reads is still put
 * together.
 */
#include "link/CC2531.h"

#include <cstdio>

namespace vq {

namespace {

// Each cell is two digits, a space and the terminator, which fills the four chars exactly. The
// bytes 01 AB after "read: " give "read: 01 AB ".
std::string hexBytes(const char* prefix, const uint8_t* bytes, size_t count) {
    std::string text = prefix;
    char cell[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        text += cell;
    }
    return text;
}

// Reads a missing byte as 0, so a short answer can be printed without checking its size each time.
uint8_t at(const std::vector<uint8_t>& body, size_t i) {
    return i < body.size() ? body[i] : 0;
}

} // namespace

// ---- frame assembly -------------------------------------------------------------------------------

void mtFrameAssembler::reset() {
    started = false;
    haveLength = false;
    remaining = 0;
    check = 0;
    frameBody.clear();
}

// Takes one byte at a time through four stages: start byte, length, body, check byte. Bytes before
// a start byte are skipped, while the same value inside a frame is plain data.
mtFrameAssembler::result mtFrameAssembler::take(uint8_t byte) {
    if (!started) {
        if (byte != CC2531::startByte) return none;
        reset();
        started = true;
        return none;
    }
    if (!haveLength) {
        haveLength = true;
        frameBody.push_back(byte);
        check = byte;
        // The length byte counts the payload alone: a length of 5 means 7 more bytes before the
        // check byte.
        remaining = size_t(byte) + 2;   // CMD0, CMD1 and the payload
        return none;
    }
    if (remaining > 0) {
        frameBody.push_back(byte);
        check ^= byte;
        --remaining;
        return none;
    }
    // The check byte.
    started = false;
    haveLength = false;
    // The collected bytes stay until the next start byte, so the caller can still read the body,
    // good or bad.
    return byte == check ? frame : badCheck;
}

// ---- driver --------------------------------------------------------------------------------------

CC2531::CC2531(const std::string& portName, logCallback log) : serialDevice(portName), logFn(std::move(log)) {}

CC2531::~CC2531() = default;

void CC2531::setLogCallback(logCallback log) {
    std::lock_guard g(logMutex);
    logFn = std::move(log);
}

void CC2531::setErrorCallback(logCallback log) {
    std::lock_guard g(logMutex);
    errorFn = std::move(log);
}

// The callback runs while logMutex is held, so replacing it waits until a call in progress has
// ended.
void CC2531::trace(const std::string& text) {
    std::lock_guard g(logMutex);
    if (logFn) logFn(text);
}

void CC2531::error(const std::string& text) {
    // Without an error callback the text goes to the ordinary log.
    std::lock_guard g(logMutex);
    if (errorFn) errorFn(text);
    else if (logFn) logFn(text);
}

// XOR over length, command and payload, without the start byte: 00 21 02 gives 23. The assembler
// computes the same value on the way in.
uint8_t CC2531::frameCheck(const uint8_t* bytes, int count) {
    uint8_t check = 0;
    for (int i = 0; i < count; ++i) check ^= bytes[i];
    return check;
}

bool CC2531::writeFrame(const uint8_t* body, int length) {
    // The shortest body is the length byte and two command bytes.
    if (!body || length < 3) return false;
    std::vector<uint8_t> frame;
    frame.reserve(size_t(length) + 2);
    frame.push_back(startByte);
    frame.insert(frame.end(), body, body + length);
    frame.push_back(frameCheck(body, length));
    trace(hexBytes("write: ", frame.data(), frame.size()));
    // Keeps the bytes of two frames from mixing when several threads send.
    std::lock_guard g(writeMutex);
    return write(frame.data(), frame.size());
}

bool CC2531::writeBody(std::initializer_list<uint8_t> body) {
    std::vector<uint8_t> bytes(body);
    return writeFrame(bytes.data(), int(bytes.size()));
}

// Call with readMutex held. It stops at the first good frame and leaves the rest in pending, with
// pendingAt marking the place; the buffer is emptied once it is used up. Bad frames are counted,
// reported and passed over.
bool CC2531::nextFrame(std::vector<uint8_t>& body) {
    while (pendingAt < pending.size()) {
        mtFrameAssembler::result r = assembler.take(pending[pendingAt++]);
        if (r == mtFrameAssembler::frame) {
            body = assembler.body();
            if (pendingAt == pending.size()) {
                pending.clear();
                pendingAt = 0;
            }
            trace(hexBytes("read: ", body.data(), body.size()));
            return true;
        }
        if (r == mtFrameAssembler::badCheck) {
            ++badFrames;
            const std::vector<uint8_t>& bad = assembler.body();
            error(hexBytes("CC2531: frame with a wrong check byte dropped: ", bad.data(), bad.size()));
        }
    }
    pending.clear();
    pendingAt = 0;
    return false;
}

// Returns whichever frame comes next, without matching it to a request. A frame already buffered
// is returned before the deadline is looked at.
bool CC2531::readFrame(std::vector<uint8_t>& body, int timeoutSeconds) {
    std::lock_guard g(readMutex);
    idleDeadline idle(timeoutSeconds);
    uint8_t buffer[256];
    while (!stopFlag) {
        if (nextFrame(body)) return true;
        if (idle.expired()) return false;
        int got = readAvailable(buffer, int(sizeof buffer), readTotalMs);
        if (got > 0) {
            pending.insert(pending.end(), buffer, buffer + got);
            // Restarts the wait, so the timeout measures silence and not the total time.
            idle.touch();
        }
    }
    return false;
}

// True when at least one frame with a good check byte was completed, even if handleFrame had no
// use for it.
bool CC2531::takeInput(const uint8_t* bytes, size_t count, const receiveCallback& onData) {
    std::vector<std::vector<uint8_t>> frames;
    {
        std::lock_guard g(readMutex);
        if (bytes && count) pending.insert(pending.end(), bytes, bytes + count);
        std::vector<uint8_t> body;
        while (nextFrame(body)) frames.push_back(body);
    }
    // Handled after the lock is released, so a callback may itself call readFrame.
    for (const auto& body : frames) handleFrame(body, onData);
    return !frames.empty();
}

bool CC2531::poll(const receiveCallback& onData) {
    if (stopFlag) return false;
    uint8_t buffer[512];
    int got = readAvailable(buffer, int(sizeof buffer), readTotalMs);
    // Also called when nothing was read, so frames that readFrame left in the buffer are still
    // handled.
    return takeInput(buffer, got > 0 ? size_t(got) : 0, onData);
}

// The first frame to arrive is taken as the answer; false means the write failed or a second
// passed in silence.
bool CC2531::checkVersion() {
    if (!writeBody({0x00, 0x21, 0x02})) return false;
    std::vector<uint8_t> body;
    if (!readFrame(body, 1)) return false;
    char text[128];
    std::snprintf(text, sizeof text, "CC2531 Revision %d, Production %d v%d.%d maint %d\n\n", at(body, 3), at(body, 4),
                  at(body, 5), at(body, 6), at(body, 7));
    trace(text);
    return true;
}

bool CC2531::configure() {
    const uint32_t now = uint32_t(radioSeconds() - clockOffset);
    // The seconds go out low byte first: 0x12345678 becomes 78 56 34 12. With the seven zeros they
    // make the 11 bytes that 0x0B announces.
    writeBody({0x0B, 0x21, 0x10, uint8_t(now), uint8_t(now >> 8), uint8_t(now >> 16), uint8_t(now >> 24), 0, 0, 0, 0,
               0, 0, 0});
    writeBody({0x00, 0x21, 0x11});
    writeBody({0x00, 0x22, 0x02});
    writeBody({0x01, 0x22, 0x01, 0x01});
    writeBody({0x03, 0x27, 0x06, 0x00, 0x02, 0x01});
    // In the 22 09 commands the third byte is followed by the parameter's number and then its
    // value.
    writeBody({0x02, 0x22, 0x09, 0x51, 0x01});
    writeBody({0x02, 0x22, 0x09, 0x52, 0x01});
    writeBody({0x02, 0x22, 0x09, 0xE0, 0xF5});
    return true;
}

void CC2531::setAddresses(const uint8_t mac[6], uint16_t shortAddress, uint16_t panId, uint8_t channel) {
    // Widens a six-byte address to eight by putting FF FF in the middle and reversing the order:
    // 00 11 22 33 44 55 becomes 55 44 33 FF FF 22 11 00.
    setAddresses(std::array<uint8_t, 8>{mac[5], mac[4], mac[3], 0xFF, 0xFF, mac[2], mac[1], mac[0]}, shortAddress,
                 panId, channel);
}

void CC2531::setAddresses(const std::array<uint8_t, 8>& extended, uint16_t shortAddress, uint16_t panId, uint8_t) {
    writeBody({0x02, 0x22, 0x09, 0xE1, 0x1A});
    // Length 3 covers the parameter number and the two value bytes, low byte first: 0x1234 is sent
    // as 34 12.
    writeBody({0x03, 0x22, 0x09, 0x53, uint8_t(shortAddress), uint8_t(shortAddress >> 8)});
    writeBody({0x03, 0x22, 0x09, 0x50, uint8_t(panId), uint8_t(panId >> 8)});
    writeBody({0x09, 0x22, 0x09, 0xE2, extended[0], extended[1], extended[2], extended[3], extended[4], extended[5],
               extended[6], extended[7]});
}

bool CC2531::configureRadio(uint16_t panId, uint8_t channel) {
    // The 38 bytes are the length byte, two command bytes and the 35 payload bytes that 0x23
    // announces. Fields not set below stay zero.
    uint8_t body[38] = {};
    body[0] = 0x23;
    body[1] = 0x22;
    body[2] = 0x03;
    body[7] = uint8_t(panId);
    body[8] = uint8_t(panId >> 8);
    body[9] = channel;
    body[10] = 0;      // channel page
    body[11] = 0x0F;   // beacon order
    body[12] = 0x0F;   // superframe order
    return writeFrame(body, int(sizeof body));
}

bool CC2531::sendData(const addrInfo& source, const addrInfo& destination, const uint8_t* payload, int length,
                      bool acknowledge) {
    // The limit is checked before anything is built, because the lengths below are stored in
    // single bytes.
    if (length < 0 || length > maxPayload || (length > 0 && !payload)) {
        error("CC2531: data request of " + std::to_string(length) + " bytes refused");
        return false;
    }
    // Length byte, two command bytes, 28 bytes of fixed fields, then the data: 10 data bytes make
    // a body of 41 whose first byte is 38.
    std::vector<uint8_t> body(size_t(length) + 31, 0);
    body[0] = uint8_t(length + 28);
    body[1] = 0x22;
    body[2] = 0x05;
    body[3] = uint8_t(destination.mode);
    // The address goes out reversed, address[7] at body[4] and address[0] at body[11].
    for (int i = 0; i < 8; ++i) body[size_t(4 + i)] = destination.address[7 - i];
    body[12] = uint8_t(destination.panId);
    body[13] = uint8_t(destination.panId >> 8);
    body[14] = uint8_t(source.mode);
    body[15] = 0;   // handle
    body[16] = acknowledge ? 1 : 0;
    body[30] = uint8_t(length);
    for (int i = 0; i < length; ++i) body[size_t(31 + i)] = payload[i];
    return writeFrame(body.data(), int(body.size()));
}

// Indexes count the length byte as 0, so the command number is at 2 and an answer's first payload
// byte at 3. Status answers are only logged, unknown commands are ignored, and just a data
// indication reaches onData.
void CC2531::handleFrame(const std::vector<uint8_t>& body, const receiveCallback& onData) {
    if (body.size() < 3) return;
    char text[96];
    switch (body[2]) {
    case 0x10:
        std::snprintf(text, sizeof text, "Time Set: %d", at(body, 3));
        trace(text);
        return;
    case 0x11:
        std::snprintf(text, sizeof text, "Time Get Year: %d", at(body, 12) | (at(body, 13) << 8));
        trace(text);
        return;
    case 0x02:
        std::snprintf(text, sizeof text, "Init Status: %d", at(body, 3));
        trace(text);
        return;
    case 0x01:
        std::snprintf(text, sizeof text, "Reset Status: %d", at(body, 3));
        trace(text);
        return;
    case 0x03:
        std::snprintf(text, sizeof text, "MAC Status: %d", at(body, 3));
        trace(text);
        return;
    case 0x06:
        trace("Enable Callbacks");
        return;
    case 0x09:
        std::snprintf(text, sizeof text, "Parameter Set Status: %d", at(body, 3));
        trace(text);
        return;
    case 0x85:
        break;
    default:
        return;
    }

    // MAC_DATA_IND: the payload length at 46 must match the bytes that came.
    const size_t payloadLength = body.size() > 46 ? body[46] : 0;
    // The size is compared first because the subtraction is unsigned and would wrap for a short
    // body. Extra bytes after the payload are accepted.
    if (body.size() < dataIndicationPayloadAt || body.size() - dataIndicationPayloadAt < payloadLength) {
        ++badIndications;
        error("CC2531: data indication of " + std::to_string(body.size()) + " bytes dropped: payload length " +
              std::to_string(payloadLength));
        return;
    }
    addrInfo source, destination;
    // Mode 2 carries a two-byte address, and only the first two bytes of the record are set. Any
    // other value is taken as an eight-byte address and stored as mode 3.
    auto fill = [&](addrInfo& record, uint8_t mode, size_t from) {
        if (mode == 2) {
            record.mode = 2;
            record.address[0] = body[from];
            record.address[1] = body[from + 1];
        } else {
            record.mode = 3;
            for (size_t i = 0; i < 8; ++i) record.address[i] = body[from + i];
        }
    };
    fill(source, body[3], 4);
    fill(destination, body[12], 13);
    // Low byte first: 34 12 is read as 0x1234.
    source.panId = uint16_t(body[27] | (body[28] << 8));
    destination.panId = uint16_t(body[29] | (body[30] << 8));
    // The payload pointer leads into body, so it is valid only during the call; a callback that
    // needs the data later must copy it.
    if (onData) onData(source, destination, body.data() + dataIndicationPayloadAt, int(payloadLength));
}

} // namespace vq
