// Input framing of the agent: blocks, uploads, "last", command lines and their words; the
// reply framing lines, pending queries and the event broadcast.
#include "agent/server.h"
#include "agent/session.h"
#include "core/protocol.h"
#include "core/util/platform.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "link/lowLevelIfList.h"

#include <algorithm>
#include <chrono>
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

// Searches the session's input for the end of the line that begins at `inputStart`, going on
// where the last search stopped. On success lineEnd is the first CR/LF outside quotes and next
// the byte after the whole run of CR and LF that follows.
bool scanLine(session& s, size_t& lineEnd, size_t& next) {
    const std::string& input = s.input;
    size_t i = std::max(s.scanPos, s.inputStart);
    for (; i < input.size(); ++i) {
        char c = input[i];
        if (s.scanEscaped) {
            s.scanEscaped = false;
        } else if (c == '"') {
            s.scanQuoted = !s.scanQuoted;
        } else if (s.scanQuoted && c == '\\') {
            s.scanEscaped = true;
        } else if (!s.scanQuoted && (c == '\n' || c == '\r')) {
            lineEnd = i;
            next = i;
            while (next < input.size() && (input[next] == '\n' || input[next] == '\r')) ++next;
            s.scanPos = next;
            return true;
        }
    }
    s.scanPos = i;
    return false;
}

// Moves the start of the unconsumed input; the next search for a line end begins there.
void consume(session& s, size_t to) {
    s.inputStart = to;
    s.scanPos = to;
    s.scanQuoted = s.scanEscaped = false;
}

} // namespace

size_t server::lineLimit(const session& s) const {
    // A session that has not shown its credentials needs nothing longer than "validate".
    return s.isValidated() ? maxLineBytes : maxUnvalidatedLineBytes;
}

bool server::newInData(session& s, bool guarded) {
    // Only the listener hands commands to other threads; its sessions are shared.
    const bool offload = guarded && isListenerThread() &&
                         (s.getKind() == session::tcpConnection || s.getKind() == session::udpPeer) &&
                         !s.weak_from_this().expired();
    return frameInput(s, guarded, offload, false);
}

bool server::newInDataOnce(session& s) {
    return frameInput(s, true, false, true);
}

// Consumes the session's input: every complete command line in order (blocks included), or
// with oneLine the first only; then the bytes of an open upload. The result is that of the
// last command run, false when none ran.
bool server::frameInput(session& s, bool guarded, bool offload, bool oneLine) {
    std::optional<bool> result;
    for (;;) {
        if (offload && s.busy) break;
        std::optional<bool> step;
        bool lineTaken = false;
        if (!frameStep(s, guarded, offload, step, lineTaken)) {
            if (step) result = step;
            break;
        }
        if (step) result = step;
        if (oneLine && lineTaken) break;
    }
    s.compactInput();
    // A sized upload of nothing is complete at once.
    if (s.getUploadFile() && (!s.uploadInput.empty() || (s.isSizedUpload() && s.uploadBytesLeft() == 0))) {
        std::optional<bool> stored = feedUpload(s);
        if (stored) result = stored;
    }
    return result.value_or(false);
}

