#pragma once
// Access to the general-purpose I/O ports of the board. The nine plain functions are the whole
// of the access in this system, and they are emulated: enabling, disabling, directions and
// writes succeed and change nothing, reads give level 0, PWM fails, and interrupts are accepted
// but never fire. No operating-system GPIO device is opened.
//
// The gpio layer reaches them through portAccess, so that another access (a recording double
// in the tests) can stand in for them.
#include <functional>

namespace vq {

using interruptCallbackFn = std::function<void(int value)>;

int ioPortEnable(int port);                       // 0 = success
int ioPortDisable(int port);                      // 0 = success
int ioPortSetDirection(int port, int direction);  // 0 input, 1 output; 0 = success
int ioPortRead(int port);                         // the level, -1 = failure
int ioPortWrite(int port, int level);             // 0 low, 1 high; 0 = success
bool ioPwmStart(int port, int period, double duty);
bool ioPwmStop(int port);
void ioInterruptAttach(int port, interruptCallbackFn callback);
void ioInterruptDetach(int port);                 // -1 = all ports

// The port access of one gpio layer; each operation calls the plain function of its name.
class portAccess {
public:
    virtual ~portAccess() = default;
    virtual int portEnable(int port) { return ioPortEnable(port); }
    virtual int portDisable(int port) { return ioPortDisable(port); }
    virtual int portSetDirection(int port, int direction) { return ioPortSetDirection(port, direction); }
    virtual int portRead(int port) { return ioPortRead(port); }
    virtual int portWrite(int port, int level) { return ioPortWrite(port, level); }
    virtual bool pwmStart(int port, int period, double duty) { return ioPwmStart(port, period, duty); }
    virtual bool pwmStop(int port) { return ioPwmStop(port); }
    virtual void interruptAttach(int port, interruptCallbackFn callback) { ioInterruptAttach(port, std::move(callback)); }
    virtual void interruptDetach(int port) { ioInterruptDetach(port); }
};

} // namespace vq
