#include "emulation/markovImpair.h"
#include "emulation/lossStats.h"

#include "core/util/textConversion.h"
#include "emulation/parameterText.h"
#include "emulation/randomFraction.h"

namespace vq {

markovImpair::markovImpair() : protocol("markovImpair") {
    markovImpair::reset();
    multiInstance = true;
}

void markovImpair::reset() {
    protocol::reset();
    highLoss = 1.0;
    lowLoss = 0.0;
    highToLowComplement = 0.3;
    lowToHigh = 0.1;
    downLow = true;
    upLow = true;
    applyUpstream = false;
    applyDownstream = false;
    lostUpstream = 0;
    lostDownstream = 0;
}

bool markovImpair::init() {
    reset();
    return true;
}

bool markovImpair::close() {
    return true;
}

protocol* markovImpair::clone() {
    return new markovImpair();
}

std::string markovImpair::get() {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) {
        log(3, "%s: failed to get", "markovImpair::get");
        return std::string();
    }
    if (target && target != this) return target->get();

    std::string out = protocol::get();
    const std::string id = getId();
    auto line = [&](const char* key, const std::string& value) { appendSetLine(out, id, key, value); };
    line("Apply_Downstream", applyDownstream ? "1" : "0");
    line("Apply_Upstream", applyUpstream ? "1" : "0");
    line("High_Loss_State_Loss_Prob", fixed6(highLoss * 100));
    line("Low_Loss_State_Loss_Prob", fixed6(lowLoss * 100));
    line("Low_Loss_State_To_High_Loss_State_Prob", fixed6(lowToHigh * 100));
    line("High_Loss_State_To_Low_Loss_State_Prob", fixed6((1 - highToLowComplement) * 100));
    return out;
}

bool markovImpair::set(const std::string& key, const std::string& value) {
    bool failed = false;
    protocol* target = checkAccessId(failed, true, std::string());
    if (failed) return false;
    if (target && target != this) return target->set(key, value);

    const char* text = value.c_str();
    if (key == "High_Loss_State_Loss_Prob") {
        highLoss = toDouble(text) / 100;
    } else if (key == "Low_Loss_State_Loss_Prob") {
        lowLoss = toDouble(text) / 100;
    } else if (key == "Low_Loss_State_To_High_Loss_State_Prob") {
        lowToHigh = toDouble(text) / 100;
    } else if (key == "High_Loss_State_To_Low_Loss_State_Prob") {
        highToLowComplement = 1 - toDouble(text) / 100;
    } else if (key == "Apply_Upstream") {
        applyUpstream = toInt(text) != 0;
    } else if (key == "Apply_Downstream") {
        applyDownstream = toInt(text) != 0;
    } else {
        return protocol::set(key, value);
    }
    return true;
}

bool markovImpair::getStats(std::string& result, const std::string& statName) {
    return lossStats(*this, result, statName, lostUpstream, lostDownstream);
}

bool markovImpair::addressToString(std::span<const uint8_t>, std::string&) {
    return false;
}

bool markovImpair::stringToAddress(const std::string&, std::span<uint8_t>) {
    return false;
}

std::string markovImpair::getDefinition() {
    // Quoted: the input framing folds unquoted capitals.
    return newCommandPrefix() + " " + idOf(lower) + " " + commandWord("markovImpair");
}

int markovImpair::getIndex(std::string& key, msg&) {
    key = "pass";
    return 1;
}

bool markovImpair::decide(std::atomic<bool>& lowState) {
    double r1 = randomFraction();
    double r2 = randomFraction();
    bool lost;
    if (lowState) {
        lost = lowLoss > r1;
        if (lowToHigh > r2) lowState = false;
    } else {
        lost = highLoss > r1;
        if (1 - highToLowComplement > r2) lowState = true;
    }
    return lost;
}

int markovImpair::sendUp(msg& packet) {
    int length = packet.getLength(-1);
    log(8, "%s: processing %d bytes", "markovImpair::sendUp", length);
    if (length > 0) logHex(9, packet.getData(-1), length);
    if (!applyUpstream) return 1;
    if (!decide(upLow)) return 1;
    ++lostUpstream;
    return 2;
}

int markovImpair::sendDown(std::unique_ptr<msg> packet) {
    if (!packet) return 0;
    int length = packet->getLength(-1);
    log(8, "%s: processing %d bytes", "markovImpair::sendDown", length);
    if (length > 0) logHex(9, packet->getData(-1), length);
    if (applyDownstream && decide(downLow)) {
        ++lostDownstream;
        return 0;
    }
    if (!lower) return 0;
    return lower->down(this, std::move(packet));
}

} // namespace vq
