#include "mediatools/pesqScore.h"

#include "mediatools/pesqMeasure.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

namespace vq {

namespace {

// The samples of a file; nothing when it cannot be read or ends within a sample.
std::optional<std::vector<int16_t>> readSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0 || size % 2 != 0) return std::nullopt;
    in.seekg(0);
    std::vector<int16_t> samples(size_t(size) / 2);
    if (!in.read(reinterpret_cast<char*>(samples.data()), size)) return std::nullopt;
    return samples;
}

std::mutex& scoringLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

float pesqCompare(const std::string& referencePath, const std::string& degradedPath, int rate) {
    auto reference = readSamples(referencePath);
    auto degraded = readSamples(degradedPath);
    if (!reference || !degraded) return float(pesqMeasure::FAILED);
    return float(pesqMeasure::score(*reference, *degraded, rate));
}

double pesqScore(const std::string& referencePath, const std::string& degradedPath, int rate) {
    std::lock_guard guard(scoringLock());
    std::ifstream in(referencePath, std::ios::binary | std::ios::ate);
    std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
    if (size < 11) return -0.5;
    return pesqCompare(referencePath, degradedPath, rate);
}

} // namespace vq
