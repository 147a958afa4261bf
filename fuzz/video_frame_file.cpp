// Video frame files of any content are read record by record: every picture handed out has the
// size of its format, and nothing is read past the end of the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/util/files.h"
#include "media/ContentEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string folder = vq::getTempFolder();
    if (folder.empty())
        return 0;
    std::string name = folder + "fuzzframesXXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int fd = ::mkstemp(path.data());
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, data, size) == ssize_t(size);
    ::close(fd);
    if (written) {
        vq::videoFrameFileReader reader;
        if (reader.open(path.data())) {
            vq::videoFrameRecord record;
            size_t total = 0;
            while (reader.next(record)) {
                int width = 0, height = 0;
                if (!vq::videoFormatSize(record.format, width, height) || record.width != width ||
                    record.height != height || record.picture.size() != size_t(width) * size_t(height) * 3)
                    std::abort();
                total += record.picture.size() + 20;
                if (total > size)
                    std::abort();
            }
        }
    }
    ::unlink(path.data());
    return 0;
}
