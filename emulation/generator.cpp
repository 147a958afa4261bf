#include "emulation/generator.h"

#include "core/util/textConversion.h"
#include "emulation/playerControl.h"

#include <cstring>
#include <numeric>

namespace vq {

namespace {

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

// The comma-separated decimal values of a text, read like atoi; missing ones are 0.
std::vector<int> values(const std::string& text, size_t wanted) {
    std::vector<int> out;
    size_t start = 0;
    while (out.size() < wanted) {
        if (start > text.size()) {
            out.push_back(0);
            continue;
        }
        size_t comma = text.find(',', start);
        out.push_back(toInt(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start).c_str()));
        start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    }
    return out;
}

} // namespace

generator::generator() : protocol("generator"), timer(std::make_unique<eventTimer>()) {
    multiInstance = true;
}

generator::~generator() {
    // The tick ends before the layer goes: the timer's destructor waits for one in progress.
    timer->clearEvents();
    timer.reset();
}

bool generator::init() {
    timer->addEvent(1, periodMs, [this](vq::event&) {
        tick();
        return true;
    });
    return true;
}

bool generator::close() {
    // Before any layer of the graph goes: the layers are deleted one by one afterwards, and a
    // tick sends through the layers below. Waits for a tick in progress.
    timer->clearEvents();
    return protocol::close();
}

protocol* generator::clone() {
    auto* twin = new generator();
    std::lock_guard g(lock);
    twin->paused = paused;
    twin->playing = playing;
    return twin;
}

bool generator::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool generator::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string generator::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " generator";
}

int generator::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

int generator::sendUp(msg&) {
    log(3, "%s: generator cannot process in data, forward up", "generator::sendUp");
    return 1;
}

int generator::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    {
        std::lock_guard g(lock);
        // Audio from above waits while the generator's own sound is on.
        if ((current.kind != 0 || state != 0) && !paused) return 0;
    }
    packet->setProtocol("player");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

bool generator::isPlaying() {
    std::lock_guard g(lock);
    return playing;
}

int generator::queueState() {
    std::lock_guard g(lock);
    return state;
}

// ---- tones -----------------------------------------------------------------------------------

bool generator::makeSingle(uint32_t frequency, signal& out) {
    if (frequency == 0 || frequency > uint32_t(sampleRate)) return false;
    // Whole cycles, as for a pair: one truncated period (8000 / 425 = 18 samples) replayed
    // would play 444 Hz instead of 425. The shortest whole number of cycles spans 8000 /
    // gcd(8000, f) samples (425 Hz: 17 cycles in 320), at most one second.
    const uint32_t rate = uint32_t(sampleRate);
    const uint32_t count = rate / std::gcd(rate, frequency);
    out = signal{};
    out.kind = 2;
    out.frequency1 = frequency;
    out.samples.resize(count);
    ToneGenerator().GenerateSingle(frequency, out.samples.data(), count, 2);
    return true;
}

bool generator::makeDual(uint32_t frequency1, uint32_t frequency2, signal& out) {
    const uint32_t rate = uint32_t(sampleRate);
    if (frequency1 == 0 || frequency2 == 0 || frequency1 > rate || frequency2 > rate) return false;
    // The table holds whole cycles of both tones, so that its repetition is the pair itself: the
    // shortest such length divides the rate, so it never exceeds one second. (The product of the
    // two truncated periods would break both tones at every repetition, and a DTMF receiver
    // would not recognise the pair.)
    const uint32_t count = std::lcm(rate / std::gcd(rate, frequency1), rate / std::gcd(rate, frequency2));
    if (count == 0 || count > maxTableSamples) return false;
    out = signal{};
    out.kind = 3;
    out.frequency1 = frequency1;
    out.frequency2 = frequency2;
    out.samples.resize(count);
    ToneGenerator().GenerateDual(frequency1, frequency2, out.samples.data(), count, 2);
    return true;
}

