#pragma once
// Carries the log lines of a media stack of the older framework into the log of the layer that
// owns the stack, so the stack's lines appear in the layer's own log.
//
// The older framework's object base is not part of the build yet; until it is, the logger stands
// alone with the operations that base gives it (its debug level and the line writer), and derives
// from that base once it exists.
#include "core/loggingIf.h"

#include <string>

namespace vq {

class logger {
public:
    explicit logger(loggingIf* owner);
    virtual ~logger() = default;
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // One line of the stack: logged on the owner at level 7 as text, never as a format; without
    // an owner the line is swallowed.
    virtual void WriteLogLine(const std::string& line);

    void SetDebugLevel(int level) { debugLevel = level; }
    int GetDebugLevel() const { return debugLevel; }

    loggingIf* owner;

private:
    int debugLevel = 0;
};

} // namespace vq
