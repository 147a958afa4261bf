// Input framing of the agent: blocks, uploads, "last", command lines and their words; the
// reply framing lines, pending queries and the event broadcast.
#include "agent/server.h"
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace vq {

namespace {

const char* const marker = "-!-!-!-!-";
const std::string okLine = std::string(marker) + "ok" + marker + "\n";
const std::string errorLine = std::string(marker) + "error" + marker + "\n";
const std::string eventLine = std::string(marker) + "event" + marker + "\n";
const std::string uploadEnd = "doneenod";
constexpr size_t blockHeaderSize = 13;   // "block:" and seven digits

// Finds the first line end outside double quotes; inside quotes a backslash takes the next
// character as it is, so an escaped quote neither opens nor closes. On success lineEnd is the
// first CR/LF and next the byte after the whole run of CR and LF that follows.
bool findLine(const std::string& input, size_t& lineEnd, size_t& next) {
    bool quoted = false;
    for (size_t i = 0; i < input.size(); ++i) {
        char c = input[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted && c == '\\') {
            ++i;
        } else if (!quoted && (c == '\n' || c == '\r')) {
            lineEnd = i;
            next = i;
            while (next < input.size() && (input[next] == '\n' || input[next] == '\r')) ++next;
            return true;
        }
    }
    return false;
}

// Splits one line (without its line end) into words: blanks separate words outside quotes,
// unquoted upper-case letters fold to lower case, quotes are dropped, and inside quotes a
// backslash takes the next character as it is ("\n" and "\r" become LF and CR).
commandWords splitWords(const std::string& line, size_t length) {
    commandWords words;
    std::string word;
    bool quoted = false;
    bool full = false;
    auto endWord = [&] {
        if (words.size() < server::maxWords) words.push_back(std::move(word));
        else full = true;
        word.clear();
    };
    for (size_t i = 0; i < length && !full; ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted) {
            if (c == '\\' && i + 1 < length) {
                char n = line[++i];
                word += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
            } else if (c != '\\') {
                word += c;
            }
        } else if (c == ' ') {
            endWord();
        } else {
            word += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        }
    }
    if (!full) endWord();
    return words;
}

} // namespace

// Consumes the session's input: every complete command line in order (blocks and uploads
// included). The result is that of the last command run, false when none ran.
bool server::newInData(session& s, bool guarded) {
    std::optional<bool> result, step;
    bool more = true;
    while (more) {
        step.reset();
        more = frameOneLine(s, guarded, step);
        if (step) result = step;
    }
    return result.value_or(false);
}

// One step of the framing; true while something was consumed. `result` receives the outcome
// of a command run in this step.
bool server::frameOneLine(session& s, bool guarded, std::optional<bool>& result) {
    std::string& input = s.getInput();

    // Block header: "block:" and the length of the text that follows with its line end.
    if (s.blockRemaining == 0 && input.compare(0, 5, "block") == 0) {
        if (input.size() < blockHeaderSize) return false;   // the header is not complete yet
        long n = toInt(input.substr(6, 7).c_str());
        s.blockRemaining = n >= 0 ? n + 1 : 0;
        s.blockText.clear();
        input.erase(0, blockHeaderSize);
    }
    if (s.blockRemaining > 0) {
        if (input.empty()) return false;
        size_t take = std::min(size_t(s.blockRemaining), input.size());
        s.blockText.append(input, 0, take);
        input.erase(0, take);
        s.blockRemaining -= long(take);
        if (s.blockRemaining == 0) {
            runBlock(s);
            result = true;
        }
        return true;
    }
    if (input.empty()) return false;

    s.touch(int64_t(tickCount64()));
    log(7, "%s: read data => %d [%p]", "server::newInData", int(input.size()),
        static_cast<void*>(s.getUploadFile()));

    // Upload: everything up to the end marker goes into the file.
    if (FILE* f = s.getUploadFile()) {
        size_t at = input.find(uploadEnd);
        if (at != std::string::npos) {
            log(7, "%s: done %p", "server::newInData", static_cast<void*>(f));
            if (at) fwrite(input.data(), 1, at, f);
            bool stored = s.finishUpload();
            if (stored) {
                s.writeStr("done\n");
            } else {
                log(3, "%s: upload could not be stored", "server::newInData");
                s.writeStr("upload failed\n");
            }
            input.clear();
            // The connection ends once "done" has left.
            if (s.getKind() == session::tcpConnection) {
                s.closeWhenFlushed = true;
                wakeListener();
            }
            if (stored && getDeployAfterUpload()) deployProject();
            result = stored;
        } else {
            // The marker may be split over two receives: its possible beginning waits for
            // the rest instead of going into the file.
            size_t keep = std::min(input.size(), uploadEnd.size() - 1);
            while (keep > 0 && input.compare(input.size() - keep, keep, uploadEnd, 0, keep) != 0) --keep;
            size_t store = input.size() - keep;
            log(7, "%s: data in %p => %d", "server::newInData", static_cast<void*>(f), int(store));
            fwrite(input.data(), 1, store, f);
            input.erase(0, store);
            result = true;
        }
        return false;
    }

    size_t lineEnd = 0, next = 0;
    if (!findLine(input, lineEnd, next)) return false;   // wait for the rest of the line

    // "last" alone on its line repeats the previous command line.
    if (input.compare(0, lineEnd, "last") == 0 && lineEnd == 4) {
        input.replace(0, next, s.savedInput);
        return true;
    }
    s.savedInput.assign(input, 0, next);

    commandWords words = splitWords(input, lineEnd);
    input.erase(0, next);

    if (words.empty() || words[0].empty() || words[0][0] == ';' || words[0][0] == '#') return true;
    log(7, "%s: incoming data => %s", "server::newInData", joinWords(words, true).c_str());
    result = guarded ? runGuarded(s, words) : newInDataParsedAux(s, words);
    return true;
}

