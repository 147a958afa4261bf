#pragma once
// Audio helpers of the tone and echo tests: raw 16-bit files, sox synthesis and level figures.
#include "common/commandTools.h"
#include "common/tempFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vq::test {

// Little-endian 16-bit raw files (the machine's order).
inline void writeRaw(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

inline std::vector<int16_t> readRaw(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// sox's options for a raw file of 16-bit signed mono samples at the rate.
inline std::string rawFormat(int rate) {
    return "-t raw -r " + std::to_string(rate) + " -e signed-integer -b 16 -c 1 -L";
}

// Samples sox synthesises at 8000 Hz: "sox -R -n <raw> <effects>" (-R: the same noise on every run).
inline std::vector<int16_t> soxSynth(const tempDir& dir, const std::string& effects) {
    const std::string path = dir / "synth.raw";
    if (std::system(("sox -R -n " + rawFormat(8000) + " '" + path + "' " + effects + " 2>/dev/null").c_str()) != 0)
        return {};
    return readRaw(path);
}

inline double rms(const int16_t* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / double(count)) : 0;
}

inline double rms(const std::vector<int16_t>& samples, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, samples.size());
    return from < to ? rms(samples.data() + from, to - from) : 0;
}

// Standard output goes to /dev/null while this lives (for a library that prints per sample).
class quietStdout {
public:
    quietStdout() {
        std::fflush(stdout);
        saved = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::close(null);
        }
    }
    ~quietStdout() {
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, 1);
            ::close(saved);
        }
    }
    quietStdout(const quietStdout&) = delete;
    quietStdout& operator=(const quietStdout&) = delete;

private:
    int saved = -1;
};

inline double decibels(double ratio) {
    return 20 * std::log10(ratio);
}

} // namespace vq::test
