#pragma once
// Media files made by sox and ffmpeg in the private temporary folder, and what ffmpeg itself
// decodes of them, for the media file and player tests.
#include "common/commandTools.h"
#include "core/util/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace vq::test {

// A media file in the private temporary folder under a name of this process, removed with the
// fixture. `make` is a shell command with {} standing for the path.
struct mediaFile {
    std::string name;   // file name alone
    std::string path;   // in the temporary folder
    mediaFile(const std::string& baseName, const std::string& make) {
        name = "mf" + std::to_string(::getpid()) + "-" + baseName;
        path = getTempFolder() + name;
        std::string command = make;
        for (size_t at; (at = command.find("{}")) != std::string::npos;) command.replace(at, 2, "'" + path + "'");
        commandOutput(command + " 2>/dev/null");
    }
    ~mediaFile() { ::unlink(path.c_str()); }
    mediaFile(const mediaFile&) = delete;
    mediaFile& operator=(const mediaFile&) = delete;
    bool exists() const { return ::access(path.c_str(), R_OK) == 0; }
};

inline bool havePeers() { return haveTool("ffmpeg") && haveTool("sox"); }

// 16-bit samples from bytes in host order.
inline std::vector<int16_t> samplesOf(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    if (!s.empty()) std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// ffmpeg's decode of the file as mono 16-bit samples at the rate.
inline std::vector<int16_t> ffmpegDecode(const std::string& path, int rate) {
    return samplesOf(commandOutput("ffmpeg -v error -i '" + path + "' -f s16le -ac 1 -ar " + std::to_string(rate) +
                                   " - 2>/dev/null"));
}

// Best normalised correlation of b against a over shifts of b by -maxLag..maxLag samples,
// over the overlapping part.
inline double bestCorrelation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag) {
    double best = -1;
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const long j = long(i) + lag;
            if (j < 0 || size_t(j) >= b.size()) continue;
            ab += double(a[i]) * b[size_t(j)];
            aa += double(a[i]) * a[i];
            bb += double(b[size_t(j)]) * b[size_t(j)];
        }
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

} // namespace vq::test
