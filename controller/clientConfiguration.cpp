// Configurations of a link: reading a configuration file into the element tree, applying the
// tree to the agent, and saving the agent's view of it as a command file.
#include "controller/client.h"

#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "elements/configurationReader.h"
#include "elements/rootElement.h"

#include <cstdio>

namespace vq {

bool client::loadConfigurationFile(const std::string& fileName, bool remap, std::string* error,
                                   std::vector<std::string>* refused) {
    std::string cleaned;
    int32_t nextFreeId = 0;
    elementItemList items;
    std::string reason;
    const bool read =
        readConfigurationFile(this, fileName, cleaned, nextFreeId, this, items, remap, &reason, nullptr, refused);
    if (!read) log(3, "%s: %s: %s", "client::loadConfigurationFile", cleaned.c_str(), reason.c_str());
    // As the configuration editor does after loading: each element takes the defaults of the
    // link it now stands on (addresses on the loopback adapter).
    loadedNames.clear();
    for (const auto& item : items)
        if (networkElement* element = item->getElement()) {
            element->initialize();
            loadedNames.push_back(element->getRawName());
        }
    if (error) *error = reason;
    return read;
}

bool client::applyConfiguration(std::string& error) {
    if (!root) return false;
    std::vector<networkElement*> stacks;
    for (networkElement* child : root->getChildren())
        if (!child->getChildren().empty()) stacks.push_back(child);
    for (networkElement* top : stacks) {
        if (!top->makeDown(error, true, nullptr)) {
            if (error.empty()) error = "failed to create " + top->getRawName();
            return false;
        }
    }
    for (int phase = 0; phase <= 9; ++phase)
        for (networkElement* top : stacks) top->applyPhase(phase, nullptr);
    return true;
}

bool writeDefinition(elementDefinition* definition, FILE* file, replyCallback callback) {
    if (!definition || !file || !definition->owner) return false;
    std::string reply;
    if (!definition->owner->sendRequest(reply, "get define " + quoteCommandWord(definition->getName()), false,
                                        callback, definition))
        return false;
    fprintf(file, "%s\n", reply.c_str());
    return true;
}

bool client::saveConfiguration(const std::string& fileName) {
    ReplacementFile out(toDiskPath(fileName), 0600);
    if (!out.file()) return false;
    for (auto& [name, definition] : definitionMap) writeDefinition(definition.get(), out.file(), nullptr);
    if (root) root->writeConfiguration(out.file());
    return out.commit();
}

} // namespace vq
