// Definitions (a name for a chain of layer types that one "new" line builds as a group) and
// the saved session: "save" writes the definitions and the layers as command lines into the
// start-up file, "read" answers the read-only lines of that file when it is replayed.
#include "agent/layerTypes.h"
#include "agent/server.h"
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace vq {

namespace {

// The words of a command line as the input framing splits them (blanks outside double quotes
// separate words; inside quotes a backslash takes the next character, "\n" and "\r" standing
// for line ends), but without folding letters: the values as the agent will read them back.
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (quoted && c == '\\' && i + 1 < line.size()) {
            char n = line[++i];
            word += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else if (!quoted && c == ' ') {
            if (any || !word.empty()) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty()) words.push_back(word);
    return words;
}

// The arguments of a layer's definition line: the words after "new[/tag]", the parent and the
// type word.
std::vector<std::string> definitionArguments(protocol* layer) {
    std::vector<std::string> words = splitCommandLine(layer->getDefinition());
    if (words.size() <= 3) return {};
    return std::vector<std::string>(words.begin() + 3, words.end());
}

// One element's arguments in a group line: the last word carries the '*' that ends the group
// of the element, so elements with several arguments read back as they were; an element
// without arguments is a lone '*'.
std::string groupArguments(protocol* layer) {
    std::vector<std::string> arguments = definitionArguments(layer);
    if (arguments.empty()) return " *";
    std::string out;
    for (size_t i = 0; i < arguments.size(); ++i)
        out += std::string(" ") + (i + 1 == arguments.size() ? "*" : "") + commandWord(arguments[i]);
    return out;
}

// How the saved lines name a layer: by its tag when the registry finds it under that tag, else
// by its number (the later addresses of a range and extra instances share their first layer's
// tag, which names that one).
std::string savedId(protocol* layer) {
    const std::string& tag = layer->getTag();
    if (!tag.empty() && protocol::findByTag(tag) == layer) return quoteCommandWord(tag);
    return std::to_string(layer->getInstanceId());
}

// Listing lines whose "set" only shows a value the layer makes at run time, and "read" lines
// whose value a "set" restores.
bool runTimeOnly(const std::string& key) {
    return key == "Trace_TempFilename" || key == "PCAP_TempFilename" || key == "Session" ||
           key == "Encoded_Data_TmpFilename";
}
bool restoredBySet(const std::string& key) {
    return key == "Max_Instances" || key == "Destination_Peer" || key == "Three_Way" || key == "No_L2_Addresses";
}

// The listing of a layer as command lines ("set" and "read") that read back exactly; false
// when a line is not a listing line of the layer (a value that held a line end split it).
bool listingCommands(protocol* layer, const std::string& listing, std::string& out) {
    const std::string id = savedId(layer);
    // Each line is: access, the layer's id (which may hold blanks), name, value (the rest of
    // the line, possibly empty or with blanks).
    const std::string listedId = " " + layer->getId() + " ";
    size_t at = 0;
    while (at <= listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') return false;
        if (line.empty()) continue;
        size_t first = line.find(' ');
        if (first == std::string::npos || line.compare(first, listedId.size(), listedId) != 0) return false;
        std::string access = line.substr(0, first);
        std::string rest = line.substr(first + listedId.size());
        size_t blank = rest.find(' ');
        std::string key = rest.substr(0, blank);
        std::string value = blank == std::string::npos ? std::string() : rest.substr(blank + 1);
        if (access != "set" && access != "read" && access != "hidden" && access != "write") return false;
        if (access == "set" && runTimeOnly(key)) access = "read";
        else if (access == "read" && restoredBySet(key)) access = "set";
        else if (access == "hidden" || access == "write") access = "read";   // "write": shown, set by "set"
        std::string command = access + " " + id + " " + commandWord(key);
        if (key == "codec") {
            // "set <id> codec <name> <parameter> <value>": the codec's name and parameter are
            // words of their own.
            size_t a = value.find(' ');
            size_t b = a == std::string::npos ? a : value.find(' ', a + 1);
            if (b == std::string::npos) return false;
            if (access == "set" && runTimeOnly(value.substr(a + 1, b - a - 1))) command = "read " + id + " codec";
            command += " " + commandWord(value.substr(0, a)) + " " + commandWord(value.substr(a + 1, b - a - 1)) +
                       " " + commandWord(unquoteListedValue(value.substr(b + 1)));
        } else {
            command += " " + commandWord(unquoteListedValue(value));
        }
        out += command + "\n";
    }
    return true;
}

// The layer an extra instance belongs to, when the layer is one; none otherwise. An extra
// instance lists the layer it belongs to first and itself among the others; that layer lists
// only its extra instances.
protocol* instanceOwner(protocol* layer) {
    const std::vector<protocol*>& linked = layer->getInstances();
    if (linked.empty() || std::find(linked.begin(), linked.end(), layer) == linked.end()) return nullptr;
    protocol* owner = linked.front();
    return owner != layer ? owner : nullptr;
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
        // The whole session is written to memory first: a value that cannot be saved leaves
        // the old file as it was.
        std::string text;
        std::string refused;
        auto refuse = [&](const std::string& what) {
            if (refused.empty()) refused = what;
        };
        std::map<std::string, std::vector<std::string>> defined;
        {
            std::lock_guard g(definitionsMutex);
            defined = definitions;
        }
        for (auto& [name, elements] : defined) {
            std::string line = "define " + commandWord(name);
            if (hasLineBreak(name)) refuse("definition " + name);
            for (const std::string& e : elements) {
                line += " " + commandWord(e);
                if (hasLineBreak(e)) refuse("definition " + name);
            }
            text += line + "\n";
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
            if (protocol* owner = instanceOwner(layer)) {
                // The extra instances of a layer come back with the command that made them, at
                // the place of the first one.
                if (!owner->getInstances().empty() && owner->getInstances().front() == layer)
                    line = "query " + savedId(owner) + " " + commandWord("New_Instances");
            } else if (group != defined.end()) {
                const std::vector<std::string>& elements = group->second;
                // The group is written once, at its first element; its other layers follow from it.
                if (!elements.empty() && fields[3] == layer->baseObject::getName() && fields[3] == elements[0]) {
                    line = "new/" + commandWord(fields[2]) + " " + layer->idOf() + " " + commandWord(fields[1]) +
                           groupArguments(layer);
                    for (size_t m = 1; m < elements.size(); ++m) {
                        protocol* member =
                            protocol::findByTag("def:" + fields[1] + ":" + fields[2] + ":" + elements[m]);
                        line += member ? groupArguments(member) : std::string(" *");
                    }
                }
            } else {
                line = layer->getDefinition();
            }
            // A definition may be several commands, one a line (an rtp layer and its codecs): the
            // first makes the layer, the others work on it.
            for (size_t from = 0, n = 0; from < line.size(); ++n) {
                size_t end = line.find('\n', from);
                if (end == std::string::npos) end = line.size();
                const std::string one = line.substr(from, end - from);
                from = end + 1;
                for (const std::string& word : splitCommandLine(one))
                    if (hasLineBreak(word)) refuse("layer " + std::to_string(i));
                // The number the line's first layer had, before each line that makes layers: the
                // replay gives it the same one.
                if (n == 0 && (one.compare(0, 3, "new") == 0 || one.compare(0, 6, "query ") == 0))
                    text += "% layer " + std::to_string(i) + "\n";
                text += one + "\n";
            }
            std::string listing = layer->get();
            if (!listing.empty() && !listingCommands(layer, listing, text)) refuse("layer " + std::to_string(i));
        }
        if (!refused.empty()) {
            log(3, "%s: %s holds a line end; the session is not saved", "server::save", refused.c_str());
            s.writeStr("cannot save sesssion\n");
            return false;
        }
        ::mkdir(homeFolder().c_str(), 0700);
        // The new file replaces the old one only once it is complete.
        ReplacementFile out(sessionFileName());
        FILE* f = out.file();
        if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || !out.commit()) {
            s.writeStr("cannot save sesssion\n");
            return false;
        }
        s.writeStr("done\n");
        return true;
    });
}

} // namespace vq
