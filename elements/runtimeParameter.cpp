#include "elements/runtimeParameter.h"

#include "core/localLock.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <algorithm>

namespace vq {

namespace {

// One plus the number of runs of blanks, a run at either end included.
int countWords(const std::string& line) {
    int words = 1;
    bool inRun = false;
    for (char c : line) {
        if (c == ' ') {
            if (!inRun) ++words;
            inRun = true;
        } else {
            inRun = false;
        }
    }
    return words;
}

// Every line of the text: a line ends at CR or LF and the whole run of breaks after it goes
// with it; the text after the last break is a line too.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    const char* pos = text.c_str();
    std::string line;
    while (pos) {
        pos = nextTextLine(pos, line, false, false, true);
        lines.push_back(line);
    }
    return lines;
}

void sortByName(std::vector<runtimeParameter>& list, localLock& lock) {
    localLockGuard hold(lock);
    std::vector<runtimeParameter> sorted = list;
    // std::string compares bytes as unsigned values, a shorter prefix first.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const runtimeParameter& a, const runtimeParameter& b) { return a.name < b.name; });
    list.swap(sorted);
}

} // namespace

std::string runtimeParameter::value() const {
    std::vector<std::string> fields;
    const bool codec = countWords(line) == 6;
    if (!matchPattern(line, codec ? "# # # # # #" : "# # # #", fields) || fields.empty()) return std::string();
    std::string text = fields.back();
    removeChar(text, '"');
    return text;
}

bool parseRuntimeParameters(std::string text, std::vector<runtimeParameter>& list, localLock& lock) {
    for (const std::string& line : linesOf(text)) {
        const bool codec = countWords(line) == 6;
        std::vector<std::string> fields;
        if (!matchPattern(line, codec ? "# # # # # #" : "# # # #", fields)) continue;
        runtimeParameter entry;
        if (codec) {
            if (fields[2] == "Codecs") continue;
            entry.parameter = fields[4];
            entry.name = fields[4] + " [" + fields[2] + "/" + fields[3] + "]";
        } else {
            entry.name = entry.parameter = fields[2];
        }
        const std::string& access = fields[0];
        if (access == "hidden") entry.hidden = true;
        else if (access == "read") entry.readOnly = true;
        else if (access != "set") entry.otherAccess = true;
        entry.line = line;

        localLockGuard hold(lock);
        bool known = std::any_of(list.begin(), list.end(),
                                 [&](const runtimeParameter& p) { return p.name == entry.name; });
        if (!known) list.push_back(std::move(entry));
    }
    sortByName(list, lock);
    return true;
}

bool parseNameList(std::string text, std::vector<runtimeParameter>& list, localLock& lock) {
    if (!text.empty()) {
        for (const std::string& line : linesOf(text)) {
            runtimeParameter entry;
            entry.name = line;
            entry.readOnly = true;
            localLockGuard hold(lock);
            list.push_back(std::move(entry));
        }
    }
    sortByName(list, lock);
    return true;
}

} // namespace vq