// One step of the framing: a block header, a piece of a block, one line. True while something
// was consumed and the framing may go on.
bool server::frameStep(session& s, bool guarded, bool offload, std::optional<bool>& result, bool& lineTaken) {
    std::string& input = s.input;
    if (s.inputStart >= input.size()) return false;

    // An over-long line is dropped up to its line end.
    if (s.discardingLine) {
        size_t lineEnd = 0, next = 0;
        if (!scanLine(s, lineEnd, next)) {
            input.clear();
            s.inputStart = s.scanPos = 0;
            return false;
        }
        s.discardingLine = false;
        consume(s, next);
        return true;
    }

    // Block header: "block:" and the length of the text that follows with its line end. Only
    // sessions that may run commands send blocks; for others it is an ordinary line.
    if (s.blockRemaining == 0 && s.isValidated() && input.compare(s.inputStart, 5, "block") == 0) {
        if (input.size() - s.inputStart < blockHeaderSize) return false;   // the header is not complete yet
        long n = toInt(input.substr(s.inputStart + 6, 7).c_str());
        s.blockRemaining = n >= 0 ? n + 1 : 0;
        s.blockText.clear();
        consume(s, s.inputStart + blockHeaderSize);
        if (s.blockRemaining == 0) return true;
    }
    if (s.blockRemaining > 0) {
        size_t take = std::min(size_t(s.blockRemaining), input.size() - s.inputStart);
        if (take == 0) return false;
        s.blockText.append(input, s.inputStart, take);
        consume(s, s.inputStart + take);
        s.blockRemaining -= long(take);
        if (s.blockRemaining == 0) {
            runBlock(s);
            result = true;
            lineTaken = true;
        }
        return true;
    }

    s.touch(int64_t(tickCount64()));
    log(7, "%s: read data => %d [%p]", "server::newInData", int(input.size() - s.inputStart),
        static_cast<void*>(s.getUploadFile()));

    size_t lineEnd = 0, next = 0;
    const size_t limit = lineLimit(s);
    const bool complete = scanLine(s, lineEnd, next);
    if ((complete ? lineEnd : input.size()) - s.inputStart > limit) {
        // Nothing a controller sends is this long: the line is refused and dropped up to its end.
        log(3, "%s: line of more than %zu bytes from %s dropped", "server::newInData", limit,
            s.getPeerName().c_str());
        s.beginReply();
        s.writeFormat("bad request [line longer than %zu bytes]\n", limit);
        s.endReply(errorLine);
        result = false;
        if (complete) {
            consume(s, next);
            return true;
        }
        // The quote state stays: the rest of the line is found as the line would have been.
        input.clear();
        s.inputStart = s.scanPos = 0;
        s.discardingLine = true;
        return false;
    }
    if (!complete) return false;   // wait for the rest of the line

    std::string line(input, s.inputStart, lineEnd - s.inputStart);
    std::string withEnd(input, s.inputStart, next - s.inputStart);
    consume(s, next);
    lineTaken = true;
    const bool uploading = s.getUploadFile() != nullptr;
    bool goOn = runLine(s, line, withEnd, guarded, offload, result);
    if (!uploading && s.getUploadFile()) {
        // The line opened an upload: what follows it is the file's content.
        s.uploadInput.append(input, s.inputStart, std::string::npos);
        input.clear();
        consume(s, 0);
        return false;
    }
    return goOn;
}

// Runs one command line: "last", comments, the end of a download never started, and the
// command itself. False when the session's further input has to wait (the command went to
// another thread).
bool server::runLine(session& s, const std::string& line, const std::string& withEnd, bool guarded,
                     bool offload, std::optional<bool>& result) {
    commandWords words;
    if (line == "last") {
        // "last" alone on its line repeats the previous command line.
        if (s.savedInput.empty()) return true;
        words = s.savedWords;
        if (words.empty()) {
            size_t end = s.savedInput.find_first_of("\r\n");
            words = splitWords(s.savedInput, end == std::string::npos ? s.savedInput.size() : end);
        }
    } else {
        words = splitWords(line, line.size());
        if (guarded) {
            s.savedInput = withEnd;
            s.savedWords = words;
        }
    }
    if (words.empty() || words[0].empty() || words[0][0] == ';' || words[0][0] == '#') return true;

    // A download that was prepared and not asked for by the next command is given up.
    if (s.getDownloadFile() && !s.isDownloading() && !(words.size() == 1 && words[0] == "dl"))
        endPreparedDownload(s);

    if (logs(7)) log(7, "%s: incoming data => %s", "server::newInData", joinWords(words, true).c_str());
    if (offload && guarded && s.isValidated()) {
        if (runsLong(s, words)) {
            result = runElsewhere(s, words);
            return false;
        }
        if (words.size() == 1 && words[0] == "remove") {
            if (parkRemove(s)) return false;
            result = runGuarded(s, words);
            releaseStarts();
            if (s.getLastActivity() != 0) s.touch(int64_t(tickCount64()));
            return true;
        }
    }
    result = guarded ? runGuarded(s, words) : newInDataParsedAux(s, words);
    // However long the command took here, the session's idle time begins with its answer; a
    // session that "exit" ended (idle since 0) stays ended.
    if (s.getLastActivity() != 0) s.touch(int64_t(tickCount64()));
    return true;
}

