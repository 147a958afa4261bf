// How a tree of elements becomes agent commands: the "new" line and the make of one element and
// of a subtree, the ten apply phases with the common settings and the saved dynamic
// configuration, the configuration dump, the stop of a subtree, and the "name=value" form in
// which an element saves and loads its configuration parameters.
#include "elements/networkElement.h"

#include "core/util/process.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <cstdio>

namespace vq {

std::string networkElement::refusalLine(const std::string& reply) {
    std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    for (char& c : line)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '.';
    return line;
}

namespace {

// The largest body a block header can announce (seven decimal digits).
constexpr size_t maxBlockBody = 9999999;

// A listing value as the agent wrote it: one in double quotes (with every inner double quote
// escaped) is taken without them, so that it is quoted once when it goes out again.
std::string listingValue(const std::string& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
    std::string value;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size() && text[i + 1] == '"') ++i;
        value += text[i];
    }
    return value;
}

// One saved run-time line as it is sent again: the access word, the inner words quoted, and
// the value quoted; empty when the line is not sent (no "set"-like line, or a "read" or
// "hidden" one, which the agent would refuse).
std::string resentLine(const std::string& line) {
    std::vector<std::string> words;
    if (!matchPattern(line, "# # # #", words) || words.size() < 4) return std::string();
    if (words[0] == "read" || words[0] == "hidden") return std::string();
    // A codec line: "set id codec name Param value".
    std::vector<std::string> codec;
    if (words[2] == "codec" && matchPattern(line, "# # # # # #", codec) && codec.size() == 6)
        return codec[0] + " " + quoteCommandWord(codec[1]) + " " + quoteCommandWord(codec[2]) + " " +
               quoteCommandWord(codec[3]) + " " + quoteCommandWord(codec[4]) + " " +
               quoteCommandWord(listingValue(codec[5]));
    if (words[2] == "codec") return std::string();
    return words[0] + " " + quoteCommandWord(words[1]) + " " + quoteCommandWord(words[2]) + " " +
           quoteCommandWord(listingValue(words[3]));
}

} // namespace

// ---- make ---------------------------------------------------------------------------------------

bool networkElement::make(std::string& error, bool abortable, replyCallback callback) {
    const char* where = "networkElement::make";
    logLine(7, "%s: will activate %s", where, instanceName.c_str());
    if (makeHookFn && !makeHookFn(makeHookContext, this)) {
        logLine(7, "%s: failed to activate %s", where, instanceName.c_str());
        error = "failed to activate " + instanceName;
        return false;
    }
    preMakeFailure.clear();
    if (!preMake(callback)) {
        logLine(7, "%s: failed to preMake (%s)", where, instanceName.c_str());
        error = "failed to pre-make " + instanceName + (preMakeFailure.empty() ? "" : ": " + preMakeFailure);
        return false;
    }
    bool created = false;
    std::string refusal;
    if (link) {
        link->setRequestTimeout(requestTimeout);
        created = link->sendRequest(refusal, buildNewCommand(), abortable, callback, this);
    }
    if (!makeAdditional(error, callback)) {
        logLine(7, "%s: failed to make additional stuff %s", where, instanceName.c_str());
        if (error.empty()) error = "failed to post-make " + instanceName;
        return false;
    }
    if (abortable && link && link->getRunState() == 2) {
        made = created;
        return created;
    }
    // A refused "new" leaves the text to the caller (the apply names the element it could not
    // create); only a layer that exists is asked for its descriptors.
    if (!created) {
        logLine(7, "%s: failed to activate %s", where, instanceName.c_str());
        // The agent's own words, when it gave any, say why (an interface it does not have).
        if (std::string line = refusalLine(refusal); !line.empty()) error = "failed to create " + instanceName + ": " + line;
        made = false;
        return false;
    }
    if (made || loadRuntimeInfo()) {
        made = created;
        logLine(7, "%s: activated %s (%d)", where, instanceName.c_str(), int(created));
        return created;
    }
    logLine(7, "%s: failed to activate %s", where, instanceName.c_str());
    error = "failed to refresh " + instanceName;
    return false;
}

