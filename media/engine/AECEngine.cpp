#include "media/AECEngine.h"

namespace vq {

AECEngine::AECEngine(int tail, int frame, const char* name, int debugLevel, BasicObject* list)
    : BasicObject(nullptr, 0, list, debugLevel, name, true), tailLength(tail), frameSize(frame > 0 ? frame : 0) {}

void AECEngine::Process(const int16_t*, const int16_t*, int16_t*) {}

} // namespace vq