bool server::runGuarded(session& s, const commandWords& words) {
    s.beginReply();
    bool result = newInDataParsedAux(s, words);
    s.endReply(result ? okLine : errorLine);
    return result;
}

void server::runBlock(session& s) {
    std::string text = std::move(s.blockText);
    s.blockText.clear();
    // The lines run one after another without replies of their own: one quiet reply holds them
    // all and answers the ok line. The events they raise are no replies and follow it. A block
    // header among them is no header here (blocks do not nest): it is a line like any other.
    const bool wasMuted = s.isMuted();
    s.beginReply(true);
    const char* pos = text.c_str();
    std::string line;
    std::optional<bool> ignored;
    while (pos) {
        pos = nextTextLine(pos, line, false, false, true);
        if (line.empty()) continue;
        runLine(s, line, line + "\n", true, false, ignored);
    }
    // A line that muted the session ("dl" of a file) does not swallow the block's answer.
    s.setMuted(wasMuted);
    s.endReply(okLine);
}

// The bytes of an open upload: a sized upload takes exactly the announced number of bytes,
// the older form everything up to the end marker.
std::optional<bool> server::feedUpload(session& s) {
    FILE* f = s.getUploadFile();
    std::string& data = s.uploadInput;
    s.touch(int64_t(tickCount64()));
    if (s.isSizedUpload()) {
        bool written = true;
        const size_t took = s.storeSizedUpload(data.data(), data.size(), written);
        log(7, "%s: data in %p => %d", "server::newInData", static_cast<void*>(f), int(took));
        // What follows the file's bytes is not read: the connection ends with the answer.
        data.clear();
        if (written && s.uploadBytesLeft() > 0) return true;
        bool stored = false;
        if (!written) {
            log(3, "%s: upload could not be stored", "server::newInData");
            s.abandonUpload();
        } else if (!s.uploadMatchesDigest()) {
            log(3, "%s: upload does not carry its announced digest, not stored", "server::newInData");
            s.abandonUpload();
        } else {
            stored = s.finishUpload();
            if (!stored) log(3, "%s: upload could not be stored", "server::newInData");
        }
        s.writeStr(stored ? "done\n" : "upload failed\n");
        if (s.getKind() == session::tcpConnection) {
            s.closeWhenFlushed = true;
            wakeListener();
        }
        if (stored && getDeployAfterUpload()) deployProject();
        return stored;
    }
    size_t at = data.find(uploadEnd);
    if (at != std::string::npos) {
        log(7, "%s: done %p", "server::newInData", static_cast<void*>(f));
        if (at) fwrite(data.data(), 1, at, f);
        data.clear();
        // The announced checksum tells whether what arrived is the file (a line sent after
        // the "xfer" line without waiting for its answer would otherwise end up in it).
        bool stored;
        if (!s.uploadMatchesChecksum()) {
            log(3, "%s: upload does not carry its announced checksum, not stored", "server::newInData");
            s.abandonUpload();
            stored = false;
        } else {
            stored = s.finishUpload();
            if (!stored) log(3, "%s: upload could not be stored", "server::newInData");
        }
        s.writeStr(stored ? "done\n" : "upload failed\n");
        // The connection ends once "done" has left; what followed the marker is not read.
        if (s.getKind() == session::tcpConnection) {
            s.closeWhenFlushed = true;
            wakeListener();
        }
        if (stored && getDeployAfterUpload()) deployProject();
        return stored;
    }
    // The marker may be split over two receives: its possible beginning waits for the rest
    // instead of going into the file.
    size_t keep = std::min(data.size(), uploadEnd.size() - 1);
    while (keep > 0 && data.compare(data.size() - keep, keep, uploadEnd, 0, keep) != 0) --keep;
    size_t store = data.size() - keep;
    log(7, "%s: data in %p => %d", "server::newInData", static_cast<void*>(f), int(store));
    fwrite(data.data(), 1, store, f);
    data.erase(0, store);
    return true;
}