bool networkElement::makeAdditional(std::string&, replyCallback callback) {
    if (dnsOffered) {
        setRuntimeParameter("TXT_DNS", txtDns, callback);
        setRuntimeParameter("DNS_Instance", dnsInstance, callback);
    }
    return true;
}

bool networkElement::makeDown(std::string& error, bool abortable, replyCallback callback) {
    const char* where = "networkElement::makeDown";
    struct underWay {
        bool& flag;
        explicit underWay(bool& f) : flag(f) { flag = true; }
        ~underWay() { flag = false; }
    } guard(makingDown);

    std::vector<std::string> linkedNames;
    if (!made && getLinkedElements(linkedNames)) {
        networkElement* root = link ? link->getRootElement() : nullptr;
        for (const std::string& name : linkedNames) {
            // The highest unmade element of the linked element's stack: the climb stops at the
            // stack's top element (the root has no layer on the agent) and never passes this
            // element, whose own make is under way.
            networkElement* highest = nullptr;
            for (networkElement* e = link ? link->findElement(name) : nullptr; e && !e->made && e != root && e != this;
                 e = e->parent)
                highest = e;
            if (!highest || highest->makingDown) continue;
            if (!highest->makeDown(error, abortable, callback)) {
                logLine(7, "%s: makeDown failed (%s)", where, highest->instanceName.c_str());
                return false;
            }
        }
        sleepMs(1000);
    }

    if (!made && !make(error, abortable, callback)) {
        logLine(7, "%s: makeDown returning error", where);
        return false;
    }
    std::vector<networkElement*> order;
    for (networkElement* child : children)
        if (!child->children.empty()) order.push_back(child);
    for (networkElement* child : children)
        if (child->children.empty()) order.push_back(child);
    for (networkElement* child : order) {
        if (!child->makeDown(error, abortable, callback)) {
            logLine(7, "%s: makeDown failed (%s)", where, child->instanceName.c_str());
            if (error.empty()) error = "failed to create " + child->instanceName;
            return false;
        }
    }
    return true;
}

// ---- apply phases ---------------------------------------------------------------------------------

void networkElement::pushSettings(int phase, replyCallback callback) {
    if (phase != 0) return;
    auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    setRuntimeParameter("Three_Way", flag(threeWay), callback);
    setRuntimeParameter("Debug_Log_Level", std::to_string(logLevel), callback);
    setRuntimeParameter("No_Events", flag(noEvents), callback);
    setRuntimeParameter("Max_Instances", std::to_string(maxInstances), callback);
    setRuntimeParameter("Trace_Filename", traceFilename, callback);
    setRuntimeParameter("Start_Tracing", flag(tracing), callback);
    setRuntimeParameter("ASCII_Trace", flag(asciiTrace), callback);
    if (peerIndex != 0) setRuntimeParameter("Destination_Peer", getDestinationPeer(), callback);
    setRuntimeParameter("Watch", flag(watch), callback);
    setRuntimeParameter("Passthrough", flag(passthrough), callback);
    query("New_Instances", false, callback);
}

void networkElement::applyPhase(int phase, replyCallback callback) {
    if (phase == 9 && saveDynamicConfig && link) {
        const std::string dump = getRuntimeDump();
        std::string body;
        const char* pos = dump.c_str();
        std::string line;
        while (pos && !dump.empty()) {
            pos = nextTextLine(pos, line, false, false, true);
            if (line.empty()) continue;
            const std::string resent = resentLine(line);
            if (!resent.empty()) body += resent + "\n";
        }
        if (body.size() > maxBlockBody) {
            logLine(3, "%s: saved configuration of %s too long for one block, not sent", "networkElement::applyPhase",
                    instanceName.c_str());
        } else if (!body.empty()) {
            char header[16];
            snprintf(header, sizeof header, "%s:%07d", "block", int(body.size()));
            link->setRequestTimeout(requestTimeout);
            std::string reply;
            link->sendRequest(reply, header + body, false, callback, nullptr);
        }
    }
    pushSettings(phase, callback);
    for (networkElement* child : children) child->applyPhase(phase, callback);
}

