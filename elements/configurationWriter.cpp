#include "elements/configurationWriter.h"

#include "elements/networkElement.h"

namespace vq {

void appendConfigurationBlock(std::string& out, const std::string& recordLine, const std::string& group,
                              networkElement* element) {
    if (!element) return;
    out += "-!-!-!-!-\n";
    out += recordLine;
    out += "Group_Name:" + group + "\n";
    out += "Type:" + element->getTypeKey() + "\n";
    element->saveParameters(out);
    std::string dump = element->getRuntimeDump();
    std::string keep;
    if (!dump.empty() && element->getParameter("Save_Dynamic_Config", keep) && keep == "1") {
        // The listing's own line end (one or two characters) is replaced by one line feed.
        for (int i = 0; i < 2 && !dump.empty() && (dump.back() == '\n' || dump.back() == '\r'); ++i) dump.pop_back();
        out += "--------\n";
        out += dump;
        out += "\n";
    }
    out += "-!-!-!-!-\n";
}

} // namespace vq