void server::endPreparedDownload(session& s) {
    FILE* f = s.getDownloadFile();
    if (!f) return;
    log(7, "%s: download prepared and not started, given up", "server::newInData");
    fclose(f);
    s.setDownloadFile(nullptr);
    s.setDownloading(false);
    s.setMuted(false);
    if (s.getReopenLogAfterDownload()) {
        s.setReopenLogAfterDownload(false);
        reopenLogFile();
    }
}

// ---- work away from the listener ----------------------------------------------------------

// Layer queries may wait on the network (a name lookup that gets no answer) and shell commands
// on their program: they run on a worker while the listener serves everybody else.
bool server::runsLong(const session& s, const commandWords& w) const {
    if (w[0] == "query" && w.size() >= 2) return !(w.size() == 4 && w[2] == "sessionlog");
    if (w[0] == "execute" && w.size() == 2) return executeEnabled && s.getKind() != session::inBand;
    // The interface list waits for the radio probes of start-up while they run.
    if (w[0] == "list" && w.size() >= 2 && w[1] == "if") return interfaceList && interfaceList->isProbing();
    return false;
}

bool server::runElsewhere(session& s, const commandWords& words) {
    std::shared_ptr<session> holder = s.shared_from_this();
    s.busy = true;
    bool queued = submitJob([this, holder, words] {
        runGuarded(*holder, words);
        resumeSession(holder);
    });
    if (queued) return true;
    s.busy = false;
    s.beginReply();
    s.writeFormat("too many commands waiting\n");
    s.endReply(errorLine);
    return false;
}

void server::resumeSession(const std::shared_ptr<session>& s) {
    // However long the command took, the session's idle time begins now.
    s->touch(int64_t(tickCount64()));
    s->busy = false;
    {
        std::lock_guard g(resumeMutex);
        resumed.push_back(s);
    }
    wakeListener();
}

// On the listener: sessions whose command has ended elsewhere go on with their input.
void server::serveResumed() {
    std::vector<std::shared_ptr<session>> list;
    {
        std::lock_guard g(resumeMutex);
        list.swap(resumed);
    }
    for (auto& s : list) {
        if (s->busy || s->isClosed()) continue;
        if (s->getKind() == session::udpPeer) serveDatagram(*s);
        else newInData(*s, true);
    }
}

// "remove" while queries still run: no new query starts, and the session waits (without the
// listener waiting) until the running ones have ended or the time is up.
bool server::parkRemove(session& s) {
    {
        // Starts are held from here on, also when nothing runs: in-band commands begin on
        // other threads, and one that began between this check and the removal would keep
        // the layers. The caller releases the hold after the removal it runs at once.
        std::lock_guard g(pendingMutex);
        ++startHolds;
        if (jobsRunning == 0) return false;
    }
    s.busy = true;
    parkedRemoves.push_back({s.shared_from_this(), int64_t(tickCount64()) + pendingRemoveWaitMs});
    return true;
}

void server::serveParkedRemoves(int64_t now) {
    for (size_t i = 0; i < parkedRemoves.size();) {
        auto& parked = parkedRemoves[i];
        bool idle;
        {
            std::lock_guard g(pendingMutex);
            idle = jobsRunning == 0;
        }
        if (!idle && now < parked.deadline) {
            ++i;
            continue;
        }
        std::shared_ptr<session> s = parked.s;
        parkedRemoves.erase(parkedRemoves.begin() + long(i));
        runGuarded(*s, {"remove"});
        releaseStarts();
        s->touch(now);
        s->busy = false;
        if (!s->isClosed()) newInData(*s, true);
    }
}

