#pragma once
// G.711 A-law speech stack: the µ-law stack with the A-law companding, payload type 8 by default.
#include "media/G711MuLawRTPStack.h"

namespace vq {

class G711ALawRTPStack : public G711MuLawRTPStack {
public:
    G711ALawRTPStack(const char* name, int localPort, const char* remoteAddress, int remotePort, double ptime = 0,
                     int payloadType = 8, int debugLevel = 0, int interfaceIndex = 0);
    ~G711ALawRTPStack() override;

    const char* GetCodecName() override { return "G.711 ALaw"; }
};

} // namespace vq
