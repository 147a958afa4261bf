// Configurations of a link: reading a configuration file into the element tree, applying the
// tree to the agent, and saving the agent's view of it as a command file.
#include "controller/client.h"

#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "elements/configurationReader.h"
#include "elements/rootElement.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace vq {

namespace {

// What of the file a run would lose without a word: a block left open at its end, record lines
// standing outside any block (a block whose closing marker is missing makes the next block's
// lines stray), or a box standing on a box the file does not hold. Empty when it is whole.
std::string incompleteReading(const std::string& fileName, const elementItemList& items) {
    std::ifstream in(fileName, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool inBlock = false, blockSeen = false;
    size_t lineNumber = 0, openedAt = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const size_t next = text.find('\n', end);
        pos = next == std::string::npos ? text.size() : next + 1;
        ++lineNumber;
        if (!line.empty() && line[0] == ';') continue;
        if (line == "-!-!-!-!-") {
            blockSeen = true;
            inBlock = !inBlock;
            if (inBlock) openedAt = lineNumber;
            continue;
        }
        if (!inBlock && blockSeen && line.find_first_not_of(" \t\f\v") != std::string::npos)
            return "line " + std::to_string(lineNumber) + " stands outside every block (a block before it is not closed)";
    }
    if (inBlock) return "the block opened in line " + std::to_string(openedAt) + " is not closed";
    for (const auto& item : items) {
        const int32_t parentId = toInt(item->getParentIdText().c_str());
        if (parentId == -1) continue;
        bool found = false;
        for (const auto& other : items) found = found || other->getId() == parentId;
        if (!found) {
            const networkElement* element = item->getElement();
            return "box " + std::to_string(item->getId()) + " (" + (element ? element->getRawName() : std::string()) +
                   ") stands on box " + std::to_string(parentId) + ", which is not in the file";
        }
    }
    return std::string();
}

} // namespace

bool client::loadConfigurationFile(const std::string& fileName, bool remap, std::string* error,
                                   std::vector<std::string>* refused) {
    std::string cleaned;
    int32_t nextFreeId = 0;
    elementItemList items;
    std::string reason;
    bool read =
        readConfigurationFile(this, fileName, cleaned, nextFreeId, this, items, remap, &reason, nullptr, refused);
    if (read) {
        reason = incompleteReading(cleaned, items);
        read = reason.empty();
    }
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
