#pragma once
#include "core/loggingIf.h"

#include <string>

namespace vq {

// Passes text from elsewhere (another framework's log, a library) into an object's log.
// The text is logged at the target's own level, so the level filter always lets it through,
// and as it stands: it is never used as a format.
class objectLogger {
public:
    void setTarget(loggingIf* object) { target = object; }
    loggingIf* getTarget() const { return target; }

    bool write(const std::string& text)
    {
        return target != nullptr && target->log(target->getLogLevel(), "%s", text.c_str());
    }

private:
    loggingIf* target = nullptr;
};

} // namespace vq
