#include "elements/network/impairElement.h"

#include "core/util/textConversion.h"
#include "elements/parameterNumber.h"

#include <cstdlib>

namespace vq {

namespace {

// Values that do not fit their member are refused, never cut to its low bits.
bool storeUnsigned16(const std::string& text, uint16_t& member) {
    return storeNumber(text, member);
}

bool storeSigned32(const std::string& text, int32_t& member) {
    return storeNumber(text, member);
}

// A distribution: 0 uniform, 1 gaussian, 2 laplacian; another index is not one of the three
// choices and is refused.
bool storeDistribution(const std::string& text, int32_t& member) {
    return storeNumber(text, member, 0, 2);
}

const char* flag(bool on) {
    return on ? "1" : "0";
}

bool inUnitRange(const std::string& text) {
    const double v = toDouble(text.c_str());
    return v >= 0.0 && v <= 1.0;
}


} // namespace

// ---- impair ------------------------------------------------------------------------------------

impairElement::impairElement(clientIf* client, const std::string& name) : networkElement("impair", client, false) {
    setName(name);
    lowestMaxInstances = 0;
    using k = initParam::kindCode;
    for (const char* n : {"RX_Loss", "RX_BER", "RX_Delay", "TX_Loss", "TX_BER", "TX_Delay", "Max_Instances",
                          "RX_Loss_Variance", "RX_BER_Variance", "RX_Delay_Variance", "TX_Loss_Variance",
                          "TX_BER_Variance", "TX_Delay_Variance"}) {
        const std::string s = n;
        declare(s, s.find("BER") != std::string::npos ? k::text : k::integer);
    }
    for (const char* n : {"RX_Loss_Distribution", "RX_BER_Distribution", "TX_BER_Distribution",
                          "RX_Delay_Distribution", "TX_Loss_Distribution", "TX_Delay_Distribution"}) {
        paramRef p = declare(n, k::choice);
        for (const char* choice : {"uniform", "gaussian", "laplacian"}) p->addChoice(choice);
    }
}

std::string impairElement::getDisplayName() {
    return "Impairment";
}

void impairElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        auto n = [](long v) { return std::to_string(v); };
        const std::pair<const char*, std::string> settings[] = {
            {"RX_Loss", n(rxLoss)},
            {"RX_BER", rxBer},
            {"RX_Delay", n(rxDelay)},
            {"TX_Loss", n(txLoss)},
            {"TX_BER", txBer},
            {"TX_Delay", n(txDelay)},
            {"RX_Loss_Variance", n(rxLossVariance)},
            {"RX_BER_Variance", rxBerVariance},
            {"RX_Delay_Variance", n(rxDelayVariance)},
            {"TX_Loss_Variance", n(txLossVariance)},
            {"TX_BER_Variance", txBerVariance},
            {"TX_Delay_Variance", n(txDelayVariance)},
            {"RX_Loss_Distribution", n(rxLossDistribution)},
            {"RX_BER_Distribution", n(rxBerDistribution)},
            {"RX_Delay_Distribution", n(rxDelayDistribution)},
            {"TX_Loss_Distribution", n(txLossDistribution)},
            {"TX_BER_Distribution", n(txBerDistribution)},
            {"TX_Delay_Distribution", n(txDelayDistribution)},
        };
        for (const auto& [settingName, value] : settings) setRuntimeParameter(settingName, value, callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool impairElement::setParameter(const std::string& paramName, const std::string& value) {
    for (auto [n, member] : {std::pair{"RX_Loss", &rxLoss}, {"TX_Loss", &txLoss}, {"RX_Loss_Variance", &rxLossVariance},
                             {"TX_Loss_Variance", &txLossVariance}, {"RX_Delay_Variance", &rxDelayVariance},
                             {"TX_Delay_Variance", &txDelayVariance}})
        if (paramName == n) return storeUnsigned16(value, *member);
    if (paramName == "RX_Delay") return storeSigned32(value, rxDelay);
    if (paramName == "TX_Delay") return storeSigned32(value, txDelay);
    for (auto [n, member] : {std::pair{"RX_BER", &rxBer}, {"TX_BER", &txBer}, {"RX_BER_Variance", &rxBerVariance},
                             {"TX_BER_Variance", &txBerVariance}})
        if (paramName == n) {
            *member = value;
            return true;
        }
    for (auto [n, member] : {std::pair{"RX_Loss_Distribution", &rxLossDistribution},
                             {"RX_BER_Distribution", &rxBerDistribution}, {"TX_BER_Distribution", &txBerDistribution},
                             {"RX_Delay_Distribution", &rxDelayDistribution},
                             {"TX_Loss_Distribution", &txLossDistribution},
                             {"TX_Delay_Distribution", &txDelayDistribution}})
        if (paramName == n) return storeDistribution(value, *member);
    return networkElement::setParameter(paramName, value);
}

bool impairElement::getParameter(const std::string& paramName, std::string& value) {
    for (auto [n, member] : {std::pair{"RX_Loss", &rxLoss}, {"TX_Loss", &txLoss}, {"RX_Loss_Variance", &rxLossVariance},
                             {"TX_Loss_Variance", &txLossVariance}, {"RX_Delay_Variance", &rxDelayVariance},
                             {"TX_Delay_Variance", &txDelayVariance}})
        if (paramName == n) {
            value = std::to_string(*member);
            return true;
        }
    for (auto [n, member] : {std::pair{"RX_Delay", &rxDelay}, {"TX_Delay", &txDelay},
                             {"RX_Loss_Distribution", &rxLossDistribution},
                             {"RX_BER_Distribution", &rxBerDistribution}, {"TX_BER_Distribution", &txBerDistribution},
                             {"RX_Delay_Distribution", &rxDelayDistribution},
                             {"TX_Loss_Distribution", &txLossDistribution},
                             {"TX_Delay_Distribution", &txDelayDistribution}})
        if (paramName == n) {
            value = std::to_string(*member);
            return true;
        }
    for (auto [n, member] : {std::pair{"RX_BER", &rxBer}, {"TX_BER", &txBer}, {"RX_BER_Variance", &rxBerVariance},
                             {"TX_BER_Variance", &txBerVariance}})
        if (paramName == n) {
            value = *member;
            return true;
        }
    return networkElement::getParameter(paramName, value);
}

bool impairElement::validate(std::string& error) {
    struct check {
        bool ok;
        const char* message;
    };
    const check checks[] = {
        {rxLoss <= 100, "Loss RX out of bounds"},
        {txLoss <= 100, "Loss TX out of bounds"},
        {inUnitRange(rxBer), "BER RX out of bounds"},
        {inUnitRange(txBer), "BER TX out of bounds"},
        {rxDelay >= 0 && rxDelay <= 100000, "Delay RX out of bounds"},
        {txDelay >= 0 && txDelay <= 100000, "Delay TX out of bounds"},
        {rxLossVariance <= 100, "Loss RX Variance out of bounds"},
        {txLossVariance <= 100, "Loss TX Variance out of bounds"},
        {rxDelayVariance <= 1000, "Delay RX Variance out of bounds"},
        {txDelayVariance <= 1000, "Delay TX Variance out of bounds"},
        {inUnitRange(rxBerVariance), "BER RX Variance out of bounds"},
        {inUnitRange(txBerVariance), "BER TX Variance out of bounds"},
    };
    for (const check& c : checks)
        if (!c.ok) {
            error = c.message;
            return false;
        }
    return true;
}

bool impairElement::canAttach(networkElement*, bool) {
    return true;
}

// ---- markovImpair ------------------------------------------------------------------------------

markovImpairElement::markovImpairElement(clientIf* client, const std::string& name)
    : networkElement("markovImpair", client, false) {
    setName(name);
    using k = initParam::kindCode;
    declare("Apply_Upstream", k::boolean);
    declare("Apply_Downstream", k::boolean);
    for (const char* n : {"High_Loss_State_Loss_Prob", "Low_Loss_State_Loss_Prob",
                          "Low_Loss_State_To_High_Loss_State_Prob", "High_Loss_State_To_Low_Loss_State_Prob"})
        declare(n, k::integer);
}

std::string markovImpairElement::getDisplayName() {
    return "Markov Impairment";
}

void markovImpairElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("High_Loss_State_Loss_Prob", std::to_string(highLossProbability), callback);
        setRuntimeParameter("Low_Loss_State_Loss_Prob", std::to_string(lowLossProbability), callback);
        setRuntimeParameter("Low_Loss_State_To_High_Loss_State_Prob", std::to_string(lowToHighProbability), callback);
        setRuntimeParameter("High_Loss_State_To_Low_Loss_State_Prob", std::to_string(highToLowProbability), callback);
        setRuntimeParameter("Apply_Upstream", flag(applyUpstream), callback);
        setRuntimeParameter("Apply_Downstream", flag(applyDownstream), callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool markovImpairElement::setParameter(const std::string& paramName, const std::string& value) {
    for (auto [n, member] : {std::pair{"High_Loss_State_Loss_Prob", &highLossProbability},
                             {"Low_Loss_State_Loss_Prob", &lowLossProbability},
                             {"Low_Loss_State_To_High_Loss_State_Prob", &lowToHighProbability},
                             {"High_Loss_State_To_Low_Loss_State_Prob", &highToLowProbability}})
        if (paramName == n) return storeUnsigned16(value, *member);
    if (paramName == "Apply_Upstream") applyUpstream = value == "1";
    else if (paramName == "Apply_Downstream") applyDownstream = value == "1";
    else return networkElement::setParameter(paramName, value);
    return true;
}

bool markovImpairElement::getParameter(const std::string& paramName, std::string& value) {
    for (auto [n, member] : {std::pair{"High_Loss_State_Loss_Prob", &highLossProbability},
                             {"Low_Loss_State_Loss_Prob", &lowLossProbability},
                             {"Low_Loss_State_To_High_Loss_State_Prob", &lowToHighProbability},
                             {"High_Loss_State_To_Low_Loss_State_Prob", &highToLowProbability}})
        if (paramName == n) {
            value = std::to_string(*member);
            return true;
        }
    if (paramName == "Apply_Upstream") value = flag(applyUpstream);
    else if (paramName == "Apply_Downstream") value = flag(applyDownstream);
    else return networkElement::getParameter(paramName, value);
    return true;
}

bool markovImpairElement::validate(std::string& error) {
    for (auto [value, message] :
         {std::pair{lowLossProbability, "Low loss state loss probability out of bounds"},
          {highLossProbability, "High loss state loss probability out of bounds"},
          {lowToHighProbability, "Low loss state to high loss state transition probability out of bounds"},
          {highToLowProbability, "High loss state to low loss state transition probability out of bounds"}})
        if (value > 100) {
            error = message;
            return false;
        }
    return true;
}

bool markovImpairElement::canAttach(networkElement*, bool) {
    return true;
}

// ---- capacity ----------------------------------------------------------------------------------

capacityElement::capacityElement(clientIf* client, const std::string& name)
    : networkElement("capacity", client, false) {
    setName(name);
    using k = initParam::kindCode;
    declare("Apply_Upstream", k::boolean);
    declare("Max_Rate_Bps_Upstream", k::integer);
    declare("Max_Rate_Bps_Downstream", k::integer);
    declare("Apply_Downstream", k::boolean);
}

std::string capacityElement::getDisplayName() {
    return "Channel Capacity";
}

void capacityElement::pushSettings(int phase, replyCallback callback) {
    if (phase == 5) {
        setRuntimeParameter("Apply_Upstream", flag(applyUpstream), callback);
        setRuntimeParameter("Apply_Downstream", flag(applyDownstream), callback);
        setRuntimeParameter("Max_Rate_Bps_Upstream", std::to_string(maxRateUpstream), callback);
        setRuntimeParameter("Max_Rate_Bps_Downstream", std::to_string(maxRateDownstream), callback);
    }
    networkElement::pushSettings(phase, callback);
}

bool capacityElement::setParameter(const std::string& paramName, const std::string& value) {
    if (paramName == "Apply_Upstream") applyUpstream = value == "1";
    else if (paramName == "Apply_Downstream") applyDownstream = value == "1";
    else if (paramName == "Max_Rate_Bps_Upstream") return storeSigned32(value, maxRateUpstream);
    else if (paramName == "Max_Rate_Bps_Downstream") return storeSigned32(value, maxRateDownstream);
    else return networkElement::setParameter(paramName, value);
    return true;
}

bool capacityElement::getParameter(const std::string& paramName, std::string& value) {
    if (paramName == "Apply_Upstream") value = flag(applyUpstream);
    else if (paramName == "Apply_Downstream") value = flag(applyDownstream);
    else if (paramName == "Max_Rate_Bps_Upstream") value = std::to_string(maxRateUpstream);
    else if (paramName == "Max_Rate_Bps_Downstream") value = std::to_string(maxRateDownstream);
    else return networkElement::getParameter(paramName, value);
    return true;
}

bool capacityElement::validate(std::string& error) {
    error.clear();
    return true;
}

bool capacityElement::canAttach(networkElement*, bool) {
    return true;
}

} // namespace vq