void server::releaseStarts() {
    {
        std::lock_guard g(pendingMutex);
        if (startHolds > 0) --startHolds;
    }
    pendingWork.notify_all();
}

bool server::beginInBandCommand() {
    std::lock_guard g(pendingMutex);
    if (startHolds > 0 || poolStopping) return false;
    ++jobsRunning;
    return true;
}

void server::endInBandCommand() {
    {
        std::lock_guard g(pendingMutex);
        --jobsRunning;
    }
    pendingDone.notify_all();
    wakeListener();
}

bool server::holdStartsUntilIdle(int waitMs) {
    std::unique_lock g(pendingMutex);
    ++startHolds;
    if (pendingDone.wait_for(g, std::chrono::milliseconds(std::max(waitMs, 0)), [this] { return jobsRunning == 0; }))
        return true;
    --startHolds;
    g.unlock();
    pendingWork.notify_all();
    return false;
}

bool server::submitJob(std::function<void()> job) {
    std::lock_guard g(pendingMutex);
    if (poolStopping || jobs.size() >= maxQueuedJobs) return false;
    jobs.push_back(std::move(job));
    if (idleWorkers == 0 && workers.size() < maxWorkers) {
        try {
            workers.emplace_back([this] {
                prepareThreadSignalStack();
                workerLoop();
            });
        } catch (const std::system_error&) {
            if (workers.empty()) {
                jobs.pop_back();
                return false;
            }
        }
    }
    pendingWork.notify_one();
    return true;
}

void server::workerLoop() {
    std::unique_lock g(pendingMutex);
    for (;;) {
        ++idleWorkers;
        pendingWork.wait(g, [this] { return poolStopping || (startHolds == 0 && !jobs.empty()); });
        --idleWorkers;
        if (poolStopping) return;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        ++jobsRunning;
        g.unlock();
        job();
        job = nullptr;   // what the job holds goes before it counts as ended
        g.lock();
        --jobsRunning;
        pendingDone.notify_all();
        wakeListener();
    }
}

void server::stopWorkers() {
    std::vector<std::thread> stopped;
    {
        std::lock_guard g(pendingMutex);
        poolStopping = true;
        stopped.swap(workers);
    }
    pendingWork.notify_all();
    for (auto& t : stopped)
        if (t.joinable()) t.join();
    std::lock_guard g(pendingMutex);
    jobs.clear();
    poolStopping = false;
    pendingDone.notify_all();
}

int server::runningPendingQueries() {
    std::lock_guard g(pendingMutex);
    return jobsRunning + int(jobs.size());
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
                       std::move(queryWords), true);
        return true;
    }
    const int instance = layer ? layer->getInstanceId() : 0;
    bool queued = submitJob([this, holder, layer, instance, number, words = std::move(queryWords)]() mutable {
        // The layer may have been removed while the query waited for its turn (instance
        // numbers are never used twice). Once this job runs, no layer goes before it ends:
        // removal waits until no job runs and holds new ones back until the layers are gone.
        protocol* still = layer && protocol::findByInstance(instance) == layer ? layer : nullptr;
        processPending(holder, still, number, std::move(words), false);
    });
    if (!queued) {
        log(3, "%s: no room for pending %d", "server::startPending", number);
        processPending(holder, nullptr, number, {}, false);
    }
    return true;
}

void server::processPending(std::shared_ptr<session> s, protocol* layer, int number, commandWords words,
                            bool atOnce) {
    log(7, "%s: processing pending %d", "server::processPending", number);
    std::string result;
    bool ok = layer && layer->query(words, result);
    if (!s) return;
    std::string text = "ready " + std::to_string(number);
    if (ok) text += " " + result;
    text += "\n";
    if (atOnce) {
        s->writeStr(text);
        s->writeStr(ok ? okLine : errorLine);
    } else {
        // One unit: never inside another reply.
        s->writeUnit({text, ok ? okLine : errorLine});
    }
}

