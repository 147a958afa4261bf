// Definitions (a name for a chain of layer types that one "new" line builds as a group) and
// the saved session: "save" writes the definitions and the layers as command lines into the
// start-up file, "read" answers the read-only lines of that file when it is replayed.
#include "agent/layerTypes.h"
#include "agent/server.h"
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/textTokens.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace vq {

namespace {

// A word as the input framing reads it back: quoted when it holds blanks, quotes, backslashes,
// line ends or capitals (which the framing would otherwise fold).
std::string commandWord(const std::string& word) {
    bool plain = !word.empty();
    for (char c : word)
        if (c == ' ' || c == '"' || c == '\\' || c == '\n' || c == '\r' || (c >= 'A' && c <= 'Z')) plain = false;
    if (plain) return word;
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out + "\"";
}

// The arguments part of a layer's definition text ("new..." parent type arguments).
std::string definitionArguments(protocol* layer) {
    std::vector<std::string> fields;
    if (!matchPattern(layer->getDefinition(), "# # # #", fields) || fields.size() < 4) return std::string();
    std::string tail = fields[3];
    while (!tail.empty() && tail.back() == ' ') tail.pop_back();
    while (!tail.empty() && tail.front() == ' ') tail.erase(0, 1);
    return tail;
}

// One element's arguments in a group line: the last word carries the '*' that ends the group
// of the element, so elements with several arguments read back as they were; an element
// without arguments is a lone '*'.
std::string groupArguments(protocol* layer) {
    std::string tail = definitionArguments(layer);
    if (tail.empty()) return " *";
    size_t last = tail.rfind(' ');
    if (last == std::string::npos) return " *" + tail;
    return " " + tail.substr(0, last + 1) + "*" + tail.substr(last + 1);
}

} // namespace

std::string server::definitionLine(const std::string& name) {
    std::lock_guard g(definitionsMutex);
    auto it = definitions.find(name);
    if (it == definitions.end()) return std::string();
    std::string line = "define " + name;
    for (const std::string& e : it->second) line += " " + e;
    return line;
}

std::optional<bool> server::expandDefinition(session& s, const commandWords& words) {
    if (words.size() < 3) return std::nullopt;
    std::vector<std::string> elements;
    {
        std::lock_guard g(definitionsMutex);
        auto it = definitions.find(words[2]);
        if (it == definitions.end()) return std::nullopt;
        elements = it->second;
    }
    size_t slash = words[0].find('/');
    std::string tag = slash == std::string::npos ? std::string() : words[0].substr(slash + 1);
    if (tag.empty()) {
        s.writeStr("need tag\n");
        return false;
    }
    const std::string& name = words[2];
    // A definition that names itself, directly or through others, would expand without end.
    thread_local std::vector<std::string> expanding;
    if (std::find(expanding.begin(), expanding.end(), name) != expanding.end()) {
        s.writeFormat("definition '%s' contains itself\n", name.c_str());
        return false;
    }
    expanding.push_back(name);
    std::string parent = words[1];
    size_t position = 3;
    // The element lines run on this session; what follows the "new" line in its input waits.
    std::string rest = std::move(s.getInput());
    std::string saved = s.savedInput;
    for (const std::string& e : elements) {
        std::string elementTag = "def:" + name + ":" + tag + ":" + e;
        std::string line = "new/" + commandWord(elementTag) + " " + commandWord(parent) + " " + commandWord(e);
        while (position < words.size()) {
            std::string argument = words[position++];
            bool last = !argument.empty() && argument[0] == '*';
            if (last) argument.erase(0, 1);
            if (!(last && argument.empty())) line += " " + commandWord(argument);
            if (last) break;
        }
        s.setInput(line + "\n");
        newInData(s, false);
        parent = elementTag;
    }
    expanding.pop_back();
    s.setInput(rest);
    s.savedInput = saved;
    s.writeStr("group set\n");
    return true;
}

void server::installDefinitionCommands() {
    // "new" hands a type word that names a definition to the expansion.
    setDefinitionExpander([](server& agent, session& s, const commandWords& words, const std::vector<std::string>&) {
        return agent.expandDefinition(s, words).value_or(false);
    });

    // A first word beginning with "define", a name and the element words.
    addCommandFamily(commandStep::define, [this](session& s, const commandWords& w) -> std::optional<bool> {
        if (w.size() < 3 || w[0].compare(0, 6, "define") != 0) return std::nullopt;
        if (findDefinition(w[1]) || !addDefinition(w[1], commandWords(w.begin() + 2, w.end()))) {
            s.writeStr("failed to set definition\n");
            return false;
        }
        s.writeStr("defined ok\n");
        return true;
    });

    // "get" "define" name, when no layer is called "define".
    addCommandFamily(commandStep::layerAccess, [this](session& s, const commandWords& w) -> std::optional<bool> {
        if (w.size() != 3 || w[0] != "get" || w[1] != "define" || protocol::findByTag("define"))
            return std::nullopt;
        std::string line = definitionLine(w[2]);
        if (line.empty()) return std::nullopt;
        s.writeStr(line + "\n");
        return true;
    });

    addCommandFamily(commandStep::sessionFile, [](session& s, const commandWords& w) -> std::optional<bool> {
        if (w[0] != "read") return std::nullopt;
        s.writeStr("ok\n");
        return true;
    });

    addCommandFamily(commandStep::sessionFile, [this](session& s, const commandWords& w) -> std::optional<bool> {
        if (w.size() != 1 || w[0] != "save") return std::nullopt;
        ::mkdir(homeFolder().c_str(), 0700);
        // The new file replaces the old one only once it is complete.
        ReplacementFile out(sessionFileName());
        FILE* f = out.file();
        if (!f) {
            s.writeStr("cannot save sesssion\n");
            return false;
        }
        std::map<std::string, std::vector<std::string>> defined;
        {
            std::lock_guard g(definitionsMutex);
            defined = definitions;
        }
        for (auto& [name, elements] : defined) {
            std::string line = "define " + name;
            for (const std::string& e : elements) line += " " + e;
            fprintf(f, "%s\n", line.c_str());
        }
        const int end = protocol::getInstanceCounter();
        for (int i = 1; i < end; ++i) {
            protocol* layer = protocol::findByInstance(i);
            if (!layer) continue;
            std::string line;
            std::vector<std::string> fields;
            auto group = defined.end();
            if (matchPattern(layer->getTag(), "#:#:#:#", fields) && fields.size() == 4 && fields[0] == "def")
                group = defined.find(fields[1]);
            if (group != defined.end()) {
                const std::vector<std::string>& elements = group->second;
                // The group is written once, at its first element; its other layers follow from it.
                if (!elements.empty() && fields[3] == layer->baseObject::getName() && fields[3] == elements[0]) {
                    line = "new/" + commandWord(fields[2]) + " " + layer->idOf() + " " + fields[1] + groupArguments(layer);
                    for (size_t m = 1; m < elements.size(); ++m) {
                        protocol* member =
                            protocol::findByTag("def:" + fields[1] + ":" + fields[2] + ":" + elements[m]);
                        line += member ? groupArguments(member) : std::string(" *");
                    }
                }
            } else {
                line = layer->getDefinition();
            }
            if (!line.empty()) fprintf(f, "%s\n", line.c_str());
            std::string listing = layer->get();
            if (!listing.empty()) fprintf(f, "%s\n", listing.c_str());
        }
        if (!out.commit()) {
            s.writeStr("cannot save sesssion\n");
            return false;
        }
        s.writeStr("done\n");
        return true;
    });
}

} // namespace vq
