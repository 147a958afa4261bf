#include "framework/PacketLossEngine.h"

#include "framework/util/mediaSamples.h"

namespace vq {

PacketLossEngine::PacketLossEngine() : BasicObject(nullptr, 0, nullptr, 0, "", false)
{
    Reset();
}

void PacketLossEngine::Configure(int lossPercentage, int newPassKind, int passVariationDivisor, int newDropRun,
                                 int newDropKind, int newDropVariation)
{
    if (lossPercentage == 0) {
        Reset();
        return;
    }
    passRun = 100 / lossPercentage;
    passKind = newPassKind;
    passVariation = passVariationDivisor ? 100 / passVariationDivisor : 0;
    dropRun = newDropRun;
    dropKind = newDropKind;
    dropVariation = newDropVariation;
}

void PacketLossEngine::SetPassRun(int run, int kind, int variation)
{
    passRun = run;
    passKind = kind;
    passVariation = variation;
}

void PacketLossEngine::SetDropRun(int run, int kind, int variation)
{
    dropRun = run;
    dropKind = kind;
    dropVariation = variation;
}

void PacketLossEngine::Reset()
{
    counter = 0;
    passKind = 0;
    dropKind = 0;
    state = 0;
}

bool PacketLossEngine::ShouldDrop()
{
    if (passKind == 0)
        return false;
    if (state == 0) {
        if (counter <= 0) {
            counter = distributionSample(dropKind, dropRun, dropVariation);
            state = 1;
            return true;
        }
        --counter;
        return false;
    }
    if (counter <= 0) {
        counter = distributionSample(passKind, passRun, passVariation);
        state = 0;
        return false;
    }
    --counter;
    return true;
}

} // namespace vq
