// File transfer to and from the agent, each over a connection of its own beside the link.
//
// Upload:   "xfer" path checksum count deploy size sha256   (the agent answers "stop" when it
//           holds a file of that size and digest, "ok" when it is ready), then exactly `size`
//           bytes, then the agent's "done" once its copy has that size and digest.
// Download: "dl" name -> "ok <size>" or "stop"; "dl" -> exactly `size` bytes.
#include "controller/client.h"

#include "controller/vyxProject.h"
#include "core/util/files.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "framework/util/fileArchive.h"
#include "framework/util/fileHelpers.h"
#include "framework/util/sha256Digest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vq {

namespace {

constexpr int answerWaitMs = 5000;
constexpr size_t chunkSize = 65536;
const std::string marker = "-!-!-!-!-";

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Closes the transfer socket and puts the agent's multiple-access setting back as it was, on
// every way out of a transfer.
struct transferScope {
    client& link;
    bool previous;
    int fd = -1;
    explicit transferScope(client& c) : link(c), previous(c.getMultipleAccess()) { link.setMultipleAccess(true); }
    ~transferScope() {
        if (fd >= 0) ::close(fd);
        link.setMultipleAccess(previous);
    }
};

// The end of a status line ("-!-!-!-!-<word>-!-!-!-!-\n") in the text; npos when there is none.
size_t frameEnd(const std::string& text) {
    const size_t start = text.find(marker);
    if (start == std::string::npos) return std::string::npos;
    const size_t end = text.find(marker + "\n", start + marker.size());
    return end == std::string::npos ? std::string::npos : end + marker.size() + 1;
}

bool isRegularReadable(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

} // namespace

// ---- the project folder -------------------------------------------------------------------------

void client::setProjectFolder(const std::string& folder) {
    std::lock_guard g(projectMutex);
    projectFolder = folder;
}

std::string client::getProjectFolder() {
    std::lock_guard g(projectMutex);
    return projectFolder.empty() ? std::string(".") : projectFolder;
}

// ---- the transfer connection -------------------------------------------------------------------

int client::openTransfer(const char* where, bool stopOnAbort) {
    const std::string to = getAddress();
    const resolvedPeer peer = resolve(to);
    if (!peer.ok) {
        log(3, "%s: cannot resolve %s", where, to.c_str());
        return -1;
    }
    int fd = ::socket(peer.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    log(7, "%s: socket for %s is %d", where, to.c_str(), fd);
    if (fd < 0) return -1;
    if (!setBlocking(fd, true)) {
        ::close(fd);
        return -1;
    }
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer.address), peer.length) == 0;
    if (!connected && errno == EINPROGRESS) {
        const int64_t deadline = steadyMs() + 5000;
        while (!connected) {
            const int64_t left = deadline - steadyMs();
            if (left <= 0 || (stopOnAbort && getRunState() == 2)) break;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, int(std::min<int64_t>(left, 50))) <= 0) continue;
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) break;
            connected = true;
        }
    }
    if (!connected) {
        log(3, "%s: socket %d cannot connect", where, fd);
        ::close(fd);
        return -1;
    }
    log(7, "%s: connected to %s", where, to.c_str());
    if (!validateTransfer(fd, where, stopOnAbort)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool client::validateTransfer(int fd, const char* where, bool stopOnAbort) {
    const std::string line = validationLine();
    if (line.empty()) return true;
    if (!socketSend(fd, line.data(), line.size(), !stopOnAbort)) return false;
    std::string answer;
    if (!receiveAnswer(fd, answer, [](const std::string& t) { return frameEnd(t) != std::string::npos; },
                       stopOnAbort, where) ||
        answer != "validated OK\n" + marker + "ok" + marker + "\n") {
        log(3, "%s: %s refused the access credentials", where, getAddress().c_str());
        return false;
    }
    return true;
}

// Receives into `buffer` until `done` says the answer is there, the agent closes or the wait
// ends; false for a receive error or nothing usable in time.
bool client::receiveAnswer(int fd, std::string& buffer, const std::function<bool(const std::string&)>& done,
                           bool stopOnAbort, const char* where) {
    const int64_t deadline = steadyMs() + answerWaitMs;
    char chunk[4096];
    while (!done(buffer)) {
        const int64_t left = deadline - steadyMs();
        if (left <= 0 || (stopOnAbort && getRunState() == 2)) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::min<int64_t>(left, 50))) <= 0) continue;
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            if (got < 0) log(3, "%s: socket %d failed to recv %d", where, fd, errno);
            return done(buffer);
        }
        buffer.append(chunk, size_t(got));
    }
    return true;
}

