#pragma once
// A controller's session over TCP for the tests that drive an agent against the Linux kernel at
// the other end of a veth pair: command replies and events, programs started and ended by the
// test (tcpdump, tshark, socat), classic pcap files read frame by frame, and listing values.
#include "agentTestUtil.h"
#include "common/shellSpawn.h"
#include "common/tempFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vq::test {

using frame = std::vector<uint8_t>;

// A controller's session: sends command lines and splits what arrives into replies and events.
class controller {
public:
    explicit controller(uint16_t port) : link(port) {}
    bool connected() const { return link.isConnected(); }

    // Sends one line; the reply text (without its end marker) and whether it ended with "ok".
    bool command(const std::string& line, std::string& reply) {
        reply.clear();
        if (!link.send(line + "\n")) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < end) {
            std::string block;
            int kind = readBlock(block);
            if (kind < 0) return false;
            if (kind == 0) continue;   // an event
            reply += block;
            return kind == 1;
        }
        return false;
    }
    // The reply to a command that must succeed ("" when it did not).
    std::string ok(const std::string& line) {
        std::string reply;
        bool good = command(line, reply);
        EXPECT_TRUE(good) << line << " => " << reply;
        if (!reply.empty() && reply.back() == '\n') reply.pop_back();
        return good ? reply : std::string();
    }
    // Waits (bounded) for an event line that holds the text; the line, or "" when none came.
    std::string waitEvent(const std::string& text, int ms = waitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (const std::string& e : events)
                if (e.find(text) != std::string::npos) return e;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now()).count());
            if (left <= 0) return std::string();
            std::string block;
            int kind = readBlock(block, left);
            if (kind < 0) continue;
            if (kind != 0) replies.push_back(block);
        }
    }
    size_t countEvents(const std::string& text) {
        return size_t(std::count_if(events.begin(), events.end(),
                                    [&](const std::string& e) { return e.find(text) != std::string::npos; }));
    }
    // Reads whatever events arrive within the time.
    void collect(int ms) { waitEvent("\x01never\x01", ms); }
    // Every event received so far, oldest first.
    const std::vector<std::string>& allEvents() const { return events; }

private:
    // One framed block: 0 an event (kept), 1 an "ok" reply, 2 an "error" reply, -1 nothing in time.
    // A block cut at a wait's end stays for the next wait, which finds it whole.
    int readBlock(std::string& text, int ms = waitMs) {
        static const std::string blockEnd = "-!-!-!-!-\n";
        size_t end = partial.find(blockEnd);
        if (end == std::string::npos) {
            partial += link.readUntil(blockEnd, ms);
            end = partial.find(blockEnd);
            if (end == std::string::npos) return -1;
        }
        const std::string block = partial.substr(0, end + blockEnd.size());
        partial.erase(0, block.size());
        for (auto [marker, kind] : {std::pair{eventLine, 0}, {okLine, 1}, {errorLine, 2}}) {
            if (block.size() >= marker.size() &&
                block.compare(block.size() - marker.size(), marker.size(), marker) == 0) {
                text = block.substr(0, block.size() - marker.size());
                if (kind == 0) events.push_back(text);
                return kind;
            }
        }
        return -1;   // a framing line of no known kind
    }

    tcpClient link;
    std::vector<std::string> events;
    std::vector<std::string> replies;   // replies that arrived while waiting for events
    std::string partial;   // what arrived of blocks not yet taken
};

// A program started by the test through the shell and ended by it (SIGTERM, then waited for).
class child {
public:
    explicit child(const std::string& shellCommand) : pid(spawnShell("exec " + shellCommand)) {}
    ~child() { stop(); }
    // SIGTERM, then SIGKILL for a program that does not end within 10 s.
    void stop() {
        if (pid <= 0) return;
        endChild(pid);
        pid = -1;
    }
    bool started() const { return pid > 0; }

private:
    pid_t pid = -1;
};


// The frames of a classic pcap file (either byte order, micro- or nanosecond time stamps);
// empty when the file is not one. Every length is checked against the bytes present.
inline std::vector<frame> readPcapFrames(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<frame> out;
    if (bytes.size() < 24) return out;
    auto u32 = [&](size_t at, bool swapped) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return swapped ? __builtin_bswap32(v) : v;
    };
    const uint32_t magic = u32(0, false);
    bool swapped;
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) swapped = false;
    else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) swapped = true;
    else return out;
    for (size_t at = 24; at + 16 <= bytes.size();) {
        const uint32_t captured = u32(at + 8, swapped);
        at += 16;
        if (captured > bytes.size() - at) break;
        out.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + captured));
        at += captured;
    }
    return out;
}

inline bool isIcmpEcho(const frame& f, uint8_t type) {
    return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[14 + (f[14] & 0x0f) * 4] == type;
}

// The value of one line "<mode> <id> <name> <value>" of a "get" listing.
inline std::string listed(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string mode, id, key, value;
        words >> mode >> id >> key;
        std::getline(words, value);
        if (key == name) return value.empty() ? value : value.substr(1);
    }
    return std::string();
}

} // namespace vq::test
