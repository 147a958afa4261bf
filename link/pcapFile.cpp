// Classic pcap capture files of the link layers.
#include "link/pcapFile.h"

#include "core/util/platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace vq {

namespace {

// Scoped hold of a localLock whose lock() can fail. It unlocks only what it really locked, and
// callers test it before they touch the file.
class held {
public:
    explicit held(localLock& l) : lk(l), ok(l.lock()) {}
    ~held()
    {
        if (ok) lk.unlock();
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    explicit operator bool() const { return ok; }

private:
    localLock& lk;
    bool ok;
};

uint64_t wallClockMs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole milliseconds: 5 s and 250000000 ns give 5250.
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// One clock for all capture files of the process; atomic because it can be replaced while records
// are being written.
std::atomic<pcapFile::clockFn> recordClock{nullptr};

// Values are stored in the host's byte order; pcap readers recognise that order from the magic
// number.
void put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
void put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }

// A new file "temp<random>.tmp" in the private temporary folder, readable by the user only.
FILE* createCaptureFile(std::string& path)
{
    path.clear();
    std::string folder = privateTempFolder();
    if (folder.empty()) return nullptr;
    std::string pattern = folder + "/tempXXXXXX.tmp";
    // The 4 is the length of ".tmp", which tells mkostemps that the six X characters stand just
    // before that suffix.
    int fd = mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The path is set before fdopen, so if fdopen fails the file already made is still known and
    // gets removed by the next start or the destructor.
    path = pattern;
    FILE* f = fdopen(fd, "wb");
    if (!f) ::close(fd);
    return f;
}

} // namespace

pcapFile::~pcapFile()
{
    // No lock is taken here: no other thread may still be using the object.
    if (file) std::fclose(file);
    if (!tempFilename.empty()) std::remove(tempFilename.c_str());
}

void pcapFile::setClock(clockFn source) { recordClock = source; }

uint64_t pcapFile::nowMs()
{
    clockFn source = recordClock.load();
    return source ? source() : wallClockMs();
}

bool pcapFile::start()
{
    held h(lock);
    // The name only has to be non-empty for a capture to start; the file on disk gets its own
    // random name.
    if (!h || file || filename.empty()) return false;
    if (!tempFilename.empty()) std::remove(tempFilename.c_str());
    FILE* f = createCaptureFile(tempFilename);
    if (!f) return false;
    // Starting from zeros leaves the time zone and accuracy fields at bytes 8 to 15 at 0.
    uint8_t header[globalHeaderSize] = {};
    put32(header, 0xa1b2c3d4u);
    put16(header + 4, 2);
    put16(header + 6, 4);
    put32(header + 16, 0xffffu);
    put32(header + 20, linkType);
    std::fwrite(header, 1, sizeof header, f);
    std::fflush(f);
    file = f;
    // Set last, once the global header is in the file, so that no record can come before it.
    recording.store(true, std::memory_order_release);
    return true;
}

bool pcapFile::stop()
{
    held h(lock);
    if (!h || !file) return false;
    recording.store(false, std::memory_order_release);
    std::fclose(file);
    file = nullptr;
    return true;
}

bool pcapFile::isOpen()
{
    held h(lock);
    // The answer may be out of date once the lock is released, which is why start, stop and write
    // each test the file again.
    return h && file;
}

bool pcapFile::write(std::span<const uint8_t> frame, std::span<const uint8_t> pseudoHeader)
{
    if (!recording.load(std::memory_order_acquire)) return false;
    held h(lock);
    // The flag was read without the lock, so stop may have closed the file in between; this second
    // test under the lock decides.
    if (!h || !file) return false;
    uint64_t t = nowMs();
    // A 20-byte pseudo header and a 40-byte frame give 60 for both lengths.
    uint32_t n = uint32_t(frame.size() + pseudoHeader.size());
    uint8_t header[recordHeaderSize];
    put32(header, uint32_t(t / 1000));
    // The remainder is turned into microseconds: 5250 ms becomes 5 s and 250000 µs.
    put32(header + 4, uint32_t((t % 1000) * 1000));
    put32(header + 8, n);
    put32(header + 12, n);
    std::fwrite(header, 1, sizeof header, file);
    if (!pseudoHeader.empty()) std::fwrite(pseudoHeader.data(), 1, pseudoHeader.size(), file);
    if (!frame.empty()) std::fwrite(frame.data(), 1, frame.size(), file);
    std::fflush(file);
    return true;
}

void pcapFile::setFilename(const std::string& name)
{
    held h(lock);
    filename = name;
}

std::string pcapFile::getFilename()
{
    held h(lock);
    return filename;
}

std::string pcapFile::getTempFilename()
{
    held h(lock);
    return tempFilename;
}

std::string pcapFile::listParameters(const std::string& id)
{
    std::string name, temp;
    {
        // Both names are copied under one hold, so they belong to the same moment; the text is put
        // together after the lock is released.
        held h(lock);
        name = filename;
        temp = tempFilename;
    }
    return "set " + id + " PCAP_Filename " + name + "\nset " + id + " PCAP_TempFilename " + temp +
           "\nset " + id + " PCAP_Broadcast " + (broadcast ? "1" : "0");
}

bool pcapFile::setParameter(const std::string& key, const std::string& value)
{
    if (key == "PCAP_Filename") {
        setFilename(value);
        return true;
    }
    if (key == "PCAP_Broadcast") {
        // Text that does not begin with a number counts as 0 and so switches the flag off.
        broadcast = std::atoi(value.c_str()) != 0;
        return true;
    }
    return false;
}

} // namespace vq