bool generator::parseItem(const std::string& item, queuedTone& out) {
    out = queuedTone{};
    auto keyword = [&](const char* word) {
        size_t n = std::strlen(word);
        return item.size() > n && item.compare(0, n, word) == 0;
    };
    if (keyword("dtmf")) {
        // The digit stands right after the separator; the character after it is skipped.
        out.tone.kind = 1;
        out.tone.digit = item.size() > 5 ? item[5] : 0;
        std::vector<int> v = values(item.size() > 7 ? item.substr(7) : std::string(), 2);
        out.on = v[0];
        out.off = v[1];
        return out.tone.digit != 0;
    }
    if (keyword("single")) {
        std::vector<int> v = values(item.substr(7), 3);
        if (v[0] < 0 || !makeSingle(uint32_t(v[0]), out.tone)) return false;
        out.on = v[1];
        out.off = v[2];
        return true;
    }
    if (keyword("double")) {
        std::vector<int> v = values(item.substr(7), 4);
        if (v[0] < 0 || v[1] < 0 || !makeDual(uint32_t(v[0]), uint32_t(v[1]), out.tone)) return false;
        out.on = v[2];
        out.off = v[3];
        return true;
    }
    return true;
}

void generator::setSignal(signal tone) {
    bool changed = false;
    if (!playing && tone.kind != 0) {
        current = std::move(tone);
        playing = true;
        changed = true;
        switch (current.kind) {
        case 1:
            event("%s %s (%c)\n", "start", "dtmf", current.digit);
            break;
        case 2:
            event("%s %s (%d)\n", "start", "single", int(current.frequency1));
            break;
        default:
            event("%s %s (%d,%d)\n", "start", "double", int(current.frequency1), int(current.frequency2));
            break;
        }
    } else if (playing && tone.kind == 0) {
        // The current signal stays until the next tick has sent its last packet.
        playing = false;
        changed = true;
        event("%s\n", "stop");
    }
    if (changed) onToneState();
}

void generator::stopSignal() {
    setSignal(signal{});
}

void generator::playDtmf(const std::string& digits, int32_t duration) {
    if (digits.empty()) {
        stopSignal();
        return;
    }
    signal tone;
    tone.kind = 1;
    tone.digit = digits[0];
    tone.remaining = duration;
    tone.duration = duration;
    tone.further = digits.substr(1);
    // A digit always replaces whatever plays.
    playing = false;
    setSignal(std::move(tone));
}

void generator::startNext() {
    countdown = queue.front().on;
    state = 1;
    setSignal(queue.front().tone);
}

void generator::onToneState() {
    if (!lower || lower->baseObject::getName() != "player") return;
    auto* player = dynamic_cast<playerControl*>(lower);
    if (!player) return;
    if (playing) player->pause();
    else player->resume();
}

