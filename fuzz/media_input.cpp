// Media files of any content are opened and read, audio and pictures, without reading outside
// what the container and codec libraries hand back. The first byte picks the file's extension
// (and so the container tried first); the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/util/files.h"
#include "media/ContentEngine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const extensions[] = {"wav", "mp3", "mp4", "ogg", "mpeg", "avi", "mov"};
    const std::string folder = vq::getTempFolder();
    if (folder.empty())
        return 0;
    std::string name = folder + "fuzzmediaXXXXXX." + extensions[data[0] % 7];
    const int suffix = int(name.size() - name.find_last_of('.'));
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int fd = ::mkstemps(path.data(), suffix);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, data + 1, size - 1) == ssize_t(size - 1);
    ::close(fd);
    if (written) {
        static vq::ContentEngine engine(nullptr, 0, 0, 18);
        if (engine.Activate() && engine.OpenInput(path.data())) {
            std::vector<uint8_t> out;
            for (int i = 0; i < 200; ++i) {
                const int result = engine.ReadAudio(out, 160);
                if (result == vq::CONTENT_END || result == vq::CONTENT_OTHER)
                    break;
            }
            engine.CloseInput();
        }
        if (engine.OpenInput(path.data())) {
            std::vector<uint8_t> out;
            for (uint32_t due = 0; due < 4000; due += 20)
                if (engine.ReadVideo(out, due) == vq::CONTENT_END)
                    break;
            engine.CloseInput();
        }
    }
    ::unlink(path.data());
    return 0;
}
