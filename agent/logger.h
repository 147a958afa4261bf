#pragma once
// Carries the log lines of a media stack of the older framework into the log of the layer that
// owns the stack: the logger is set as the stack's log target, so the stack's lines appear in
// the layer's own log.
#include "core/loggingIf.h"
#include "framework/BasicObject.h"

#include <string>

namespace vq {

class logger : public BasicObject {
public:
    // No data block, no list, an empty name; debug level 2, so that it writes the lines it gets.
    explicit logger(loggingIf* owner);

    // One finished line: logged on the owner at level 7 as text, never as a format; without an
    // owner the line is swallowed.
    void WriteLogLine(const std::string& line) override;

    loggingIf* owner;
};

} // namespace vq
