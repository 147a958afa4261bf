#include "elements/credentialMask.h"

namespace vq {

std::string maskQueryCredentials(const std::string& typeKey, const std::string& action) {
    // "Connect [<keep-alive>] <url> <client> <user> <password>": from the fourth word on every
    // word is hidden, so the user name and password are in either form.
    if (typeKey != "mqtt" || action.compare(0, 8, "Connect ") != 0) return action;
    std::string shown;
    int word = 0;
    size_t start = 0;
    while (start <= action.size()) {
        size_t end = action.find(' ', start);
        if (end == std::string::npos) end = action.size();
        if (word > 0) shown += ' ';
        shown += word >= 3 ? std::string(end > start ? 4 : 0, '*') : action.substr(start, end - start);
        ++word;
        start = end + 1;
    }
    return shown;
}

} // namespace vq
