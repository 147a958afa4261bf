// The agent's command interpreter: the dispatch order of the command forms, the gate of the
// access credentials, the discovery answer and the shortest commands. The command families
// (layer construction and access, definitions, files) join the dispatch at their place
// through server::addCommandFamily.
#include "agent/server.h"
#include "agent/session.h"
#include "core/util/secretMask.h"

#include <algorithm>
#include <string_view>

namespace vq {

namespace {

// Compares in time that depends only on the lengths, never on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
    size_t n = std::max(a.size(), b.size());
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

} // namespace

std::string server::joinWords(const commandWords& words, bool mask) {
    const commandWords shown = mask ? maskSecretWords(words) : words;
    std::string text;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (i) text += ' ';
        text += shown[i];
    }
    return text;
}

void server::addCommandFamily(commandStep step, commandHandler handler) {
    if (handler) families[int(step)].push_back(std::move(handler));
}

std::optional<bool> server::runFamilies(commandStep step, session& s, const commandWords& words) {
    auto it = families.find(int(step));
    if (it == families.end()) return std::nullopt;
    for (auto& handler : it->second)
        if (std::optional<bool> r = handler(s, words)) return r;
    return std::nullopt;
}

bool server::isCommandWord(const std::string& word) {
    static const char* const words[] = {"activate", "dl",    "done",     "execute", "exit",  "get",  "kill_session",
                                        "list",     "ping",  "query",    "querynb", "read",  "remove", "reset",
                                        "save",     "set",   "validate", "xfer"};
    for (const char* w : words)
        if (word == w) return true;
    // "new" and "define" are taken as prefixes ("new/tag"), as is a block header that reaches
    // the interpreter (from a session that may not send blocks).
    return word.compare(0, 3, "new") == 0 || word.compare(0, 6, "define") == 0 || word.compare(0, 5, "block") == 0;
}

bool server::validateCredentials(const std::string& user, const std::string& password) {
    // Both comparisons always run, so the time does not tell which one failed.
    bool userOk = sameSecret(user, accessUser);
    bool passwordOk = sameSecret(password, accessPassword);
    return userOk & passwordOk;
}

bool server::newInDataParsedAux(session& s, const commandWords& words) {
    const size_t count = words.size();
    if (logs(7)) {
        const commandWords shown = maskSecretWords(words);
        for (size_t i = 0; i < count; ++i)
            log(7, "%s: incoming index %d=%s", "server::newInDataParsedAux", int(i), shown[i].c_str());
    }
    if (count == 0) return false;
    const std::string& command = words[0];
    if (!s.answersUnknownCommands() && !isCommandWord(command)) {
        // No command: on a shared medium it is another station's traffic or answer, and any
        // answer to it (a bad request, "not validated") would only start an exchange of answers.
        s.dropReply();
        return false;
    }

    if (command == "ping" && count == 2 && pingCommand(s, words)) return true;

    // A datagram's sender address proves nothing: with access credentials set, UDP carries
    // discovery only and every other command (also "validate") needs a TCP session.
    if (s.getKind() == session::udpPeer && hasAccessCredentials()) {
        s.writeFormat("not validated\n");
        return false;
    }
    if (command == "validate" && count == 3 && validateCredentials(words[1], words[2])) {
        if (s.getKind() == session::tcpConnection && !s.isValidated() && !multipleAccess.load() &&
            controllerConnected(&s)) {
            // The controller place is taken: this connection was let in only to show its
            // credentials, and it ends as a connection beyond the place would have.
            s.writeFormat("another controller is connected\n");
            s.closeWhenFlushed = true;
            wakeListener();
            return false;
        }
        s.writeFormat("validated OK\n");
        const bool takesPlace = s.getKind() == session::tcpConnection && !s.isValidated();
        s.setValidated(true);
        if (takesPlace) takeOverDeployments();
        return true;
    }
    if (!s.isValidated()) {
        s.writeFormat("not validated\n");
        return false;
    }

    // A name, tag or value that holds a line end or a NUL byte would become a line of its own
    // (or end one) wherever it is written to be read back (save, the configuration files), and
    // reads like a second reply when echoed: refused when it arrives.
    if ((command == "set" || command.compare(0, 3, "new") == 0 || command.compare(0, 6, "define") == 0) &&
        std::any_of(words.begin(), words.end(),
                    [](const std::string& w) { return w.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; })) {
        s.writeStr("refused: a name or value may not hold a line end or a NUL byte\n");
        return false;
    }

    if (auto r = runFamilies(commandStep::activate, s, words)) return *r;

    if (command == "remove" && count == 1) {
        if (!removeAllLayers()) {
            s.writeFormat("pending queries still running\n");
            return false;
        }
        s.writeFormat("done\n");
        return true;
    }
    if (command == "kill_session") {
        removeAutoDeployment();
        abortDeployments();
        s.writeFormat("done\n");
        return true;
    }

    if (auto r = runFamilies(commandStep::query, s, words)) return *r;
    if (auto r = runFamilies(commandStep::sessionFile, s, words)) return *r;
    // A shell command runs only where the agent's settings allow it, and never from an in-band
    // session (configuration layers, event actions, replayed lines).
    if (command == "execute" && count == 2 && (!executeEnabled || s.getKind() == session::inBand)) {
        s.writeFormat("execute is not enabled\n");
        return false;
    }
    if (auto r = runFamilies(commandStep::fileTransfer, s, words)) return *r;
    if (auto r = runFamilies(commandStep::layerAccess, s, words)) return *r;
    if (auto r = runFamilies(commandStep::define, s, words)) return *r;
    if (auto r = runFamilies(commandStep::construct, s, words)) return *r;
    if (auto r = runFamilies(commandStep::removeCodec, s, words)) return *r;

    if ((command == "exit" || command == "done") && count == 1) {
        s.writeFormat("done\n");
        s.touch(0);   // the listener closes the session at its next idle check
        return true;
    }

    s.writeFormat("bad request [%s]\n", joinWords(words, true).c_str());
    return false;
}

// Discovery and keep-alive: a connected controller always gets its pong; a probe from
// elsewhere only while no controller other than deployed projects is connected.
bool server::pingCommand(session& s, const commandWords& words) {
    bool found = false;
    int notDeployed = 0;
    int total = 0;
    int deployed = 0;
    std::string me = s.getPeerName();
    sessionLock.lock();
    for (auto& [fd, other] : tcpSessions) {
        ++total;
        if (other->getPeerName() == me) found = true;
        if (other->isDeployed()) deployed = 1;
        else ++notDeployed;
    }
    sessionLock.unlock();
    if (!found && notDeployed != 0) return false;
    s.writeFormat("%s %s %X %d %d\n", "pong", words[1].c_str(), serverId, total, deployed);
    return true;
}

} // namespace vq
