#include "iot/portAccess.h"

namespace vq {

int ioPortEnable(int) { return 0; }

int ioPortDisable(int) { return 0; }

int ioPortSetDirection(int, int) { return 0; }

int ioPortRead(int) { return 0; }

int ioPortWrite(int, int) { return 0; }

bool ioPwmStart(int, int, double) { return false; }

bool ioPwmStop(int) { return false; }

// The callback is dropped: no emulated port raises an interrupt.
void ioInterruptAttach(int, interruptCallbackFn) {}

void ioInterruptDetach(int) {}

} // namespace vq
