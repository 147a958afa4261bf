#pragma once
// The elements of the agent's emulation stages: "impair" (loss, bit errors and delay, each
// with a variance and a distribution, per direction), "markovImpair" (a two-state loss model)
// and "capacity" (a rate limit per direction). They may stand anywhere in a stack; their values
// travel as run-time settings in apply phase 5.
#include "elements/networkElement.h"

#include <cstdint>
#include <string>

namespace vq {

class impairElement : public networkElement {
public:
    impairElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "impair"; }

    std::string getDisplayName() override;
    // Phase 5: the eighteen settings.
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // The twelve range checks.
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    uint16_t rxLoss = 0, txLoss = 0, rxLossVariance = 0, txLossVariance = 0;
    int32_t rxDelay = 0, txDelay = 0;
    uint16_t rxDelayVariance = 0, txDelayVariance = 0;
    std::string rxBer = "0.0", txBer = "0.0", rxBerVariance = "0.0", txBerVariance = "0.0";
    int32_t rxLossDistribution = 0, rxBerDistribution = 0, txBerDistribution = 0, rxDelayDistribution = 0,
            txLossDistribution = 0, txDelayDistribution = 0;
};

class markovImpairElement : public networkElement {
public:
    markovImpairElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "markovImpair"; }

    std::string getDisplayName() override;
    // Phase 5: the four probabilities, then the two switches.
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    // Each probability at most 100.
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    bool applyUpstream = true, applyDownstream = true;
    uint16_t highLossProbability = 100, lowLossProbability = 0, lowToHighProbability = 10,
             highToLowProbability = 70;
};

class capacityElement : public networkElement {
public:
    capacityElement(clientIf* client, const std::string& name);

    static std::string typeKey() { return "capacity"; }

    std::string getDisplayName() override;
    // Phase 5: the two switches, then the two rates (the element's own defaults, not the layer's).
    void pushSettings(int phase, replyCallback callback) override;
    bool setParameter(const std::string& name, const std::string& value) override;
    bool getParameter(const std::string& name, std::string& value) override;
    bool validate(std::string& error) override;
    bool canAttach(networkElement* candidate, bool exclusive) override;

private:
    bool applyUpstream = true, applyDownstream = true;
    int32_t maxRateUpstream = 8192000, maxRateDownstream = 8192000;
};

} // namespace vq
