// The command-file loader: rebuilds a configuration from a file of agent command lines, making
// the matching elements in the link's tree and forwarding each accepted line to the agent.
#include "controller/client.h"

#include "core/util/files.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "elements/elementActions.h"
#include "elements/groupElement.h"
#include "elements/rootElement.h"

#include <cstdio>
#include <memory>

namespace vq {

namespace {

// The next line of the file, whole whatever its length (pieces of a long line must never run
// as commands of their own), cut at its first carriage return, line feed or zero byte. False
// at the end of the file.
bool readCommandLine(FILE* file, std::string& line) {
    line.clear();
    int c;
    bool any = false;
    while ((c = fgetc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        line.push_back(char(c));
    }
    if (!any) return false;
    const size_t end = line.find_first_of(std::string("\r\n\0", 3));
    if (end != std::string::npos) line.resize(end);
    return true;
}

// The next word of a command line from `at` as the agent reads it: blanks outside double quotes
// end it; inside them a backslash takes the next character; the quotes themselves are left
// out. False when only blanks are left.
bool nextCommandWord(const std::string& line, size_t& at, std::string& word) {
    word.clear();
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) return false;
    bool quoted = false;
    for (; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') quoted = !quoted;
        else if (quoted && c == '\\' && at + 1 < line.size()) word += line[++at];
        else if (!quoted && c == ' ') break;
        else word += c;
    }
    return true;
}

} // namespace

bool client::loadCommandFile(const std::string& fileName) {
    if (!restart()) return false;
    return readCommandFile(fileName);
}

bool client::readCommandFile(const std::string& fileName) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(toDiskPath(fileName).c_str(), "rb"), fclose);
    if (!file) return false;
    auto forward = [&](const std::string& line) { sendCommand(line, false, nullptr, nullptr); };

    std::string line;
    while (readCommandLine(file.get(), line)) {
        if (!line.empty() && line[0] == ';') continue;
        // The first two words as the agent reads them (a name in double quotes may hold blanks
        // and escaped quotes), and the rest of the line with its quotes removed.
        std::string first, second;
        size_t at = 0;
        if (!nextCommandWord(line, at, first) || !nextCommandWord(line, at, second)) continue;
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) continue;
        std::string rest = line.substr(at);
        removeChar(rest, '"');

        std::string elementName, parentName, type;
        if (first == "activate") {
            // The agent's own form is "activate if <flag> <name>": the name follows the flag.
            elementName = rest;
            const size_t blank = rest.find(' ');
            if (blank != std::string::npos && !findElement(rest)) elementName = rest.substr(blank + 1);
        } else if (first.compare(0, 3, "new") == 0) {
            parentName = second;
            std::vector<std::string> parts;
            if (matchPattern(first, "#/#", parts) && parts.size() == 2) elementName = first.substr(first.find('/') + 1);
            const size_t blank = rest.find(' ');
            type = rest.substr(0, blank);
            if (type == "codec" && blank != std::string::npos && blank + 1 < rest.size()) {
                networkElement* rtp = findElement(second);
                if (rtp && rtp->getTypeKey() == "rtp") {
                    if (auto* owner = dynamic_cast<codecListOwner*>(rtp)) owner->getCodecList().push_back(rest.substr(blank + 1));
                    forward(line);
                    continue;
                }
            }
        } else if (first == "set") {
            elementName = second;
        } else if (first == "define") {
            auto definition = std::make_unique<elementDefinition>(this, second);
            std::string key;
            const int count = getToken(rest.c_str(), key, 0, ' ', 0);
            for (int i = 1; i <= count; ++i)
                if (getToken(rest.c_str(), key, i, ' ', 0) >= i && !key.empty()) definition->addTypeKey(key);
            addDefinition(std::move(definition));
            forward(line);
            continue;
        } else {
            continue;
        }

        if (!elementName.empty() && !parentName.empty()) {
            networkElement* parent = findElement(parentName);
            networkElement* made = createElementOfType(type, this, elementName);
            if (!made) {
                if (elementDefinition* definition = findDefinition(type)) {
                    auto* group = new groupElement(this, definition->getName(), elementName);
                    for (const std::string& key : definition->typeKeys)
                        if (networkElement* member = createElementOfType(
                                key, this, "def:" + definition->getName() + ":" + elementName + ":" + key))
                            group->getMembers().push_back(member);
                    made = group;
                }
            }
            if (!made) continue;
            // Without its parent the element stays outside the tree; the link keeps it.
            if (parent) parent->addChildAndRegister(made);
            else keepDetached(made);
            forward(line);
        } else if (!elementName.empty() && parentName.empty()) {
            if (findElement(elementName)) forward(line);
        }
    }
    return true;
}

} // namespace vq