std::string networkElement::getDestinationPeer() {
    if (peerIndex == 0 || !link) return std::string();
    clientIf::elementMap copy;
    {
        localLockGuard hold(link->getElementLock());
        copy = link->getElementMap();
    }
    int count = 0;
    for (auto& [key, element] : copy) {
        if (!element || !element->children.empty()) continue;
        if (element->instanceName == instanceName || element->getTypeKey() == "phy") continue;
        if (++count == peerIndex) return element->instanceName;
    }
    return std::string();
}

// ---- configuration dump ------------------------------------------------------------------------

std::string networkElement::getConfiguration(replyCallback callback) {
    if (!link) return std::string();
    std::string result, reply;
    link->setRequestTimeout(requestTimeout);
    if (link->sendRequest(reply, "get " + getName() + " cfg", false, callback, this)) result = reply;
    link->setRequestTimeout(requestTimeout);
    if (link->sendRequest(reply, "get " + getName(), false, callback, this)) {
        if (!result.empty()) result += "\n";
        // Each listing line becomes a command the agent reads back as it was listed: the name
        // and every value one quoted word.
        result += listingAsCommands(reply, instanceName);
    }
    return result;
}

bool networkElement::writeConfiguration(FILE* file) {
    if (!file) return false;
    const std::string text = getConfiguration(nullptr);
    if (!text.empty()) fprintf(file, "%s\n", text.c_str());
    for (networkElement* child : children) child->writeConfiguration(file);
    return true;
}

// ---- stop ------------------------------------------------------------------------------------------

bool networkElement::stop(replyCallback callback) {
    setBlinking(false, 0);
    // The stop a new element runs asks only for a layer that an earlier apply left under its name.
    if (!layerOnAgent()) return true;
    const std::string agentFile = getRuntimeParameter("Trace_TempFilename", callback);
    if (agentFile.empty() || !link) return true;
    query("Stop_Trace", false, callback);
    // The trace arrives under a temporary name and replaces the local file only when whole.
    std::string target = traceFilename;
    if (!link->download(agentFile, target, true, true))
        logLine(3, "%s: trace %s of %s not fetched", "networkElement::stop", agentFile.c_str(), instanceName.c_str());
    return true;
}

bool networkElement::stopTree(replyCallback callback) {
    if (!made) return true;
    stop(callback);
    made = false;
    runtimeParameters.clear();
    statistics.clear();
    for (networkElement* child : children)
        if (!child->stopTree(callback)) return false;
    return true;
}

void networkElement::applyStateToTree(replyCallback value) {
    applyState(value);
    for (networkElement* child : children) child->applyStateToTree(value);
}

// ---- saved parameters --------------------------------------------------------------------------------

bool networkElement::saveParameters(std::string& text) {
    saving = true;
    for (const paramRef& p : parameters) {
        if (!p) continue;
        std::string value;
        if (getParameter(p->name, value)) text += p->name + "=" + value + "\n";
    }
    saving = false;
    return true;
}

bool networkElement::loadParameters(const std::string& text, std::vector<std::string>* refused) {
    const char* pos = text.c_str();
    std::string line;
    bool allTaken = true;
    while (pos && !text.empty()) {
        pos = nextTextLine(pos, line, false, false, true);
        if (line.find("-/-/-/-/-") != std::string::npos) break;
        // The name ends at the first "=", the value is everything after it.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == "Name") {
            instanceName = value;
            continue;
        }
        if (setParameter(name, value)) continue;
        // Saved for every element though only some take them: an empty alias, the peer of an
        // element with layers above it.
        if ((name == "Alias" && value.empty()) || (name == "Destination_Peer" && !children.empty())) continue;
        allTaken = false;
        const std::string shown = isMaskedParameter(name) ? std::string("****") : value;
        std::string report = getRawName() + ": " + name + "=" + shown + " refused";
        // The reason, where the element's check gives one that shows no secret.
        if (const std::string why = isMaskedParameter(name) ? std::string() : valueRefusal(name, value); !why.empty())
            report += " (" + why + ")";
        logLine(3, "%s", report.c_str());
        if (refused) refused->push_back(report);
    }
    return allTaken;
}

} // namespace vq
