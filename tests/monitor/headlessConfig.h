#pragma once
// One element block of a configuration file, as the headless tests write their stacks.
#include <string>

namespace vq::test {

// The element's block: its record line (parent id, shown), type, name, then its parameters
// (lines ending in a line break). Each element waits up to a minute for the agent's replies
// instead of 5 s: a sanitizer build beside a CPU load may answer later than that, and a time-out
// drops the link.
inline std::string block(int id, int parentId, const std::string& type, const std::string& name,
                         const std::string& parameters) {
    return "-!-!-!-!-\n" + std::to_string(id) + ",418,199,0,255,0," + type + " layer," + type + ",80,25," +
           std::to_string(parentId) + ",1,1\nGroup_Name:STACK\nType:" + type + "\nName=" + name +
           "\nRequest_Timeout=60\n" + parameters + "-!-!-!-!-\n";
}

} // namespace vq::test
