#include "emulation/detector.h"

#include "core/util/textConversion.h"

#include <cmath>

namespace vq {

namespace {

const uint32_t componentTones[] = {1209, 1336, 1477, 1633, 697, 770, 852, 941};
const char keypadDigits[] = "0123456789ABCD*#";

} // namespace

bool detector::symbol::sameAs(int32_t otherKind, uint32_t otherValue) const {
    if (kind != otherKind) return false;
    if (kind == dtmf) return (value & 0xff) == (otherValue & 0xff);
    return value == otherValue;
}

detector::detector() : protocol("detector") {
    threeWaySupported = true;
    multiInstance = true;
    for (uint32_t f : componentTones) {
        symbol s;
        s.kind = single;
        s.value = f;
        s.hidden = true;
        addSymbol(s);
    }
    for (const char* d = keypadDigits; *d; ++d) {
        symbol s;
        s.kind = dtmf;
        s.value = uint8_t(*d);
        addSymbol(s);
    }
}

protocol* detector::clone() {
    auto* twin = new detector();
    twin->rate = rate;
    return twin;
}

bool detector::init() {
    return true;
}

bool detector::close() {
    return protocol::close();
}

bool detector::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool detector::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string detector::getDefinition() {
    return newCommandPrefix() + " " + idOf(lower) + " detector";
}

int detector::getIndex(std::string& key, msg& packet) {
    key = "pass";
    return protocol::getIndex(key, packet);
}

int detector::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    packet->setProtocol("detector");
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

int detector::sendUp(msg& packet) {
    // Only a layer with extra instances hands packets to them by their sender. Without any, the
    // sender is not made the layer's peer: a second sender would find no free instance and
    // raise "Fatal_Error" for every packet.
    if (!instances.empty()) {
        bool failed = false;
        protocol* instance = checkAccessId(failed, false, packet.getAccessId());
        if (instance && instance != this) {
            packet.setAccessId(std::string());
            return instance->up(packet);
        }
    }
    log(3, "%s: dtmf incoming %s", "detector::sendUp", getPeerId().c_str());
    analyse(packet.getEventText(), packet.getData(-1), packet.getLength(-1));
    return threeWay ? 1 : 2;
}

bool detector::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* instance = checkAccessId(failed, false, std::string());
    if (failed) return false;
    if (instance && instance != this) return instance->set(key, value);
    return protocol::set(key, value);
}

// ---- symbols ----------------------------------------------------------------------------------

char detector::keypadDigit(uint32_t a, uint32_t b) {
    static const uint32_t rows[4] = {697, 770, 852, 941};
    static const uint32_t columns[4] = {1209, 1336, 1477, 1633};
    static const char keys[4][5] = {"123A", "456B", "789C", "*0#D"};
    int row = -1, column = -1;
    for (int i = 0; i < 4 && row < 0; ++i)
        if (rows[i] == a || rows[i] == b) row = i;
    for (int i = 0; i < 4 && column < 0; ++i)
        if (columns[i] == a || columns[i] == b) column = i;
    if (row < 0 || column < 0) return 0;
    return keys[row][column];
}

void detector::addSymbol(const symbol& s) {
    std::lock_guard g(lock);
    removeSymbol(s.kind, s.value);
    symbol added = s;
    added.on = false;
    if (added.kind == single) {
        added.s1 = added.s2 = 0;
        added.coefficient = 2 * std::cos(6.2831853 * double(added.value) / double(rate));
    }
    symbols.push_back(added);
}

bool detector::removeSymbol(int32_t kind, uint32_t value) {
    std::lock_guard g(lock);
    for (auto it = symbols.begin(); it != symbols.end(); ++it)
        if (it->sameAs(kind, value)) {
            symbols.erase(it);
            return true;
        }
    return false;
}

std::string detector::listSymbols() {
    std::lock_guard g(lock);
    std::string out;
    char item[64];
    for (const symbol& s : symbols) {
        if (!out.empty()) out += ", ";
        if (s.kind == single) std::snprintf(item, sizeof item, "single[%d](%d)", int(s.value), s.hidden ? 1 : 0);
        else std::snprintf(item, sizeof item, "dtmf[%c](%d)", char(s.value & 0xff), s.hidden ? 1 : 0);
        out += item;
    }
    return out;
}

std::string detector::get() {
    std::string out = protocol::get();
    if (!out.empty()) out += "\n";
    return out + "read " + getId() + " List " + listSymbols();
}

detector::seq detector::parseSequence(int kind, const std::string& text) {
    seq made;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            made.name = text.substr(start);
            return made;
        }
        std::string field = text.substr(start, comma - start);
        symbol element;
        element.kind = kind;
        element.value = kind == dtmf ? uint32_t(uint8_t(field.empty() ? 0 : field[0]))
                                     : uint32_t(toInt(field.c_str()));
        made.elements.push_back(element);
        start = comma + 1;
    }
}