bool server::runGuarded(session& s, const commandWords& words) {
    s.setLockMode(1);
    bool result = newInDataParsedAux(s, words);
    if (s.getLockMode() == 1) writeLock.lock();   // the command wrote nothing
    s.setLockMode(2);
    s.writeFormat("%s%s%s\n", marker, result ? "ok" : "error", marker);
    return result;
}

void server::runBlock(session& s) {
    std::string text = std::move(s.blockText);
    s.blockText.clear();
    std::string rest = std::move(s.getInput());
    s.getInput().clear();
    bool wasMuted = s.isMuted();
    s.setMuted(true);
    const char* pos = text.c_str();
    std::string line;
    while (pos) {
        pos = nextTextLine(pos, line, false, false, true);
        if (line.empty()) continue;
        s.setInput(line + "\n");
        newInData(s, true);
        s.getInput().clear();
    }
    // A block header inside the block that was never completed ends with the block.
    s.blockRemaining = 0;
    s.blockText.clear();
    s.setInput(rest);
    s.setMuted(wasMuted);
    writeLock.lock();
    s.writeStr(okLine);
    writeLock.unlock();
}

// ---- pending queries --------------------------------------------------------------------

bool server::startPending(session& s, protocol* layer, commandWords queryWords) {
    int number = nextPendingNumber();
    log(7, "%s: querynb (pending) => %d", "server::startPending", number);
    s.writeFormat("%s %d\n", "pending", number);
    std::shared_ptr<session> holder = s.weak_from_this().lock();
    if (!holder) {
        // A session nobody shares cannot outlive this call: answer on this thread.
        // (a pointer that owns nothing, so the answer still reaches the session)
        processPending(std::shared_ptr<session>(std::shared_ptr<session>(), &s), layer, number,
                       std::move(queryWords));
        return true;
    }
    {
        std::lock_guard g(pendingMutex);
        ++pendingRunning;
    }
    auto finished = [this] {
        {
            std::lock_guard g(pendingMutex);
            --pendingRunning;
        }
        pendingDone.notify_all();
    };
    try {
        std::thread([this, holder, layer, number, words = std::move(queryWords), finished]() mutable {
            processPending(std::move(holder), layer, number, std::move(words));
            finished();
        }).detach();
    } catch (const std::system_error&) {
        log(3, "%s: no thread for pending %d", "server::startPending", number);
        finished();
        return false;
    }
    return true;
}

void server::processPending(std::shared_ptr<session> s, protocol* layer, int number, commandWords words) {
    log(7, "%s: processing pending %d", "server::processPending", number);
    std::string result;
    bool ok = layer && layer->query(words, result);
    if (!s) return;
    std::string text = "ready " + std::to_string(number);
    if (ok) text += " " + result;
    text += "\n";
    writeLock.lock();
    s->writeStr(text);
    s->writeStr(ok ? okLine : errorLine);
    writeLock.unlock();
}

// ---- events -----------------------------------------------------------------------------

bool server::broadcast(const std::string& text) {
    std::string cut = text.size() > broadcastLimit ? text.substr(0, broadcastLimit) : text;
    std::vector<std::shared_ptr<session>> targets;
    sessionLock.lock();
    for (auto& [key, s] : udpSessions)
        if (!s->isEventsMuted()) targets.push_back(s);
    for (auto& [fd, s] : tcpSessions)
        if (!s->isEventsMuted()) targets.push_back(s);
    for (auto& s : targets) s->writeStr(cut);
    sessionLock.unlock();
    return true;
}

void server::sendEvent(const std::string& eventText) {
    // writeLock first: it is what keeps replies whole, and a command that raises an event
    // already holds it, so taking the locks in this order never waits in a circle.
    writeLock.lock();
    eventBlockLock.lock();
    broadcast(eventText);
    broadcast(eventLine);
    eventBlockLock.unlock();
    writeLock.unlock();
}

void server::eventCallback(const std::string& line, void* userData) {
    if (userData) static_cast<server*>(userData)->sendEvent(line);
}

void server::runCommandLine(const std::string& line) {
    auto s = std::make_shared<session>(this);
    s->setLogSink(this);
    s->setKind(session::inBand);
    s->appendInput(line.data(), line.size());
    newInData(*s, true);
}

} // namespace vq