// ---- events -----------------------------------------------------------------------------

std::vector<std::shared_ptr<session>> server::eventTargets() {
    std::vector<std::shared_ptr<session>> targets;
    localLockGuard hold(sessionLock);
    for (auto& [key, s] : udpSessions)
        if (!s->isEventsMuted()) targets.push_back(s);
    for (auto& [fd, s] : tcpSessions)
        if (!s->isEventsMuted()) targets.push_back(s);
    return targets;
}

namespace {

// A line longer than the bound, cut to it; one that ended with a line end keeps it, so that the
// framing line after it stays a line of its own.
std::string cutToBroadcast(const std::string& text, size_t limit) {
    std::string cut = text.substr(0, limit);
    if (text.back() == '\n') cut.back() = '\n';
    return cut;
}

} // namespace

bool server::broadcast(const std::string& text) {
    std::string cut = text.size() > broadcastLimit ? cutToBroadcast(text, broadcastLimit) : text;
    for (auto& s : eventTargets()) s->writeEvent({cut});
    return true;
}

void server::sendEvent(const std::string& eventText) {
    // The event line and its framing line are one unit: a session that is gathering a reply
    // sends it after the reply. No lock of the agent is held while a layer lock may be, and
    // the session tables' lock only while the list is copied.
    // The list is kept per thread, so an event allocates no list; it is emptied before the
    // sessions are written, so none is kept alive by it meanwhile.
    thread_local std::vector<std::shared_ptr<session>> targets;
    targets.clear();
    {
        localLockGuard hold(sessionLock);
        for (auto& [key, s] : udpSessions)
            if (!s->isEventsMuted()) targets.push_back(s);
        for (auto& [fd, s] : tcpSessions)
            if (!s->isEventsMuted()) targets.push_back(s);
    }
    if (targets.empty()) return;
    // A session's writeEvent may raise another event on this thread (through its log): the
    // sessions of this one are taken out of the shared list first.
    std::vector<std::shared_ptr<session>> list;
    list.swap(targets);
    if (eventText.size() > broadcastLimit) {
        const std::string cut = cutToBroadcast(eventText, broadcastLimit);
        for (auto& s : list) s->writeEvent(cut, eventLine);
    } else {
        for (auto& s : list) s->writeEvent(eventText, eventLine);
    }
    // Back for the next event with its storage, emptied.
    list.clear();
    if (targets.capacity() < list.capacity()) targets.swap(list);
}

void server::eventCallback(const std::string& line, void* userData) {
    if (userData) static_cast<server*>(userData)->sendEvent(line);
}

bool server::eventsHeard(void* userData) {
    return userData && static_cast<server*>(userData)->sessionsOpen.load(std::memory_order_relaxed);
}

void server::runCommandLine(const std::string& line) {
    auto s = std::make_shared<session>(this);
    s->setLogSink(this);
    s->setKind(session::inBand);
    s->appendInput(line.data(), line.size());
    newInData(*s, true);
}

// Event-filter actions: queued here from whatever thread raised the event, run in order by the
// listener, the agent's command thread.
void server::queueCommandLine(const std::string& line) {
    {
        std::lock_guard g(actionMutex);
        if (actions.size() >= maxQueuedActions) {
            log(3, "%s: too many event actions waiting, '%s' dropped", "server::queueCommandLine", line.c_str());
            return;
        }
        actions.push_back(line);
    }
    wakeListener();
}

void server::runQueuedActions() {
    std::deque<std::string> list;
    {
        std::lock_guard g(actionMutex);
        list.swap(actions);
    }
    for (const std::string& line : list) runCommandLine(line);
}

} // namespace vq