bool detector::query(const std::vector<std::string>& words, std::string& result) {
    if (protocol::query(words, result)) return true;
    std::lock_guard g(lock);
    if (words.size() == 1 && words[0] == "clear") {
        symbols.clear();
        result = "cleared";
        return true;
    }
    if (words.size() == 2 && words[0] == "clear") {
        for (auto it = sequences.begin(); it != sequences.end(); ++it)
            if (it->name == words[1]) {
                sequences.erase(it);
                result = "cleared";
                return true;
            }
        return false;
    }
    if (words.size() != 3) return false;
    const std::string &command = words[0], &kindWord = words[1], &text = words[2];
    int kind;
    if (kindWord == "dtmf") kind = dtmf;
    else if (kindWord == "single") kind = single;
    else return false;
    if (kind == dtmf && text.empty() && command != "seq") return false;   // no digit to name
    const uint32_t value = kind == dtmf ? uint32_t(uint8_t(text.empty() ? 0 : text[0])) : uint32_t(toInt(text.c_str()));
    if (command == "add") {
        symbol s;
        s.kind = kind;
        s.value = value;
        addSymbol(s);
        result = "added " + kindWord + " as " + text;
        return true;
    }
    if (command == "remove") {
        if (!removeSymbol(kind, value)) return false;
        result = "removed " + kindWord + " as " + text;
        return true;
    }
    if (command == "seq") {
        sequences.push_back(parseSequence(kind, text));
        result = "added sequence " + text;
        return true;
    }
    return false;
}

// ---- analysis ---------------------------------------------------------------------------------

bool detector::analyse(const std::string& eventText, const uint8_t* data, int length) {
    std::vector<std::string> texts;
    {
        std::lock_guard g(lock);
        if (!analyseLocked(eventText, data, length, texts)) return false;
    }
    for (const std::string& text : texts) event("%s", text.c_str());
    return true;
}

bool detector::analyseLocked(const std::string& eventText, const uint8_t* data, int length,
                             std::vector<std::string>& texts) {
    std::vector<symbol*> changed;
    if (!eventText.empty()) {
        // "s:" or "e:" and the digit: a key press that arrived as a telephone event.
        const char edge = eventText[0];
        const char digit = eventText.size() > 2 ? eventText[2] : 0;
        for (symbol& s : symbols) {
            if (s.kind != dtmf || char(s.value & 0xff) != digit) continue;
            if ((edge == 's' && !s.on) || (edge == 'e' && s.on)) {
                s.on = !s.on;
                changed.push_back(&s);
            }
        }
    } else {
        // The filters run side by side over arrays of their state: the same arithmetic, in the
        // same order per filter, as one symbol after the other, without walking the list per sample.
        tones.clear();
        for (symbol& s : symbols)
            if (s.kind == single) tones.push_back(&s);
        const size_t n = tones.size();
        coefficients.resize(n);
        first.assign(n, 0.0);
        second.assign(n, 0.0);
        for (size_t k = 0; k < n; ++k) {
            coefficients[k] = tones[k]->coefficient;
            first[k] = tones[k]->s1;
            second[k] = tones[k]->s2;
        }
        const int count = data && length > 0 ? length / 2 : 0;
        double* s1 = first.data();
        double* s2 = second.data();
        const double* c = coefficients.data();
        for (int i = 0; i < count; ++i) {
            const double x = double(int16_t(uint16_t(data[2 * i] | data[2 * i + 1] << 8))) / 32767.0;
            for (size_t k = 0; k < n; ++k) {
                const double next = c[k] * s1[k] + x - s2[k];
                s2[k] = s1[k];
                s1[k] = next;
            }
        }
        for (size_t k = 0; k < n; ++k) {
            symbol& s = *tones[k];
            s.power = s2[k] * s2[k] + s1[k] * s1[k] - s.coefficient * s1[k] * s2[k];
            s.s1 = s.s2 = 0;
            const bool present = s.power > threshold;
            if (present != s.on) {
                s.on = present;
                changed.push_back(&s);
            }
        }
        // Both tones of a digit changed in this block: the digit changes instead of its tones.
        if (changed.size() == 2 && changed[0]->kind == single && changed[1]->kind == single) {
            if (char digit = keypadDigit(changed[0]->value, changed[1]->value)) {
                changed.clear();
                for (symbol& s : symbols)
                    if (s.kind == dtmf && char(s.value & 0xff) == digit) {
                        s.on = !s.on;
                        changed.push_back(&s);
                    }
            }
        }
    }
    if (changed.empty()) return false;
    processEvents(changed, texts);
    return true;
}

void detector::processEvents(const std::vector<symbol*>& changed, std::vector<std::string>& texts) {
    for (symbol* s : changed)
        if (!s->hidden) reportEvent(*s, texts);
}

void detector::reportEvent(symbol& s, std::vector<std::string>& texts) {
    const std::string value = s.kind == dtmf ? std::string(1, char(s.value & 0xff)) : std::to_string(int(s.value));
    const std::string kind = s.kind == dtmf ? "dtmf" : "single";
    if (s.on) {
        texts.push_back("start " + kind + " " + value + "\n");
        return;
    }
    texts.push_back("stop " + kind + " " + value + "\n");
    if (s.kind == dtmf) {
        texts.push_back(value + "\n");
        matchSequences(s, texts);
    } else {
        texts.push_back("single " + value + "\n");
    }
}

void detector::matchSequences(const symbol& stopped, std::vector<std::string>& texts) {
    for (seq& q : sequences) {
        if (q.elements.empty()) continue;
        for (;;) {
            const symbol& wanted = q.elements[q.position];
            if (wanted.kind == stopped.kind && (wanted.value & 0xff) == (stopped.value & 0xff)) {
                if (++q.position >= q.elements.size()) {
                    q.position = 0;
                    texts.push_back("seq " + q.name + "\n");
                }
                break;
            }
            if (q.position == 0) break;
            q.position = 0;
        }
    }
}

} // namespace vq