// ---- upload -----------------------------------------------------------------------------------------

bool client::xfer(const std::string& path, bool deploy) {
    const char* where = "client::xfer";
    // What the agent is told and where the file is read: a configuration's file is a name of
    // the project folder or of its "resources" folder, never a path that leads elsewhere.
    std::string sent = path;
    std::string local = path;
    if (!deploy) {
        if (!isSafeRelativeName(path)) {
            log(3, "%s: '%s' is no file of the project folder", where, path.c_str());
            onTransferFailed(path);
            return false;
        }
        const std::string folder = getProjectFolder();
        local = joinPath(folder, toDiskPath(path));
        if (!isRegularReadable(local) && path.compare(0, 9, "resources") != 0) {
            sent = "resources\\" + path;
            local = joinPath(folder, "resources/" + toDiskPath(path));
        }
    }
    transferScope scope(*this);
    auto failed = [&](const char* why) {
        if (why) log(3, "%s: %s (%s)", where, why, sent.c_str());
        onTransferFailed(sent);
        return false;
    };

    FILE* file = isRegularReadable(local) ? fopen(local.c_str(), "rb") : nullptr;
    if (!file) return failed("cannot open the file");
    struct fileCloser {
        FILE*& f;
        ~fileCloser() {
            if (f) fclose(f);
        }
    } closeFile{file};
    std::string digest;
    uint64_t size = 0;
    uint32_t count = 0, checksum = 0;
    if (!fileUploadDigest(local, digest, size, count, checksum)) return failed("cannot read the file");

    if (deploy) onDeployStarted(sent);
    else onTransferStarted(sent);

    scope.fd = openTransfer(where, !deploy);
    if (scope.fd < 0) return failed(nullptr);
    const int fd = scope.fd;

    char numbers[160];
    snprintf(numbers, sizeof numbers, " %X %u %d %llu %s\n", checksum, count, deploy ? 1 : 0,
             static_cast<unsigned long long>(size), digest.c_str());
    const std::string header = "xfer " + quoteCommandWord(sent) + numbers;
    log(7, "%s: transfering %s for %d", where, sent.c_str(), fd);
    if (hasLineBreak(sent) || !socketSend(fd, header.data(), header.size(), false))
        return failed("cannot send the request");

    std::string answer;
    if (!receiveAnswer(fd, answer, [](const std::string& t) { return frameEnd(t) != std::string::npos; }, !deploy,
                       where))
        return failed("no answer to the request");
    const size_t end = frameEnd(answer);
    const std::string first = answer.substr(0, end);
    answer.erase(0, end);
    log(7, "%s: RECEIVED %s for %d", where, first.c_str(), fd);
    if (first.find("stop") != std::string::npos) {
        log(7, "%s: stopped %s for %d", where, sent.c_str(), fd);
        return true;
    }
    // Anything but a positive answer means the agent takes no data: what would follow would
    // be read as commands.
    if (first.find(marker + "ok" + marker) == std::string::npos) return failed("the agent refused the file");

    std::vector<char> buffer(chunkSize);
    uint64_t done = 0;
    while (done < size) {
        const size_t got = fread(buffer.data(), 1, size_t(std::min<uint64_t>(chunkSize, size - done)), file);
        if (got == 0) return failed("the file ended early");
        if (!socketSend(fd, buffer.data(), got, false)) {
            log(3, "%s: xfer socket %d failed to send %d", where, fd, errno);
            return failed(nullptr);
        }
        done += got;
        onProgress(int(done * 100 / size));
    }
    if (size == 0) onProgress(100);
    log(3, "%s: xfer socket %d done %llu", where, fd, static_cast<unsigned long long>(done));
    fclose(file);
    file = nullptr;

    if (!receiveAnswer(fd, answer, [](const std::string& t) { return t.find('\n') != std::string::npos; }, !deploy,
                       where))
        return failed("no answer after the data");
    if (answer.find("done") == std::string::npos) return failed("the agent did not store the file");
    log(3, "%s: xfer socket %d done", where, fd);
    return true;
}

