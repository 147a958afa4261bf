#pragma once
#include "core/localLock.h"
#include "core/sessionSink.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace vq {

// An open log file that several objects may share (a layer writes into the file of the layer it
// was placed on). Closing it through one owner closes the file for every owner; they then write
// to standard output as if no file were open. The last owner to go closes it as well.
class logFileHandle {
public:
    // Opens the file for writing, truncating it; null when it cannot be opened.
    static std::shared_ptr<logFileHandle> open(const std::string& fileName);
    explicit logFileHandle(FILE* file) : file(file) {}
    ~logFileHandle();
    logFileHandle(const logFileHandle&) = delete;
    logFileHandle& operator=(const logFileHandle&) = delete;

    // One whole write, flushed when asked; false when the file is closed.
    bool write(const std::string& text, bool flush);
    void close();
    bool isOpen();
    // Opens the file anew for writing (truncating it) in this same handle, so every owner
    // writes into it again; false (and closed) when it cannot be opened.
    bool reopen(const std::string& fileName);

private:
    std::mutex fileMutex;
    FILE* file;
};

// Logging base: a level, a log file (standard output when none is open) and an optional session
// that mirrors the lines. Lines above the object's level are not even formatted; a line equal to
// the previous one is dropped; each line carries a stamp of the local time with milliseconds.
class loggingIf {
public:
    enum loggingIfLevel : int {
        logDisabled = 0,
        logCritical = 2,
        logError = 3,
        logWarning = 4,
        logNotice = 5,
        logDebug = 7,
        logInfo = 8,
        logTrace = 9,
    };

    loggingIf();
    virtual ~loggingIf();
    loggingIf(const loggingIf&) = delete;
    loggingIf& operator=(const loggingIf&) = delete;

    // The name appended to every line in parentheses; none when empty.
    virtual std::string getLogName() { return std::string(); }

    // printf-style; by convention the format starts with "%s: " and the first argument names the
    // caller. False when the level filters the line or the lock fails; true otherwise, also for a
    // suppressed duplicate.
    bool log(int lineLevel, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Logs the hex dump of the bytes as one line (headLines and tailLines as formatHexDump);
    // false when count is 0 or the level filters it.
    bool logHex(int lineLevel, const void* bytes, int count, int headLines = 0, int tailLines = 0);

    bool openLogFile(const std::string& fileName);
    bool closeLogFile();
    // Opens the log file again under its name after closeLogFile, in the handle it had, so that
    // the objects that shared that handle (layers placed on this object) write into it again.
    bool reopenLogFile();
    const std::string& getLogFileName() const { return logFileName; }
    void setLogFileName(const std::string& fileName) { logFileName = fileName; }
    // The shared handle, to hand on to objects that log into the same file.
    std::shared_ptr<logFileHandle> getLogFile();
    void setLogFile(std::shared_ptr<logFileHandle> file);

    void setLogLevel(int newLevel) { level.store(newLevel); }
    int getLogLevel() const { return level.load(); }
    // Whether a line of this level would be written: lets hot paths skip preparing arguments.
    bool logs(int lineLevel) const { return lineLevel <= level.load(std::memory_order_relaxed); }

    // Sets (or with null clears) the session that receives the lines; with alsoToFile the lines
    // still go to the file or standard output as well.
    void setSessionSink(sessionSink* sink, bool alsoToFileFlag);
    // The same for a shared-owned receiver: it is held only while a line is written to it, and
    // once it is gone the lines go where they would go without it.
    void setSessionSink(const std::shared_ptr<sessionSink>& sink, bool alsoToFileFlag);
    // Clears the receiver only when it is the given one.
    void clearSessionSink(const sessionSink* sink);

private:
    bool writeLine(std::string text, bool formatEndsWithNewline);

    std::string logFileName;
    std::atomic<int> level{0};
    localLock logLock;
    std::string lastLine;
    std::shared_ptr<logFileHandle> logFile;
    std::shared_ptr<logFileHandle> closedLogFile;   // the handle closeLogFile closed, for reopenLogFile
    sessionSink* sink = nullptr;
    std::weak_ptr<sessionSink> sharedSink;
    bool alsoToFile = false;
};

} // namespace vq
