// File transfer and shell commands: "xfer" prepares an upload, "dl" a download (also of the
// agent's own log), "execute" runs a shell command. The bytes of uploads flow through the input
// framing, those of downloads through the listener.
#include "agent/server.h"
#include "agent/session.h"
#include "core/util/files.h"
#include "core/util/platform.h"
#include "core/util/process.h"
#include "core/util/safePath.h"
#include "core/util/textConversion.h"
#include "core/util/textTokens.h"
#include "framework/util/fileArchive.h"
#include "framework/util/sha256Digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vq {

namespace {

// The part after the last '/' or '\'.
std::string fileNamePart(std::string name) {
    replaceChar(name, '/', '\\');
    size_t at = name.rfind('\\');
    return at == std::string::npos ? name : name.substr(at + 1);
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// A folder of the home folder, made (owner only) when it is missing; with a trailing '/'.
std::string ensureProjectsFolder() {
    std::string folder = server::projectsFolder();
    std::string home = homeFolder();
    ::mkdir(home.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

// Opens a regular file for reading without ever waiting on it: a FIFO or a device would block
// the agent until somebody writes to it. Null with `notRegular` set for anything but a regular
// file (a folder included), null alone when the path cannot be opened.
FILE* openRegularFile(const std::string& path, bool& notRegular) {
    notRegular = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        notRegular = true;
        ::close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
}

} // namespace

void server::installFileCommands() {
    // "xfer" name checksum count deploy [size sha256]: with the last two words the agent reads
    // exactly `size` bytes and keeps them only when they carry that SHA-256; without them the
    // data ends at the marker "doneenod" and the byte checksum over `count` bytes is checked.
    addCommandFamily(commandStep::fileTransfer, [this](session& s, const commandWords& w) -> std::optional<bool> {
        if ((w.size() != 5 && w.size() != 7) || w[0] != "xfer") return std::nullopt;
        const bool sized = w.size() == 7;
        uint64_t size = 0;
        if (sized) {
            const std::string& n = w[5];
            bool digits = !n.empty() && n.size() <= 19;
            for (char c : n) digits = digits && c >= '0' && c <= '9';
            if (!digits || !isSha256Text(w[6])) {
                s.writeStr("cannot store the file: bad size or digest\n");
                return false;
            }
            size = std::stoull(n);
        }
        log(7, "%s: processing xfer request (%d)", "server::newInDataParsedAux", s.getUploadFile() ? 1 : 0);
        if (s.getUploadFile()) {
            log(7, "%s: xfer already set (%d)", "server::newInDataParsedAux", 1);
            return false;
        }
        // A line end in a stored name would end up in every listing that shows it.
        if (w[1].find_first_of("\r\n") != std::string::npos) {
            s.writeStr("cannot store the file: its name holds a line end\n");
            return false;
        }
        std::string name = fileNamePart(w[1]);
        bool deploy = toInt(w[4].c_str()) != 0;
        std::string folder = deploy ? ensureProjectsFolder() : getTempFolder();
        std::string target, error;
        // Only the bare name counts, and it stays inside its folder ("." and ".." are no names).
        if (folder.empty() || name.empty() || name == "." ||
            !resolveSafePath(name, target, error, folder.substr(0, folder.size() - 1))) {
            s.writeFormat("cannot store '%s': %s\n", w[1].c_str(),
                          error.empty() ? "no folder for it" : error.c_str());
            return false;
        }
        bool notRegular = false;
        FILE* existing = openRegularFile(target, notRegular);
        if (notRegular) {
            // Only a regular file is replaced (and read for its checksum).
            s.writeFormat("cannot store '%s': not a regular file there\n", w[1].c_str());
            return false;
        }
        setDeployAfterUpload(deploy);
        if (deploy) {
            ReplacementFile autoFile(projectsFolder() + autoProjectName());
            if (autoFile.file()) {
                fputs(name.c_str(), autoFile.file());
                if (!autoFile.commit())
                    log(3, "%s: cannot write the auto file", "server::newInDataParsedAux");
            }
        }
        setDeployPath(target);

        bool there = false;
        if (FILE* f = existing) {
            fclose(f);
            if (sized) {
                std::string digest;
                uint64_t held = 0;
                there = fileSha256(target, digest, held) && held == size && equalsNoCase(digest, w[6]);
            } else {
                char sum[16];
                snprintf(sum, sizeof sum, "%X",
                         unsigned(fileByteChecksum(target, uint32_t(toInt(w[3].c_str())))));
                there = lowerCase(sum) == w[2];
            }
            log(7, "%s: '%s' already there (%d)", "server::newInDataParsedAux", target.c_str(), there ? 1 : 0);
        }
        if (there) {
            s.writeStr("stop\n");
            // The exchange ends as an upload does: the connection closes once "stop" has gone.
            if (s.getKind() == session::tcpConnection) {
                s.closeWhenFlushed = true;
                wakeListener();
            }
            if (deploy) deployProject();
            return true;
        }
        // The upload goes to a new file beside the target, which it replaces only when complete.
        auto upload = std::make_unique<ReplacementFile>(target);
        if (!upload->file()) {
            s.writeFormat("cannot store '%s'\n", w[1].c_str());
            return false;
        }
        s.writeStr("ok\n");
        log(7, "%s: '%s' assigning (%X)", "server::newInDataParsedAux", target.c_str(),
            unsigned(reinterpret_cast<uintptr_t>(upload->file())));
        s.startUpload(std::move(upload));
        if (sized) s.expectUploadSize(size, w[6]);
        else s.expectUploadChecksum(w[2], uint32_t(toInt(w[3].c_str())));
        return true;
    });

    // "dl": start streaming the prepared download.
    addCommandFamily(commandStep::fileTransfer, [](session& s, const commandWords& w) -> std::optional<bool> {
        if (w.size() != 1 || w[0] != "dl") return std::nullopt;
        s.setDownloading(true);
        return true;
    });

    // "dl" file: announce the size and prepare the download.
    addCommandFamily(commandStep::fileTransfer, [this](session& s, const commandWords& w) -> std::optional<bool> {
        if (w.size() != 2 || w[0] != "dl") return std::nullopt;
        const bool ofLog = w[1] == "[log]";
        std::string path, error;
        if (ofLog) {
            // The log stays open while it is sent (a file written here can be read at the same
            // time): what it holds so far is flushed and announced, and lines logged during the
            // transfer go on into the file instead of to standard output.
            path = getLogFileName();
            if (auto file = getLogFile()) file->write(std::string(), true);
        } else {
            // A name starting with '/' is taken as it is, any other inside the temporary
            // folder; either way it must stay inside the home or the temporary folder.
            std::string temp = getTempFolder();
            if (!resolveSafePath(w[1], path, error, temp.empty() ? temp : temp.substr(0, temp.size() - 1))) {
                s.writeStr("stop\n");
                s.writeFormat("cannot download '%s': %s\n", w[1].c_str(), error.c_str());
                return false;
            }
        }
        bool notRegular = false;
        FILE* f = path.empty() ? nullptr : openRegularFile(path, notRegular);
        log(7, "%s: attempting to download (%s)", "server::newInDataParsedAux", path.c_str());
        if (notRegular) {
            // A folder, a FIFO or a device: only regular files are sent.
            s.writeStr("stop\n");
            s.writeFormat("cannot download '%s': not a regular file\n", w[1].c_str());
            return false;
        }
        if (!f) {
            log(7, "%s: file not found (%s)", "server::newInDataParsedAux", path.c_str());
            s.writeStr("stop\n");
            return std::nullopt;   // ends as a bad request
        }
        if (ofLog) {
            // The log grows while it is sent: a copy of what it holds now goes out, so the bytes
            // sent are exactly the size announced.
            FILE* copy = tmpfile();
            char block[65536];
            size_t got = 0;
            while (copy && (got = fread(block, 1, sizeof block, f)) > 0)
                if (fwrite(block, 1, got, copy) != got) {
                    fclose(copy);
                    copy = nullptr;
                }
            fclose(f);
            f = copy;
            if (!f) {
                s.writeStr("stop\n");
                return std::nullopt;
            }
        }
        // The size announced is that of the file being sent, read from the open file.
        fseeko(f, 0, SEEK_END);
        long long size = ftello(f);
        rewind(f);
        s.writeFormat("ok %lld\n", size);
        // A download prepared before and never taken gives way to this one.
        if (FILE* old = s.getDownloadFile()) fclose(old);
        s.setDownloadFile(f);
        s.setDownloading(false);
        s.setMuted(true);
        return true;
    });

    // "execute" command (the interpreter has checked that it is allowed).
    addCommandFamily(commandStep::fileTransfer, [this](session& s, const commandWords& w) -> std::optional<bool> {
        if (w.size() != 2 || w[0] != "execute") return std::nullopt;
        log(7, "%s: attemping to execute %s", "server::newInDataParsedAux", w[1].c_str());
        std::string output = runShellCommand(w[1]);
        if (output.empty()) return std::nullopt;   // ends as a bad request
        log(7, "%s: execution result %s", "server::newInDataParsedAux", output.c_str());
        // The output cannot end the reply early.
        replaceAll(output, "-!-!-!-!-", "-*-*-*-*-");
        s.writeStr(output);
        return true;
    });
}

} // namespace vq