// ---- download ------------------------------------------------------------------------------------

bool client::download(const std::string& agentFile, std::string& target, bool ignoreAbort, bool overwrite) {
    const char* where = "client::download";
    if (target.empty()) target = joinPath(getProjectFolder(), getFileName(agentFile));
    if (!overwrite)
        while (::access(toDiskPath(target).c_str(), F_OK) == 0) target += ".dat";

    transferScope scope(*this);
    scope.fd = openTransfer(where, !ignoreAbort);
    if (scope.fd < 0) return false;
    const int fd = scope.fd;
    log(7, "%s: dl to %s", where, getAddress().c_str());

    const std::string request = "dl " + quoteCommandWord(agentFile) + "\n";
    if (hasLineBreak(agentFile) || !socketSend(fd, request.data(), request.size(), ignoreAbort)) return false;
    std::string answer;
    if (!receiveAnswer(fd, answer, [](const std::string& t) { return t.find('\n') != std::string::npos; },
                       !ignoreAbort, where))
        return false;
    const size_t lineEnd = answer.find('\n');
    const std::string line = answer.substr(0, lineEnd);
    answer.erase(0, lineEnd + 1);
    if (line.find("stop") != std::string::npos || line.compare(0, 3, "ok ") != 0) {
        log(7, "%s: the agent has no file %s", where, agentFile.c_str());
        return false;
    }
    const unsigned long long size = strtoull(line.c_str() + 3, nullptr, 10);

    const std::string go = "dl\n";
    if (!socketSend(fd, go.data(), go.size(), ignoreAbort)) return false;
    // The file arrives beside the target and replaces it only once it is whole.
    ReplacementFile out(toDiskPath(target), 0666);
    if (!out.file()) {
        log(3, "%s: failed to create target", where);
        return false;
    }
    uint64_t written = std::min<uint64_t>(answer.size(), size);
    if (written > 0 && fwrite(answer.data(), 1, size_t(written), out.file()) != size_t(written)) return false;
    std::vector<char> buffer(chunkSize);
    while (written < size) {
        const int64_t deadline = steadyMs() + answerWaitMs;
        ssize_t got = -1;
        while (true) {
            const int64_t left = deadline - steadyMs();
            if (left <= 0 || (!ignoreAbort && getRunState() == 2)) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(std::min<int64_t>(left, 50))) <= 0) continue;
            got = ::recv(fd, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), size - written)), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            break;
        }
        if (got < 1) {
            log(3, "%s: dl socket %d failed to recv %d", where, fd, errno);
            return false;
        }
        if (fwrite(buffer.data(), 1, size_t(got), out.file()) != size_t(got)) return false;
        written += uint64_t(got);
    }
    if (!out.commit()) {
        log(3, "%s: failed to create target", where);
        return false;
    }
    log(3, "%s: done downloading", where);
    return true;
}

// ---- deployment ------------------------------------------------------------------------------------

bool client::deployProject(vyxProject& project) {
    std::string bundle;
    if (!project.pack(bundle, getAgentName(), false, false)) {
        log(3, "%s: cannot pack the project for %s", "client::deployProject", getAgentName().c_str());
        return false;
    }
    const bool sent = xfer(bundle, true);
    ::unlink(bundle.c_str());
    return sent;
}

bool client::setDeployed(replyCallback callback, void* context) {
    std::string reply;
    return sendRequest(reply, "set deployed", false, callback, context);
}

} // namespace vq
