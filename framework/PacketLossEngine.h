#pragma once
// Decides packet by packet whether a socket stack drops a packet: runs of passed packets
// alternate with runs of dropped ones, their lengths drawn from distributionSample. A new or
// reset engine is off and passes everything.
#include "framework/BasicObject.h"

#include <cstdint>

namespace vq {

class PacketLossEngine : public BasicObject {
public:
    PacketLossEngine();

    // A loss of 0 % resets the engine (off). Otherwise the pass run is 100 / loss percentage
    // and the pass variation 100 / divisor (0 when the divisor is 0); state and counter stay.
    void Configure(int lossPercentage, int passKind, int passVariationDivisor, int dropRun,
                   int dropKind, int dropVariation);
    void SetPassRun(int run, int kind, int variation);
    void SetDropRun(int run, int kind, int variation);
    void Reset();
    // A configured engine drops the first packet it sees, then repeats drop run + 1 dropped
    // packets and pass run + 1 passed ones.
    bool ShouldDrop();

private:
    int32_t passKind = 0;
    int32_t dropKind = 0;
    int32_t passRun = 0;
    int32_t dropRun = 0;
    int32_t passVariation = 0;
    int32_t dropVariation = 0;
    int32_t state = 0;  // 0 passing, 1 dropping
    int32_t counter = 0;
};

} // namespace vq
