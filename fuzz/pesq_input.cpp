// Any two byte strings as the reference and degraded files of the speech quality score, at 8000
// or 16000 Hz: the score is -5.0 (cannot run) or within -0.5 .. 4.5, and nothing is read past the
// files. The first byte chooses the rate, the next two where the reference ends. The files live
// in memory (their paths name the descriptors), so a run leaves nothing behind.
#include "mediatools/pesqScore.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct memoryFile {
    explicit memoryFile(const char* name) : fd(memfd_create(name, 0))
    {
        if (fd < 0)
            std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void fill(const uint8_t* data, size_t size) const
    {
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
            std::abort();
        for (size_t at = 0; at < size;) {
            const ssize_t n = write(fd, data + at, size - at);
            if (n <= 0)
                std::abort();
            at += size_t(n);
        }
    }
    int fd;
    std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const memoryFile reference("reference"), degraded("degraded");
    if (size < 3)
        return 0;
    const int rate = (data[0] & 1) ? 16000 : 8000;
    const size_t rest = size - 3;
    const size_t split = (size_t(data[1]) << 8 | data[2]) * rest / 65535;
    reference.fill(data + 3, split);
    degraded.fill(data + 3 + split, rest - split);
    const float score = vq::pesqCompare(reference.path, degraded.path, rate);
    if (score != -5.0f && (score < -0.5f || score > 4.5f))
        std::abort();
    const double kept = vq::pesqScore(reference.path, degraded.path, rate);
    if (kept != -5.0 && (kept < -0.5 || kept > 4.5))
        std::abort();
    return 0;
}
