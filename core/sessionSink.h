#pragma once
#include <string>

namespace vq {

// Receiver of an object's log lines while a controller session mirrors them.
// The agent's session derives from it; a logging object holds a pointer it does not own.
class sessionSink {
public:
    virtual ~sessionSink() = default;
    // Writes one complete line (it already ends with a line feed); false when it could not be written.
    virtual bool writeStr(const std::string& text) = 0;
    // True once the receiver has ended: the lines go where they went before the mirror began.
    virtual bool hasEnded() { return false; }
};

} // namespace vq