void generator::tick() {
    std::lock_guard g(lock);
    if (state == 1) {
        countdown -= periodMs;
        if (countdown <= 0) {
            // A "Play" without items may have emptied the queue meanwhile.
            state = 2;
            countdown = queue.empty() ? 0 : queue.front().off;
            if (!queue.empty()) queue.pop_front();
            stopSignal();
        }
    } else if (state == 2) {
        countdown -= periodMs;
        if (countdown <= 0) {
            if (queue.empty()) state = 0;
            else startNext();
        }
    }
    if ((current.kind == 0 && state == 0) || paused) return;

    auto packet = std::make_unique<msg>();
    if (current.kind == 1) {
        uint8_t record[dtmfRecordSize] = {};
        put32(record, 1);
        put32(record + 4, uint8_t(current.digit));
        put32(record + 8, uint32_t(periodMs));
        // Every digit of a string ends with its own end record, so that the layer below sends
        // each as an event of its own: a key that changed inside one event would leave the
        // far end with only the last.
        bool digitEnded = false;
        if (current.remaining != 0) {
            current.remaining -= periodMs;
            if (current.remaining <= 0) {
                digitEnded = true;
                if (!current.further.empty()) playDtmf(std::string(current.further), current.duration);
                else stopSignal();
            }
        }
        put32(record + 12, digitEnded || !playing ? 1 : 0);
        packet->setData(record, dtmfRecordSize);
    } else {
        int16_t samples[samplesPerPacket] = {};
        if (current.kind == 2 || current.kind == 3) {
            const uint32_t count = uint32_t(current.samples.size());
            uint32_t position = current.position;
            for (int i = 0; i < samplesPerPacket && count; ++i) {
                if (position >= count) position = 0;
                samples[i] = current.samples[position++];
            }
            current.position = position;
        }
        uint8_t bytes[samplesPerPacket * 2];
        for (int i = 0; i < samplesPerPacket; ++i) {
            bytes[2 * i] = uint8_t(uint16_t(samples[i]) & 0xff);
            bytes[2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
        }
        packet->setData(bytes, int(sizeof bytes));
    }
    // A stopped signal has sent its last packet.
    if (!playing) current = signal{};

    packet->setProtocol("player");
    if (maxInstances > 1) packet->setAccessId(getPeerId());
    if (lower) lower->down(this, std::move(packet));
}

// ---- commands -------------------------------------------------------------------------------

bool generator::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    if (words.empty()) return false;

    std::vector<std::string> w = words;
    const std::string& first = words[0];
    const bool control = equalsNoCase(first.c_str(), "Stop_Playing") || equalsNoCase(first.c_str(), "Pause") ||
                         equalsNoCase(first.c_str(), "Resume") || equalsNoCase(first.c_str(), "Play");
    if (w.size() == 1 && !control && first.compare(0, 4, "dtmf") == 0) {
        // One word "dtmf<separator><digits> [duration]": split into the command's words.
        w = {"dtmf"};
        std::string rest = first.size() > 5 ? first.substr(5) : std::string();
        size_t start = 0;
        while (start < rest.size()) {
            size_t blank = rest.find(' ', start);
            if (blank == std::string::npos) blank = rest.size();
            if (blank > start) w.push_back(rest.substr(start, blank - start));
            start = blank + 1;
        }
    }
    const std::string& command = w[0];

    std::lock_guard g(lock);
    if (equalsNoCase(command.c_str(), "Stop_Playing")) {
        stopSignal();
        result = "stopped";
        return true;
    }
    if (equalsNoCase(command.c_str(), "Pause")) {
        paused = true;
        result = "paused";
        return true;
    }
    if (equalsNoCase(command.c_str(), "Resume")) {
        paused = false;
        result = "resumed";
        return true;
    }
    if (equalsNoCase(command.c_str(), "Play")) {
        std::deque<queuedTone> items;
        for (size_t i = 1; i < w.size(); ++i) {
            queuedTone item;
            if (!parseItem(w[i], item)) {
                log(3, "%s: item '%s' refused", "generator::query", w[i].c_str());
                return false;
            }
            items.push_back(std::move(item));
        }
        queue = std::move(items);
        if (queue.empty()) return false;
        startNext();
        result = "queued";
        return true;
    }
    if (w.size() < 2) return false;
    if (command == "dtmf") {
        int32_t duration = w.size() > 2 ? toInt(w[2].c_str()) : 0;
        // Without a length a digit plays until it is stopped, which would leave the further
        // digits of a string unplayed: each digit of a string then lasts a key press.
        if (duration == 0 && w[1].size() > 1) duration = keyPressMs;
        playDtmf(w[1], duration);
        result = "dtmf as " + w[1];
        return true;
    }
    if (command == "single") {
        const int frequency = toInt(w[1].c_str());
        if (frequency == 0) {
            stopSignal();
        } else {
            signal tone;
            if (frequency < 0 || !makeSingle(uint32_t(frequency), tone)) {
                log(3, "%s: tone of %d Hz refused", "generator::query", frequency);
                return false;
            }
            setSignal(std::move(tone));
        }
        result = "single as " + w[1];
        return true;
    }
    if (command == "double") {
        size_t blank = w[1].find(' ');
        if (blank == std::string::npos) return false;
        const int f1 = toInt(w[1].substr(0, blank).c_str()), f2 = toInt(w[1].substr(blank + 1).c_str());
        if (f1 == 0 || f2 == 0) {
            stopSignal();
        } else {
            signal tone;
            if (f1 < 0 || f2 < 0 || !makeDual(uint32_t(f1), uint32_t(f2), tone)) {
                log(3, "%s: tone of %d and %d Hz refused", "generator::query", f1, f2);
                return false;
            }
            setSignal(std::move(tone));
        }
        result = "double as " + std::to_string(f1) + " and " + std::to_string(f2);
        return true;
    }
    return false;
}

} // namespace vq
