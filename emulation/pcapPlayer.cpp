#include "emulation/pcapPlayer.h"

#include "core/util/addressText.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "emulation/parameterText.h"

#include <climits>
#include <cstring>

namespace vq {

namespace {

// The timer event id of the ticks of one chain.
int32_t tickId(uint64_t chain) {
    return int32_t(chain % 0x7fffffff) + 1;
}
constexpr uint32_t pcapMagic = 0xa1b2c3d4u;

uint32_t get32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// The value of a text's leading decimal digits, when there are any.
bool leadingDigits(const std::string& text, long& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        if (value < 100000000) value = value * 10 + (c - '0');
    }
    return true;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool isDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

pcapPlayer::pcapPlayer()
    : protocol("pcap"), timer(std::make_unique<eventTimer>()), rules(std::make_shared<frameRules>()) {}

pcapPlayer::~pcapPlayer() {
    // No tick may run once the members go: the timer's destructor waits for one in progress.
    timer->clearEvents();
    timer.reset();
    std::lock_guard g(playLock);
    if (file) std::fclose(file);
    file = nullptr;
}

bool pcapPlayer::init() {
    return true;
}

bool pcapPlayer::close() {
    stop();
    return true;
}

bool pcapPlayer::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool pcapPlayer::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string pcapPlayer::describe() {
    std::lock_guard g(textMutex);
    return protocol::describe() + "(" + filename + ")";
}

std::string pcapPlayer::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " pcap";
}

void pcapPlayer::setFilename(const std::string& path) {
    std::lock_guard g(textMutex);
    filename = path;
}

bool pcapPlayer::isPlaying() {
    std::lock_guard g(playLock);
    return file != nullptr;
}

int pcapPlayer::getIndex(std::string& key, msg& packet) {
    if (packet.getProtocol() != "pcap") return 0;
    key = "pcap";
    return 1;
}

int pcapPlayer::sendUp(msg&) {
    log(3, "%s: pcapPlayer cannot process in data", "pcapPlayer::sendUp");
    return 2;
}

// ---- parameters ------------------------------------------------------------------------------

std::shared_ptr<const pcapPlayer::frameRules> pcapPlayer::currentRules() {
    std::lock_guard g(textMutex);
    return rules;
}

void pcapPlayer::rebuildRules() {
    auto made = std::make_shared<frameRules>();
    int number = 0;
    std::string tuple;
    if (!streamTuple.empty()) parseStream(std::to_string(streamNumber) + "-" + streamTuple, number, tuple, *made);
    parseFilter(filterText, *made);
    parseReplace(replaceText, *made);
    rules = std::move(made);
}

bool pcapPlayer::parseStream(const std::string& value, int& number, std::string& tuple, frameRules& out) {
    size_t dash = value.find('-');
    if (dash == std::string::npos) return false;
    number = toInt(value.substr(0, dash).c_str());
    tuple = value.substr(dash + 1);
    out.stream = false;
    std::vector<std::string> f = splitAt(tuple, '-');
    if (f.size() != 6) return true;
    bool v6 = false;
    if (!isValidMacText(f[0].c_str(), 6) || !isValidMacText(f[3].c_str(), 6) ||
        !isAddressWithPort(f[1].c_str(), v6) || v6 || !isAddressWithPort(f[4].c_str(), v6) || v6 ||
        !isDecimal(f[2]) || !isDecimal(f[5]))
        return true;
    textToMac(f[0].c_str(), out.sourceMac, false);
    textToMac(f[3].c_str(), out.destinationMac, false);
    textToIpv4(f[1].c_str(), out.sourceIp);
    textToIpv4(f[4].c_str(), out.destinationIp);
    out.sourcePort = uint16_t(toInt(f[2].c_str()));
    out.destinationPort = uint16_t(toInt(f[5].c_str()));
    out.stream = true;
    return true;
}

void pcapPlayer::parseFilter(const std::string& text, frameRules& out) {
    out.filter.clear();
    if (text.empty()) return;
    for (const std::string& item : splitAt(text, ',')) {
        size_t blank = item.find(' ');
        if (blank == std::string::npos) continue;
        out.filter.push_back({long(toInt(item.substr(0, blank).c_str())),
                              uint8_t(toInt(item.substr(blank + 1).c_str()) & 0xff)});
    }
}

void pcapPlayer::parseReplace(const std::string& text, frameRules& out) {
    out.rewrites.clear();
    if (text.empty()) return;
    for (const std::string& item : splitAt(text, ',')) {
        size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        const std::string from = item.substr(0, equals), to = item.substr(equals + 1);
        frameRules::rewriteItem r{};
        bool v6a = false, v6b = false;
        long a = 0, b = 0;
        // One kind per item, tried in this order: an address also begins with digits.
        if (isValidMacText(from.c_str(), 6) && isValidMacText(to.c_str(), 6)) {
            r.what = frameRules::rewriteItem::mac;
            textToMac(from.c_str(), r.from, false);
            textToMac(to.c_str(), r.to, false);
        } else if (isAddressWithPort(from.c_str(), v6a) && isAddressWithPort(to.c_str(), v6b)) {
            if (v6a || v6b) continue;   // frames are taken as IPv4
            r.what = frameRules::rewriteItem::address;
            textToIpv4(from.c_str(), r.from);
            textToIpv4(to.c_str(), r.to);
        } else if (leadingDigits(from, a) && leadingDigits(to, b) && a > 0 && b > 0) {
            r.what = frameRules::rewriteItem::port;
            r.fromPort = uint16_t(a);
            r.toPort = uint16_t(b);
        } else {
            continue;
        }
        out.rewrites.push_back(r);
    }
}

std::string pcapPlayer::get() {
    std::string out = protocol::get();
    const std::string id = getId();
    std::lock_guard g(textMutex);
    auto add = [&](const char* access, const char* key, const std::string& value) {
        if (!out.empty()) out += "\n";
        out += std::string(access) + " " + id + " " + key + " " + value;
    };
    if (!filename.empty()) add("set", "Filename", quotedValue(filename));
    if (!streamTuple.empty()) add("read", "Stream", std::to_string(streamNumber));
    if (!l3Destination.empty()) add("set", "L3_Dst", quotedValue(l3Destination));
    if (!l4Destination.empty()) add("set", "L4_Dst", quotedValue(l4Destination));
    if (!packetTag.empty()) add("set", "Pkt_Id", quotedValue(packetTag));
    if (!filterText.empty()) add("set", "Filter", quotedValue(filterText));
    if (!replaceText.empty()) add("set", "Replace", quotedValue(replaceText));
    if (!initText.empty()) add("set", "Init", quotedValue(initText));
    if (!endText.empty()) add("set", "End", quotedValue(endText));
    add("set", "Counter", std::to_string(counter.load()));
    add("set", "Play_On_Media", quotedValue(playOnMedia ? "1" : "0"));
    add("set", "Timing", std::to_string(timing.load()));
    return out;
}

bool pcapPlayer::set(const std::string& key, const std::string& value) {
    if (key == "Filename") {
        std::string path, error;
        if (!value.empty() && !resolveSafePath(value, path, error)) {
            log(3, "%s: file '%s' refused: %s", "pcapPlayer::set", value.c_str(), error.c_str());
            return false;
        }
        setFilename(path);
        return true;
    }
    if (key == "Counter") {
        counter = toInt(value.c_str());
        return true;
    }
    if (key == "Timing") {
        timing = toInt(value.c_str());
        return true;
    }
    if (key == "Play_On_Media") {
        playOnMedia = toInt(value.c_str()) != 0;
        return true;
    }
    std::lock_guard g(textMutex);
    std::string* text = nullptr;
    if (key == "L3_Dst") text = &l3Destination;
    else if (key == "L4_Dst") text = &l4Destination;
    else if (key == "Pkt_Id") text = &packetTag;
    else if (key == "Init") text = &initText;
    else if (key == "End") text = &endText;
    if (text) {
        *text = value;
        return true;
    }
    if (key == "Filter" || key == "Replace") {
        (key == "Filter" ? filterText : replaceText) = value;
        rebuildRules();
        return true;
    }
    if (key == "Stream") {
        frameRules scratch;
        int number = 0;
        std::string tuple;
        if (!parseStream(value, number, tuple, scratch)) return false;
        streamNumber = number;
        streamTuple = tuple;
        rebuildRules();
        return true;
    }
    return protocol::set(key, value);
}

// ---- commands ----------------------------------------------------------------------------------

bool pcapPlayer::query(const std::vector<std::string>& words, std::string& result) {
    if (!words.empty()) {
        const std::string& command = words[0];
        if (command == "Start_Playing") {
            if (uint64_t started = start()) {
                // Scheduled outside the play lock: a tick holds the timer's lock when it takes it.
                schedule(1, started);
                result = "started";
                return true;
            }
        } else if (command == "Stop_Playing") {
            if (stop()) {
                result = "stopped";
                return true;
            }
        } else if (command == "Pause_Playing") {
            bool expected = true;
            if (running.compare_exchange_strong(expected, false)) {
                result = "paused";
                return true;
            }
        } else if (command == "Resume_Playing") {
            bool expected = false;
            if (running.compare_exchange_strong(expected, true)) {
                result = "resumed";
                return true;
            }
        }
    }
    return protocol::query(words, result);
}

void pcapPlayer::onMediaState(protocol*, bool on) {
    if (!playOnMedia) return;
    std::string reply;
    query({on ? "Start_Playing" : "Stop_Playing"}, reply);
}

uint64_t pcapPlayer::start() {
    std::lock_guard g(playLock);
    return startLocked(true);
}

bool pcapPlayer::stop() {
    uint64_t ended;
    {
        std::lock_guard g(playLock);
        ended = chain;
        if (!stopLocked()) return false;
    }
    // The pending tick of the ended chain goes too (outside the play lock, see start).
    if (ended) timer->removeEvent(tickId(ended));
    return true;
}

uint64_t pcapPlayer::startLocked(bool firstPass) {
    std::string name;
    {
        std::lock_guard g(textMutex);
        name = filename;
    }
    if (file || name.empty()) return 0;
    file = std::fopen(name.c_str(), "rbe");
    if (!file) {
        log(3, "%s: cannot open %s", "pcapPlayer::start", name.c_str());
        return 0;
    }
    currentFrame.clear();
    previousSeconds = previousMicros = 0;
    uint8_t header[24];
    if (!readExact(header, sizeof header) || get32(header) != pcapMagic) {
        log(3, "%s: wrong magic number!", "pcapPlayer::start");
        stopLocked();
        return 0;
    }
    if (firstPass) {
        const int32_t passes = counter;
        remainingPasses = passes == -1 || passes == 0 ? -1 : passes - 1;
    }
    recordNumber = 0;
    chain = ++chains;
    const uint64_t started = chain;
    // Raised last: an action of the event may stop playing again.
    event("%s %s ()\n", "started", name.c_str());
    return started;
}

bool pcapPlayer::stopLocked() {
    if (!file) return false;
    std::string name;
    {
        std::lock_guard g(textMutex);
        name = filename;
    }
    std::fclose(file);
    file = nullptr;
    chain = 0;
    // Raised once the file is closed: an action of the event may start playing again.
    event("%s %s ()\n", "stopped", name.c_str());
    return true;
}

void pcapPlayer::schedule(uint32_t ms, uint64_t forChain) {
    timer->addEvent(0, ms, [this, forChain](vq::event&) {
        tick(forChain);
        return true;
    }, nullptr, tickId(forChain));
}

bool pcapPlayer::readExact(void* to, size_t count) {
    return count == 0 || std::fread(to, 1, count, file) == count;
}

// One timer event: sends the frame chosen by the previous tick, then chooses the next one and
// schedules the tick that sends it.
void pcapPlayer::tick(uint64_t forChain) {
    std::lock_guard g(playLock);
    if (!file || forChain != chain) return;
    if (!running) {
        schedule(5, forChain);
        return;
    }
    const bool firstFrame = currentFrame.empty();
    if (!firstFrame) {
        auto packet = std::make_unique<msg>();
        packet->setData(currentFrame.data(), int(currentFrame.size()));
        down(nullptr, std::move(packet));
        // Sending may have run a command of this layer (an event action): the chain may be over.
        if (!file || forChain != chain) return;
    }

    std::string firstText, lastText;
    {
        std::lock_guard t(textMutex);
        firstText = initText;
        lastText = endText;
    }
    const uint32_t first = uint32_t(toInt(firstText.c_str()));
    const uint32_t last = lastText.empty() ? UINT32_MAX : uint32_t(toInt(lastText.c_str()));
    std::shared_ptr<const frameRules> r = currentRules();
    const bool streamCheck = r->stream && findLower("rtp") != nullptr;

    uint8_t header[16];
    uint32_t seconds = 0, micros = 0, captured = 0, wire = 0;
    for (;;) {
        if (!readExact(header, sizeof header)) {
            // End of the pass: stop, and play the file again while passes remain.
            stopLocked();
            if (remainingPasses == -1 || remainingPasses > 0) {
                if (uint64_t next = startLocked(false)) {
                    if (remainingPasses > 0) --remainingPasses;
                    schedule(1, next);
                }
            }
            return;
        }
        seconds = get32(header);
        micros = get32(header + 4);
        captured = get32(header + 8);
        wire = get32(header + 12);
        if (captured > maxRecord) {
            log(3, "%s: hmmm... corrupted frame", "pcapPlayer::play");
            stopLocked();
            return;
        }
        readBuffer.resize(captured);
        if (!readExact(readBuffer.data(), captured)) {
            readBuffer.clear();
            continue;   // the next header read ends the pass
        }
        ++recordNumber;
        if (recordNumber < first || recordNumber > last) continue;
        if (!checkFrame(readBuffer.data(), readBuffer.size(), *r, streamCheck, false)) continue;
        break;
    }
    if (previousSeconds == 0) {
        previousSeconds = seconds;
        previousMicros = micros;
    }
    if (captured != wire) {
        // A cut record cannot be replayed as it was on the wire.
        log(3, "%s: record %u holds %u of %u bytes, playing stopped", "pcapPlayer::play", recordNumber, captured,
            wire);
        stopLocked();
        return;
    }
    int64_t gap = 1;
    if (!firstFrame) {
        gap = ((int64_t(seconds) - int64_t(previousSeconds)) * 1000000 + (int64_t(micros) - int64_t(previousMicros))) /
              1000;
        const int32_t scale = timing;
        if (scale != 100) {
            // Time stamps decades apart times a large percentage do not fit: the gap saturates.
            int64_t scaled;
            if (__builtin_mul_overflow(gap, int64_t(scale), &scaled))
                scaled = (gap < 0) != (scale < 0) ? INT64_MIN : INT64_MAX;
            gap = scaled / 100;
        }
    }
    currentFrame.assign(readBuffer.begin(), readBuffer.end());
    previousSeconds = seconds;
    previousMicros = micros;
    schedule(gap <= 0 ? 0 : gap > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(gap), forChain);
}

// ---- frames -----------------------------------------------------------------------------------

bool pcapPlayer::checkFrame(uint8_t* frame, size_t length, const frameRules& r, bool streamCheck, bool rewrite) {
    auto port = [&](size_t at) { return uint16_t(frame[at] << 8 | frame[at + 1]); };
    if (streamCheck && r.stream) {
        if (length > 14 && (std::memcmp(frame, r.destinationMac, 6) != 0 || std::memcmp(frame + 6, r.sourceMac, 6) != 0))
            return false;
        if (length > 34 &&
            (std::memcmp(frame + 26, r.sourceIp, 4) != 0 || std::memcmp(frame + 30, r.destinationIp, 4) != 0))
            return false;
        if (length > 42 && (port(34) != r.sourcePort || port(36) != r.destinationPort)) return false;
    }
    for (const auto& item : r.filter) {
        // An offset outside the frame matches nothing.
        if (item.offset < 0 || size_t(item.offset) >= length || frame[item.offset] != item.value) return false;
    }
    if (!rewrite) return true;
    for (const auto& item : r.rewrites) {
        switch (item.what) {
        case frameRules::rewriteItem::mac:
            if (length > 14) {
                if (std::memcmp(frame, item.from, 6) == 0) std::memcpy(frame, item.to, 6);
                if (std::memcmp(frame + 6, item.from, 6) == 0) std::memcpy(frame + 6, item.to, 6);
            }
            break;
        case frameRules::rewriteItem::address:
            if (length > 34) {
                if (std::memcmp(frame + 26, item.from, 4) == 0) std::memcpy(frame + 26, item.to, 4);
                if (std::memcmp(frame + 30, item.from, 4) == 0) std::memcpy(frame + 30, item.to, 4);
            }
            break;
        case frameRules::rewriteItem::port:
            if (length > 42) {
                for (size_t at : {size_t(34), size_t(36)})
                    if (port(at) == item.fromPort) {
                        frame[at] = uint8_t(item.toPort >> 8);
                        frame[at + 1] = uint8_t(item.toPort & 0xff);
                    }
            }
            break;
        }
    }
    return true;
}

int pcapPlayer::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    std::string tag, l3, l4;
    {
        std::lock_guard g(textMutex);
        tag = packetTag.empty() ? std::string("pcap") : packetTag;
        l3 = l3Destination;
        l4 = l4Destination;
    }
    packet->setProtocol(tag);
    if (!l3.empty()) packet->setL3Destination(l3);
    if (!l4.empty()) packet->setL4Destination(l4);

    std::shared_ptr<const frameRules> r = currentRules();
    const bool streamCheck = r->stream && findLower("rtp") != nullptr;
    const bool rewrite = !r->rewrites.empty() && lower && lower->baseObject::getName() == "phy";
    const int length = packet->getLength(-1);
    if (length > 0 && packet->getData(-1) &&
        !checkFrame(packet->getData(-1), size_t(length), *r, streamCheck, rewrite))
        return 0;
    if (!lower) return 0;
    const int headers = lower->totalHeaderSize();
    if (headers > 0) {
        if (headers > length) {
            log(3, "%s: frame of %d bytes is shorter than the %d header bytes below", "pcapPlayer::sendDown", length,
                headers);
            return 0;
        }
        packet->stripHeader(headers, 0);
    }
    return lower->down(this, std::move(packet));
}

} // namespace vq
