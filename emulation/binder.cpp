#include "emulation/binder.h"

namespace vq {

binder::binder() : protocol("bind") {}

int binder::sendUp(msg& packet) {
    packet.setBinder(this);
    return 1;
}

} // namespace vq
