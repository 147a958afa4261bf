// The commands that every layer understands ("query" words): sending bytes down, listing the
// event filters, closing the trace, making extra instances, resetting and unblocking.
#include "core/protocol.h"
#include "core/util/safePath.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace vq {

namespace {

// Most bytes that Inject_Raw_Data reads from a file.
constexpr size_t maxInjectFile = 65535;

// Reads at most `limit` bytes of a regular file; empty when it cannot be read.
std::string readFileBytes(const std::string& path, size_t limit) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return out;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        out.resize(limit);
        size_t have = 0;
        while (have < limit) {
            ssize_t n = read(fd, out.data() + have, limit - have);
            if (n <= 0) break;
            have += size_t(n);
        }
        out.resize(have);
    }
    ::close(fd);
    return out;
}

} // namespace

namespace {

// The first reason a layer gave for a send that failed on this thread.
thread_local std::string sendFailure;

} // namespace

void protocol::noteSendFailure(const std::string& reason) {
    if (sendFailure.empty()) sendFailure = reason.empty() ? std::string("not sent") : reason;
}

std::string protocol::takeSendFailure() {
    return std::exchange(sendFailure, std::string());
}

bool protocol::sendFailureNoted() {
    return !sendFailure.empty();
}

bool protocol::sendCommandPacket(std::unique_ptr<msg> packet, std::string& result) {
    takeSendFailure();
    const int length = packet->getLength(-1);
    down(nullptr, std::move(packet));
    std::string why = takeSendFailure();
    // A layer that holds a packet back (a delay) or drops it on purpose (a loss) answers 0 as
    // well: only a layer that could not send tells so. A reason told below a layer that
    // answered 1 counts too: a transport that queued the packet (lwIP waiting for an ARP
    // answer) took it, but what it sent for it did not leave.
    if (why.empty()) return true;
    log(3, "%s: %d bytes not sent: %s", "protocol::query", length, why.c_str());
    result = "not sent: " + why;
    return false;
}

bool protocol::query(const std::vector<std::string>& words, std::string& result) {
    if (words.empty()) return false;
    const std::string& command = words[0];

    // Send,<hex>[,<L3 destination>[,<L4 destination>]]: served by the addressed layer itself,
    // before the access id is resolved.
    if (command.compare(0, 4, "Send") == 0) {
        std::vector<std::string> items;
        splitList(command, items);
        if (items.size() >= 2) {
            const std::string& hex = items[1];
            log(7, "%s: encoding buffer (len:%d)\n%s", "protocol::query", int(hex.size()), hex.c_str());
            std::vector<uint8_t> bytes(hex.size() / 2 + 1);
            int count = 0;
            hexTextToBytes(hex, bytes.data(), count);
            log(7, "%s: sending buffer (len:%d)", "protocol::query", count);
            auto packet = std::make_unique<msg>();
            packet->setData(bytes.data(), count);
            packet->setAccessId(accessId);
            if (items.size() > 2) packet->setL3Destination(items[2]);
            if (items.size() > 3) packet->setL4Destination(items[3]);
            if (!sendCommandPacket(std::move(packet), result)) return false;
            result = "ok";
            return true;
        }
    }

    bool failed = false;
    protocol* target = checkAccessId(failed, false, std::string());
    if (failed) {
        log(3, "%s: failed to query", "protocol::query");
        return false;
    }
    if (target && target != this) return target->query(words, result);

    if (words.size() == 1) {
        if (command == "List_Event_Filter") {
            localLockGuard hold(upperLock);
            if (eventFilters.empty()) return false;
            std::string out;
            for (auto& [number, filter] : eventFilters) {
                if (!out.empty()) out += "\n";
                out += std::to_string(number) + ") " + filter.first + " \"" + escapeQuotes(filter.second) + "\"";
            }
            result = out;
            return true;
        }
        if (command == "Stop_Trace") {
            close();
            result = "ok";
            return true;
        }
        if (command == "New_Instances") {
            // Every controller sends it to every layer it makes: a layer type without extra
            // instances has none to make, which is no failure.
            if (!multiInstance) {
                result = "ok";
                return true;
            }
            for (int i = 0; i < maxInstances - 1; ++i) {
                protocol* instance = newInstance();
                if (!instance) break;
                instance->init();
                log(7, "creating new instance %d (%p)", i, static_cast<void*>(instance));
            }
            // Each extra instance gets the layer and every extra instance as its list, made
            // afresh so that a repeated command leaves no doubled entries.
            for (protocol* instance : instances) instance->instances.clear();
            linkInstances();
            result = "ok";
            return true;
        }
        if (command == "reset") {
            reset();
            result = "ok";
            return true;
        }
        if (command == "Unblock") {
            unblockEvent();
            result = "ok";
            return true;
        }
        return false;
    }

    // Inject_Raw_Data <L2> <L3> <L4> <payload> | <L2> <L3> <L4> hex <hex> | <L2> <L3> <L4> file <name>
    if (command == "Inject_Raw_Data" && (words.size() == 5 || words.size() == 6)) {
        auto packet = std::make_unique<msg>();
        if (words[1] != "empty") packet->setL2Destination(words[1]);
        if (words[2] != "empty") packet->setL3Destination(words[2]);
        if (words[3] != "empty") packet->setL4Destination(words[3]);
        std::string payload;
        if (words.size() == 6 && words[4] == "hex") {
            std::vector<uint8_t> bytes(words[5].size() / 2 + 2);
            int count = hexPairsToBytes(words[5].c_str(), bytes.data());
            payload.assign(reinterpret_cast<const char*>(bytes.data()), size_t(count));
        } else if (words.size() == 6 && words[4] == "file") {
            std::string path, error;
            if (!resolveSafePath(words[5], path, error)) {
                log(3, "%s: %s", "protocol::query", error.c_str());
                result = error;
                return false;
            }
            if (!path.empty()) payload = readFileBytes(path, maxInjectFile);
        } else {
            payload = words[4];
        }
        // The payload counts up to its first zero byte.
        size_t zero = payload.find('\0');
        if (zero != std::string::npos) payload.resize(zero);
        if (payload.empty()) return false;
        packet->setData(payload.data(), int(payload.size()));
        if (!sendCommandPacket(std::move(packet), result)) return false;
        result = std::to_string(payload.size()) + " bytes sent";
        return true;
    }
    return false;
}

} // namespace vq
