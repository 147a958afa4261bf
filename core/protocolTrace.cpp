// Packet trace files: every packet a tracing layer counts is appended to a text file as a
// record with its local time, its direction and its bytes (as text or as a hex dump).
#include "core/protocol.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace vq {

namespace {

// Creates a new trace file in the private temporary folder under a name nobody can
// predict ("temp", six random characters, ".tmp"), readable by the user only, and opens it
// for appending. Null (and an empty path) when that cannot be done.
FILE* createTraceFile(std::string& path) {
    path.clear();
    std::string folder = privateTempFolder();
    if (folder.empty()) return nullptr;
    std::string pattern = folder + "/tempXXXXXX.tmp";
    int fd = mkostemps(pattern.data(), 4, O_APPEND | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "a");
    if (!file) {
        ::close(fd);
        unlink(pattern.c_str());
        return nullptr;
    }
    path = pattern;
    return file;
}

} // namespace

bool protocol::writeTrace(msg& packet, bool received) {
    if (!tracing) return false;
    std::lock_guard g(traceMutex);
    if (!traceFile) {
        // A file that cannot be made leaves the trace closed; the next packet tries again.
        traceFile = createTraceFile(traceTempFileName);
        if (!traceFile) {
            log(3, "%s: cannot create a trace file", "protocol::writeTrace");
            return false;
        }
    }

    time_t now = time(nullptr);
    tm local{};
    if (!localtime_r(&now, &local)) return false;
    char stamp[128];
    if (strftime(stamp, sizeof stamp, "%a %x %X", &local) == 0) stamp[0] = '\0';

    std::string record(37, '>');
    record += '\n';
    char line[192];
    snprintf(line, sizeof line, "%s.%03d ", stamp, int(statsTick() % 1000));
    record += line;
    record += received ? "[received]\n" : "[transmitted]\n";
    record.append(37, '-');
    record += '\n';
    const uint8_t* bytes = packet.getData(-1);
    size_t length = bytes ? size_t(std::max(packet.getLength(-1), 0)) : 0;
    if (asciiTrace) {
        // The bytes as text up to the first zero byte, nothing added.
        const void* zero = length ? memchr(bytes, 0, length) : nullptr;
        size_t shown = zero ? size_t(static_cast<const uint8_t*>(zero) - bytes) : length;
        if (shown) record.append(reinterpret_cast<const char*>(bytes), shown);
    } else {
        formatHexDump(record, bytes, length, 0, 0);
        record += '\n';
    }
    record.append(37, '<');
    record += '\n';
    fwrite(record.data(), 1, record.size(), traceFile);
    return true;
}

std::string protocol::getTraceTempFileName() {
    std::lock_guard g(traceMutex);
    return traceTempFileName;
}

bool protocol::closeTrace() {
    std::lock_guard g(traceMutex);
    if (!traceFile) return false;
    fclose(traceFile);
    traceFile = nullptr;
    return true;
}

} // namespace vq
