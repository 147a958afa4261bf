#include "agent/logger.h"

namespace vq {

logger::logger(loggingIf* ownerObject) : BasicObject(nullptr, 0, nullptr, 0, "", false), owner(ownerObject)
{
    SetDebugLevel(2);
}

void logger::WriteLogLine(const std::string& line)
{
    if (!owner)
        return;
    // The owner's log ends each line itself (and appends its name after the text).
    std::string text = line;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    owner->log(7, "%s", text.c_str());
}

} // namespace vq
