#include "core/loggingIf.h"

#include "core/util/platform.h"
#include "core/util/textConversion.h"

#include <locale.h>

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace vq {

namespace {

locale_t cLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// "Thu 12/17/26 06:01:53.042 ": local time with its milliseconds, both from one reading of the
// clock (seconds from one clock and milliseconds from another step backwards within a second).
// Empty when the local time cannot be had.
std::string timeStamp()
{
    struct timespec reading {};
    if (clock_gettime(CLOCK_REALTIME, &reading) != 0)
        return std::string();
    time_t now = reading.tv_sec;
    struct tm local {};
    if (!localtime_r(&now, &local))
        return std::string();
    char when[64];
    if (strftime_l(when, sizeof when, "%a %x %X", &local, cLocale()) == 0)
        return std::string();
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%s.%03d ", when, static_cast<int>(reading.tv_nsec / 1000000));
    return stamp;
}

} // namespace

std::shared_ptr<logFileHandle> logFileHandle::open(const std::string& fileName)
{
    FILE* f = std::fopen(fileName.c_str(), "wt");
    if (!f)
        return nullptr;
    return std::make_shared<logFileHandle>(f);
}

logFileHandle::~logFileHandle()
{
    close();
}

bool logFileHandle::write(const std::string& text, bool flush)
{
    std::lock_guard<std::mutex> guard(fileMutex);
    if (!file)
        return false;
    std::fwrite(text.data(), 1, text.size(), file);
    if (flush)
        std::fflush(file);
    return true;
}

void logFileHandle::close()
{
    std::lock_guard<std::mutex> guard(fileMutex);
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

bool logFileHandle::reopen(const std::string& fileName)
{
    std::lock_guard<std::mutex> guard(fileMutex);
    if (file)
        std::fclose(file);
    file = std::fopen(fileName.c_str(), "wt");
    return file != nullptr;
}

bool logFileHandle::isOpen()
{
    std::lock_guard<std::mutex> guard(fileMutex);
    return file != nullptr;
}

loggingIf::loggingIf()
{
    logLock.create();
}

loggingIf::~loggingIf() = default;

bool loggingIf::log(int lineLevel, const char* format, ...)
{
    if (lineLevel > level.load())
        return false;
    localLockGuard guard(logLock);
    if (!guard.ok())
        return false;

    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n > 0) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    va_end(args);

    const size_t formatLength = std::strlen(format);
    return writeLine(std::move(text), formatLength > 0 && format[formatLength - 1] == '\n');
}

// Called with logLock held.
bool loggingIf::writeLine(std::string text, bool formatEndsWithNewline)
{
    const std::string name = getLogName();
    if (!name.empty())
        text += " (" + name + ")";
    if (text == lastLine)
        return true;
    lastLine = text;

    // A shared receiver is kept alive for as long as the line is being written to it.
    const std::shared_ptr<sessionSink> held = sharedSink.lock();
    sessionSink* target = held ? held.get() : sink;
    if (target && target->hasEnded())
        target = nullptr;
    const bool toTarget = target == nullptr || alsoToFile;
    auto writeTarget = [this](const std::string& piece, bool flush) {
        if (!logFile || !logFile->write(piece, flush)) {
            std::fwrite(piece.data(), 1, piece.size(), stdout);
            if (flush)
                std::fflush(stdout);
        }
    };
    if (target)
        target->writeStr(text + "\n");
    // The stamp and its line in one write: objects sharing the file must not split each other's lines.
    if (toTarget)
        writeTarget(timeStamp() + (formatEndsWithNewline ? text : text + "\n"), true);
    return true;
}

bool loggingIf::logHex(int lineLevel, const void* bytes, int count, int headLines, int tailLines)
{
    if (count <= 0 || bytes == nullptr || lineLevel > level.load())
        return false;
    std::string dump;
    formatHexDump(dump, static_cast<const uint8_t*>(bytes), static_cast<size_t>(count), headLines, tailLines);
    log(lineLevel, "%s", dump.c_str());
    return true;
}

bool loggingIf::openLogFile(const std::string& fileName)
{
    localLockGuard guard(logLock);
    logFileName = fileName;
    logFile = logFileHandle::open(fileName);
    closedLogFile.reset();
    return logFile != nullptr;
}

bool loggingIf::closeLogFile()
{
    localLockGuard guard(logLock);
    if (logFile) {
        logFile->close();
        closedLogFile = std::move(logFile);
        logFile.reset();
    }
    return true;
}

bool loggingIf::reopenLogFile()
{
    localLockGuard guard(logLock);
    std::shared_ptr<logFileHandle> handle = logFile ? logFile : closedLogFile;
    closedLogFile.reset();
    if (!handle) {
        logFile = logFileHandle::open(logFileName);
        return logFile != nullptr;
    }
    if (handle->reopen(logFileName)) {
        logFile = std::move(handle);
        return true;
    }
    logFile.reset();
    closedLogFile = std::move(handle);
    return false;
}

std::shared_ptr<logFileHandle> loggingIf::getLogFile()
{
    localLockGuard guard(logLock);
    return logFile;
}

void loggingIf::setLogFile(std::shared_ptr<logFileHandle> file)
{
    localLockGuard guard(logLock);
    logFile = std::move(file);
    closedLogFile.reset();
}

void loggingIf::setSessionSink(sessionSink* newSink, bool alsoToFileFlag)
{
    localLockGuard guard(logLock);
    sink = newSink;
    sharedSink.reset();
    alsoToFile = alsoToFileFlag;
}

void loggingIf::setSessionSink(const std::shared_ptr<sessionSink>& newSink, bool alsoToFileFlag)
{
    localLockGuard guard(logLock);
    sink = nullptr;
    sharedSink = newSink;
    alsoToFile = alsoToFileFlag;
}

void loggingIf::clearSessionSink(const sessionSink* only)
{
    localLockGuard guard(logLock);
    const std::shared_ptr<sessionSink> held = sharedSink.lock();
    if (sink != only && held.get() != only)
        return;
    sink = nullptr;
    sharedSink.reset();
    alsoToFile = false;
}

} // namespace vq
