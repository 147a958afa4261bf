#include "agent/logger.h"

namespace vq {

logger::logger(loggingIf* ownerObject) : owner(ownerObject) {
    // The stack writes its lines only at debug level 2 or more.
    SetDebugLevel(2);
}

void logger::WriteLogLine(const std::string& line) {
    if (owner) owner->log(7, "%s", line.c_str());
}

} // namespace vq
